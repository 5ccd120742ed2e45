#include "ldapbatch.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "ldapdn.h"
#include "ldapfilter.h"
#include "ldaplog.h"
#include "ldappage.h"
#include "ldapschema.h"
#include "ldaptext.h"

namespace {

constexpr int sizelimit = 2147483647;

// The array of values that ldap_get_attribute_ber hands out; the values
// themselves point into the message.
struct bermemfree {
    void operator()(berval* b) const { ber_memfree(b); }
};

bool printableascii(std::string_view v)
{
    return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace

matchkey ldifmatchkey(std::string_view rule)
{
    static const struct {
        const char* name;
        const char* oid;
        matchkey kind;
    } rules[] = {
        {"caseIgnoreMatch", "2.5.13.2", matchkey::caseignore},
        {"caseIgnoreIA5Match", "1.3.6.1.4.1.1466.109.114.2", matchkey::caseignore},
        {"caseExactMatch", "2.5.13.5", matchkey::caseexact},
        {"caseExactIA5Match", "1.3.6.1.4.1.1466.109.114.1", matchkey::caseexact},
        {"octetStringMatch", "2.5.13.17", matchkey::octets},
    };
    for (const auto& r : rules)
        if (asciiequal(rule, r.name) || rule == r.oid) return r.kind;
    return matchkey::none;
}

std::optional<std::string> ldifvaluekey(matchkey kind, std::string_view value)
{
    switch (kind) {
        case matchkey::octets:
            return std::string(value);
        case matchkey::caseignore:
        case matchkey::caseexact: {
            // Outside printable ASCII, Unicode folding and normalisation may make
            // different bytes equal: nothing can be said locally.
            if (!printableascii(value)) return std::nullopt;
            std::string key;
            key.reserve(value.size());
            for (char c : value)
                if (c != ' ') key += kind == matchkey::caseignore ? asciilower(c) : c;
            return key;
        }
        case matchkey::none:
            break;
    }
    return std::nullopt;
}

bool ldifentryfrommessage(LDAP* ld, LDAPMessage* msg, ldifentry& entry)
{
    // The library's per-attribute calls would scan the entry from its start
    // for every attribute; this walks it once and copies each value once,
    // into the entry's storage. Names are read as C strings, as the
    // library's own calls hand them out.
    BerElement* raw = nullptr;
    berval dn{};
    if (ldap_get_dn_ber(ld, msg, &raw, &dn) != LDAP_SUCCESS) return false;
    const ldapber ber(raw);
    if (dn.bv_val == nullptr) return false;
    entry.dnattr = "dn";
    entry.dn.assign(dn.bv_val, strnlen(dn.bv_val, dn.bv_len));
    entry.attrs.clear();
    // The attributes' encoding is about as long as their storage here (a
    // little more per attribute, a little less per value): room for both
    // at once spares the regrowing. An entry used again for the next
    // message keeps its room.
    ber_len_t left = 0;
    if (ber_get_option(ber.get(), LBER_OPT_REMAINING_BYTES, &left) == LBER_OPT_SUCCESS)
        entry.attrs.reserve(left + left / 4, 16);
    while (true) {
        berval attr{};
        berval* rawvalues = nullptr;
        if (ldap_get_attribute_ber(ld, msg, ber.get(), &attr, &rawvalues) != LDAP_SUCCESS)
            return false;
        const std::unique_ptr<berval, bermemfree> values(rawvalues);
        if (attr.bv_val == nullptr) break;
        const std::string_view name(attr.bv_val, strnlen(attr.bv_val, attr.bv_len));
        for (const berval* v = values.get(); v != nullptr && v->bv_val != nullptr; ++v)
            entry.attrs.add(name, std::string_view(v->bv_val, v->bv_len), VAL_DIRECTORY);
    }
    return true;
}

entrylookup::entrylookup(LDAP* ld, const entrylist& entries, const profilerules& rules,
                         const schemalist& schema, lookupoptions options, scopehooks hooks)
    : ld_(ld),
      entries_(entries),
      rules_(rules),
      options_(options),
      hooks_(std::move(hooks)),
      schema_(schema)
{
    values_.reserve(entries.size());
    for (const ldifentry& e : entries) {
        const std::optional<ldifattr> a = e.find(rules.filter());
        if (!a || a->values.size() != 1)
            values_.emplace_back();
        else
            values_.emplace_back(a->values.front());
    }
    // A filter attribute with options matches only values with those
    // options, which the keys do not tell apart.
    if (!schema.enabled || rules.filter().find(';') != std::string::npos) return;
    const auto* filter = schema.findname(rules.filter());
    if (filter == nullptr) return;
    const std::string* rule = schema.effequality(schema.records[filter->first]);
    if (rule == nullptr) return;
    kind_ = ldifmatchkey(*rule);
    if (kind_ == matchkey::none) return;

    // The filter attribute's values include those of its subtypes.
    filterrecord_ = filter->first;
    const std::size_t n = schema.records.size();
    family_.assign(n, false);
    for (std::size_t r = 0; r < n; ++r) {
        std::size_t cur = r;
        for (std::size_t steps = 0; steps <= n; ++steps) {
            if (cur == filter->first) {
                family_[r] = true;
                break;
            }
            const auto& sup = schema.records[cur].sup;
            const auto* parent = sup ? schema.findname(*sup) : nullptr;
            if (parent == nullptr) break;
            cur = parent->first;
        }
    }
}

entrylookup::~entrylookup()
{
    for (auto& [id, r] : requests_)
        if (!r.received && r.msgid >= 0) ldap_abandon_ext(r.ld, r.msgid, nullptr, nullptr);
}

entrylookup::namekind entrylookup::kindofname(std::uint32_t id)
{
    if (id >= names_.size()) names_.resize(id + 1, namekind::unseen);
    namekind& kind = names_[id];
    if (kind == namekind::unseen) {
        const std::string& desc = ldifname(id);
        const auto* rec = schema_.findname(std::string_view(desc).substr(0, desc.find(';')));
        kind = rec == nullptr         ? namekind::unknown
               : !family_[rec->first] ? namekind::other
               : rec->first == filterrecord_ && desc.find(';') == std::string::npos
                   ? namekind::self
                   : namekind::family;
    }
    return kind;
}

std::size_t entrylookup::sendsingle(std::size_t i, bool dnsonly)
{
    const std::uint64_t id = nextrequest_++;
    request& r = requests_[id];
    r.members = {i};
    r.last = i;
    r.dnsonly = dnsonly;
    r.ld = sideserves_ && dnsonly && sidecount_++ % 2 == 1 ? side_.get() : ld_;
    plan_[i] = id;
    ++singlesinflight_;
    const std::string filter = ldiffilterfor(rules_.filter(), rules_.group(), *value(i));
    char noattrs[] = LDAP_NO_ATTRS;
    char* dns[] = {noattrs, nullptr};
    int rc =
        ldap_search_ext(r.ld, rules_.get(P_BASEDN).c_str(), rules_.scope(), filter.c_str(),
                        dnsonly ? dns : nullptr, 0, nullptr, nullptr, nullptr, sizelimit, &r.msgid);
    if (rc != LDAP_SUCCESS) {
        r.received = true;
        r.rc = rc;
    }
    return id;
}

void entrylookup::sendshared(std::vector<std::size_t> members)
{
    const std::uint64_t id = nextrequest_++;
    request& r = requests_[id];
    r.shared = true;
    r.members = std::move(members);
    r.last = r.members.back();
    for (std::size_t i : r.members) plan_[i] = id;
    ++sharedinflight_;
    r.ld = ld_;

    std::string filter = "(&(" + rules_.group() + ")(|";
    std::unordered_map<std::string_view, bool> seen;
    for (std::size_t i : r.members) {
        const std::string_view v = *value(i);
        if (!seen.emplace(v, true).second) continue;
        filter += '(';
        filter += rules_.filter();
        filter += '=';
        filter += ldiffilterescape(v.data(), v.size());
        filter += ')';
    }
    filter += "))";
    int rc = ldap_search_ext(ld_, rules_.get(P_BASEDN).c_str(), rules_.scope(), filter.c_str(),
                             nullptr, 0, nullptr, nullptr, nullptr, sizelimit, &r.msgid);
    if (rc != LDAP_SUCCESS) {
        r.received = true;
        r.rc = rc;
    }
}

void entrylookup::planahead(std::size_t upto)
{
    if (scoped_) {
        // Only what the scope read left open is asked for.
        while (next_ < entries_.size()) {
            if (next_ > upto && singlesinflight_ >= options_.singlesinflight) break;
            const std::size_t i = next_++;
            if (value(i) && ownsearch_[i]) sendsingle(i, bydn_);
        }
        return;
    }
    std::vector<std::size_t> batch;
    std::unordered_map<std::string_view, bool> distinct;
    auto flush = [&] {
        if (batch.empty()) return;
        sendshared(std::move(batch));
        batch.clear();
        distinct.clear();
    };
    while (next_ < entries_.size()) {
        const bool must = next_ <= upto;
        if (!must && (sharedinflight_ >= options_.batchesinflight ||
                      singlesinflight_ >= options_.singlesinflight))
            break;
        const std::size_t i = next_;
        const std::optional<std::string_view> v = value(i);
        if (!v) {
            // No search or a fatal one: pass 1 deals with it when it gets there.
            ++next_;
            continue;
        }
        if (options_.batchsize >= 2 && !v->empty() && ldifvaluekey(kind_, *v)) {
            batch.push_back(i);
            distinct.emplace(*v, true);
            ++next_;
            if (distinct.size() >= options_.batchsize) flush();
            continue;
        }
        flush();
        sendsingle(i);
        ++next_;
    }
    // A batch cut short by the window is sent as it is, so that its entries
    // are asked for before they are needed.
    flush();
}

void entrylookup::receive(request& r)
{
    if (r.received) return;
    // The wait has the session's time limit, as a synchronous search would.
    timeval* limit = nullptr;
    ldap_get_option(ld_, LDAP_OPT_TIMEOUT, &limit);
    LDAPMessage* raw = nullptr;
    const int type = ldap_result(r.ld, r.msgid, LDAP_MSG_ALL, limit, &raw);
    if (limit != nullptr) ldap_memfree(limit);
    // Only the decoded entries are kept; the answer itself goes here.
    const ldapresult chain(raw);
    r.received = true;
    if (type == -1 || type == 0) {
        r.rc = type == 0 ? LDAP_TIMEOUT : ldifresultcode(r.ld);
        if (type == 0) ldap_abandon_ext(r.ld, r.msgid, nullptr, nullptr);
        return;
    }
    r.rc = LDAP_OTHER;
    bool decoded = true;
    for (LDAPMessage* m = ldap_first_message(r.ld, chain.get()); m != nullptr;
         m = ldap_next_message(r.ld, m)) {
        const int t = ldap_msgtype(m);
        if (t == LDAP_RES_SEARCH_ENTRY) {
            if (!ldifentryfrommessage(r.ld, m, r.entries.emplace_back())) decoded = false;
        } else if (t == LDAP_RES_SEARCH_RESULT) {
            int err = LDAP_OTHER;
            char* diag = nullptr;
            const int prc = ldap_parse_result(r.ld, m, &err, nullptr, &diag, nullptr, nullptr, 0);
            ldapstring holder(diag);
            r.rc = prc != LDAP_SUCCESS ? prc : err;
            if (diag != nullptr) r.diagnostic = diag;
        }
    }
    if (!decoded) r.rc = LDAP_DECODING_ERROR;
}

void entrylookup::decide(request& r)
{
    if (r.decided) return;
    r.decided = true;
    bool undecided = r.rc != LDAP_SUCCESS;

    // The batch's values by key.
    std::unordered_map<std::string, std::vector<std::string_view>> bykey;
    std::unordered_map<std::string_view, bool> uncertain;
    for (std::size_t i : r.members) {
        const std::string_view v = *value(i);
        auto& list = bykey[*ldifvaluekey(kind_, v)];
        if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
    }

    for (const ldifentry& e : r.entries) {
        if (undecided) break;
        bool answers = false;
        std::vector<std::string_view> mine;  // values this entry certainly answers
        for (std::size_t k = 0; k < e.attrs.size() && !undecided; ++k) {
            const namekind kind = kindofname(e.attrs.nameid(k));
            if (kind == namekind::unknown) {
                undecided = true;
                break;
            }
            if (kind != namekind::self && kind != namekind::family) continue;
            for (std::string_view w : e.attrs[k].values) {
                const std::optional<std::string> key = ldifvaluekey(kind_, w);
                if (!key) {
                    undecided = true;
                    break;
                }
                auto it = bykey.find(*key);
                if (it == bykey.end()) continue;
                answers = true;
                for (std::string_view v : it->second) {
                    if (v == w && kind == namekind::self) {
                        if (std::find(mine.begin(), mine.end(), v) == mine.end()) mine.push_back(v);
                    } else {
                        uncertain[v] = true;
                    }
                }
            }
        }
        // An entry that answers none of the values as far as its attributes
        // show (hidden values, say) answers one of them all the same.
        if (!answers) undecided = true;
        for (std::string_view v : mine) r.certain[v].push_back(&e);
    }

    // Whatever cannot be told apart is asked for by its own search.
    for (std::size_t i : r.members) {
        if (undecided || uncertain.contains(*value(i))) sendsingle(i);
    }
}

void entrylookup::dropside()
{
    sideserves_ = false;
    // The searches still out there are given up; their entries are asked
    // for again on the first session when their turn comes.
    for (auto& [id, r] : requests_) {
        if (r.ld != side_.get() || r.received) continue;
        if (r.msgid >= 0) ldap_abandon_ext(r.ld, r.msgid, nullptr, nullptr);
        r.received = true;
        r.rc = LDAP_UNAVAILABLE;
    }
}

void entrylookup::release(std::size_t before)
{
    for (auto it = requests_.begin(); it != requests_.end();) {
        if (it->second.last < before) {
            if (it->second.shared)
                --sharedinflight_;
            else
                --singlesinflight_;
            if (!it->second.received && it->second.msgid >= 0)
                ldap_abandon_ext(it->second.ld, it->second.msgid, nullptr, nullptr);
            it = requests_.erase(it);
        } else {
            ++it;
        }
    }
}

bool entrylookup::takescopeentry(LDAPMessage* msg)
{
    scopefinds& s = scopefinds_;
    // A scope much larger than the LDIF is cheaper to ask for entry by entry.
    if (++s.seen > 2 * entries_.size() + options_.scopeslack) return false;
    // One entry and one list serve every message; what is kept is copied.
    ldifentry& d = s.current;
    if (!ldifentryfrommessage(ld_, msg, d)) return false;

    // The LDIF entries whose value this entry certainly answers. Any value
    // of the filter attribute's family that the keys cannot speak for ends
    // the scope read: it might answer any LDIF value.
    std::vector<std::size_t>& mine = s.mine;
    mine.clear();
    bool visible = false;
    for (std::size_t k = 0; k < d.attrs.size(); ++k) {
        const namekind kind = kindofname(d.attrs.nameid(k));
        if (kind == namekind::unknown) return false;
        if (kind != namekind::self && kind != namekind::family) continue;
        for (std::string_view w : d.attrs[k].values) {
            visible = visible || kind == namekind::self;
            const std::optional<std::string> key = ldifvaluekey(kind_, w);
            if (!key) return false;
            const std::size_t hash = std::hash<std::string>()(*key);
            const std::size_t mask = s.slots.size() - 1;
            for (std::size_t pos = hash & mask; s.slots[pos] != 0; pos = (pos + 1) & mask) {
                const std::size_t i = s.slots[pos] - 1;
                if (s.hashes[i] != hash) continue;
                if (*value(i) == w && kind == namekind::self) {
                    if (std::find(mine.begin(), mine.end(), i) == mine.end()) mine.push_back(i);
                } else if (*value(i) == w || ldifvaluekey(kind_, *value(i)) == key) {
                    ownsearch_[i] = true;  // equal under the rule, perhaps
                }
            }
        }
    }
    if (hooks_.watch) {
        const bool named = std::any_of(mine.begin(), mine.end(), [&](std::size_t i) {
            return asciiequal(entries_[i].dn, d.dn);
        });
        hooks_.watch(d, named);
    }
    // Either the entry has no such value, or this bind may not read it;
    // which of the two is asked once the read is done.
    if (!visible) {
        if (s.novalue.size() >= options_.novaluelimit) return false;
        s.novalue.push_back(d.dn);
    }

    keepfound(mine, d);
    return true;
}

void entrylookup::keepfound(const std::vector<std::size_t>& mine, const ldifentry& d)
{
    scopefinds& s = scopefinds_;
    std::uint32_t kept = nothing;
    for (std::size_t i : mine) {
        std::uint32_t& first = s.first[i];
        std::uint32_t mark = nothing;
        if (first == nothing && hooks_.settles && hooks_.settles(entries_[i], d)) {
            mark = settledmark;
        } else {
            if (kept == nothing) {
                kept = static_cast<std::uint32_t>(s.kept.size());
                s.kept.emplace_back().assign(d);
            }
            mark = kept;
        }
        if (first == nothing)
            first = mark;
        else
            s.more[i].push_back(mark);
    }
}

bool entrylookup::takescopeentrybydn(LDAPMessage* msg)
{
    scopefinds& s = scopefinds_;
    if (++s.seen > 2 * entries_.size() + options_.scopeslack) return false;
    ldifentry& d = s.current;
    if (!ldifentryfrommessage(ld_, msg, d)) return false;
    // The LDIF entries at this entry's DN, as the DN stands or normalised.
    std::optional<std::size_t> at = s.bydn->find(d.dn);
    if (!at) {
        std::string norm;
        if (ldiftrynormdn(d.dn, norm)) at = s.bydn->find(norm);
    }
    if (hooks_.watch) hooks_.watch(d, at.has_value());
    if (!at) return true;
    std::vector<std::size_t>& mine = s.mine;
    mine.clear();
    const std::size_t hash = std::hash<std::string>()(d.dn);
    for (auto i = static_cast<std::uint32_t>(*at); i != nothing; i = s.samedn[i]) {
        // Only the first directory entry at a DN can be the one its search
        // names; a second (servers differ in how they spell DNs) is left to
        // the search.
        if (s.first[i] != nothing || s.twice[i]) {
            s.twice[i] = true;
            s.first[i] = nothing;
            continue;
        }
        s.dnhash[i] = hash;
        mine.push_back(i);
    }
    keepfound(mine, d);
    return true;
}

bool entrylookup::novaluesabsent()
{
    // An entry that the filter attribute's presence finds has the attribute,
    // though this bind sees none of its values: it could answer any value.
    const std::string presence = "(" + rules_.filter() + "=*)";
    char noattrs[] = LDAP_NO_ATTRS;
    char* attrs[] = {noattrs, nullptr};
    for (const std::string& dn : scopefinds_.novalue) {
        LDAPMessage* raw = nullptr;
        const int rc = ldap_search_ext_s(ld_, dn.c_str(), LDAP_SCOPE_BASE, presence.c_str(), attrs,
                                         0, nullptr, nullptr, nullptr, sizelimit, &raw);
        const ldapresult result(raw);
        if (rc != LDAP_SUCCESS || ldap_count_entries(ld_, result.get()) != 0) return false;
    }
    return true;
}

bool entrylookup::readscope(std::size_t pagesize)
{
    scopefinds& s = scopefinds_;
    s = {};
    if (hooks_.restart) hooks_.restart();
    const std::size_t n = entries_.size();
    ownsearch_.assign(n, bydn_);
    s.first.assign(n, nothing);
    if (bydn_) {
        s.samedn.assign(n, nothing);
        s.dnhash.assign(n, 0);
        s.twice.assign(n, false);
        s.bydn.emplace(entries_);
        s.bydn->reserve(n);
        // The index finds the first entry of a DN; the others are chained
        // after it in LDIF order.
        std::vector<std::uint32_t> tail(n, nothing);
        for (std::size_t i = 0; i < n; ++i) {
            const auto self = static_cast<std::uint32_t>(i);
            if (const std::optional<std::size_t> first = s.bydn->insert(i)) {
                s.samedn[tail[*first]] = self;
                tail[*first] = self;
            } else {
                tail[i] = self;
            }
        }
    }
    s.hashes.assign(bydn_ ? 0 : n, 0);
    std::size_t size = 16;
    while (!bydn_ && size < 2 * n) size *= 2;
    s.slots.assign(size, 0);
    for (std::size_t i = 0; i < n && !bydn_; ++i) {
        const std::optional<std::string_view> v = value(i);
        if (!v) continue;
        const std::optional<std::string> key = v->empty() ? std::nullopt : ldifvaluekey(kind_, *v);
        if (!key) {
            ownsearch_[i] = true;
            continue;
        }
        s.hashes[i] = std::hash<std::string>()(*key);
        std::size_t pos = s.hashes[i] & (size - 1);
        while (s.slots[pos] != 0) pos = (pos + 1) & (size - 1);
        s.slots[pos] = static_cast<std::uint32_t>(i + 1);
    }

    // Every entry of the scope in the group: each LDIF entry's own search
    // returns a part of these.
    subtreesearch search;
    search.base = rules_.get(P_BASEDN);
    search.scope = rules_.scope();
    search.filter = "(" + rules_.group() + ")";
    search.dnsonly = false;
    search.pagesize = pagesize;
    const searchoutcome outcome = ldifsearchpages(ld_, search, [this](LDAPMessage* m) {
        return bydn_ ? takescopeentrybydn(m) : takescopeentry(m);
    });
    s.slots = {};
    s.hashes = {};
    s.current = {};
    s.mine = {};
    s.bydn.reset();
    s.samedn = {};
    // A limit that stops the plain search may let pages pass.
    if (pagesize == 0 && ldiflimitname(outcome.rc) != nullptr && !outcome.stopped &&
        options_.scopepagesize > 0 && ldifpagingsupported(ld_))
        return readscope(options_.scopepagesize);
    // Whatever ended the read early (a limit, a scope too large, a value
    // the keys cannot speak for, a referral) leaves the lookups to the
    // requests: they meet a real failure again, and report it where it
    // belongs.
    if (outcome.rc != LDAP_SUCCESS || outcome.stopped || outcome.references > 0 ||
        (!bydn_ && !novaluesabsent())) {
        scopefinds_ = {};
        ownsearch_ = {};
        return false;
    }
    return true;
}

std::optional<entrylookup::answer> entrylookup::answerbydn(std::size_t i, const request& r)
{
    answer a;
    // No entry, or several (which ends the run): the DNs tell all.
    if (r.entries.size() != 1) {
        for (const ldifentry& e : r.entries) a.found.push_back(&e);
        return a;
    }
    scopefinds& s = scopefinds_;
    const std::uint32_t k = s.first[i];
    if (k == nothing || s.dnhash[i] != std::hash<std::string>()(r.entries.front().dn))
        return std::nullopt;
    if (k == settledmark)
        ++a.settled;
    else
        a.found.push_back(&s.kept[k]);
    return a;
}

entrylookup::answer entrylookup::get(std::size_t i)
{
    if (!scopetried_) {
        scopetried_ = true;
        // Where the lookups cannot be decided locally, the server decides
        // them and the read only spares sending every entry twice.
        bydn_ = kind_ == matchkey::none;
        scoped_ = options_.scoperead && readscope(0);
        if (!scoped_) bydn_ = false;
        if (bydn_ && hooks_.session) {
            side_ = hooks_.session();
            if (side_) {
                sideahead_.emplace(side_.get());
                sideserves_ = true;
            }
        }
    }
    if (!value(i)) return {LDAP_PARAM_ERROR, "no single value to search by", {}};
    if (scoped_ && !ownsearch_[i]) {
        answer a;
        auto take = [&](std::uint32_t k) {
            if (k == settledmark)
                ++a.settled;
            else
                a.found.push_back(&scopefinds_.kept[k]);
        };
        if (scopefinds_.first[i] != nothing) take(scopefinds_.first[i]);
        if (auto more = scopefinds_.more.find(i); more != scopefinds_.more.end())
            for (std::uint32_t k : more->second) take(k);
        ++scope_;
        return a;
    }
    release(i);
    planahead(i);
    if (!plan_.contains(i)) sendsingle(i);
    const std::uint64_t id = plan_.at(i);
    request* r = &requests_.at(id);
    if (r->shared) {
        receive(*r);
        decide(*r);
        // Deciding may have given this entry a search of its own.
        if (plan_.at(i) != id) {
            r = &requests_.at(plan_.at(i));
        } else {
            ++shared_;
            answer a;
            auto it = r->certain.find(*value(i));
            if (it != r->certain.end()) a.found = it->second;
            plan_.erase(i);
            return a;
        }
    }
    receive(*r);
    if (r->ld != ld_ && r->rc != LDAP_SUCCESS) {
        // Whatever went wrong there, the first session has the last word.
        dropside();
        r = &requests_.at(sendsingle(i, r->dnsonly));
        receive(*r);
    } else if (r->ld != ld_) {
        ++sideanswers_;
    }
    if (r->dnsonly && r->rc == LDAP_SUCCESS) {
        if (std::optional<answer> a = answerbydn(i, *r)) {
            ++own_;
            plan_.erase(i);
            return *a;
        }
        // Found elsewhere than the read can tell: the entry is asked for
        // whole (the request for its DN goes with the next entry).
        const std::uint64_t full = sendsingle(i);
        r = &requests_.at(full);
        receive(*r);
    }
    ++own_;
    plan_.erase(i);
    answer a{r->rc, r->diagnostic, {}};
    a.found.reserve(r->entries.size());
    for (const ldifentry& e : r->entries) a.found.push_back(&e);
    return a;
}
