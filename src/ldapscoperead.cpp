#include "ldapscoperead.h"

#include <algorithm>

#include "ldapdn.h"
#include "ldapmatchkey.h"
#include "ldappage.h"
#include "ldaptext.h"

scoperead::scoperead(LDAP* ld, const entrylist& entries, const profilerules& rules,
                     matchjudge& judge, const std::vector<std::optional<std::string_view>>& values,
                     scopereadoptions options, scopereadhooks hooks)
    : ld_(ld),
      entries_(entries),
      rules_(rules),
      judge_(judge),
      values_(values),
      options_(options),
      hooks_(std::move(hooks))
{
}

bool scoperead::read(bool bydn)
{
    bydn_ = bydn;
    return readonce(0);
}

bool scoperead::take(LDAPMessage* msg)
{
    finds& s = finds_;
    // A scope much larger than the LDIF is cheaper to ask for entry by entry.
    if (++s.seen > 2 * entries_.size() + options_.slack) return false;
    // One entry and one list serve every message; what is kept is copied.
    ldifentry& d = s.current;
    if (!ldifentryfrommessage(ld_, msg, d)) return false;

    // The LDIF entries whose value this entry certainly answers; those it
    // may answer get a search of their own. Any value of the filter
    // attribute's family that cannot be judged ends the read: it might
    // answer any LDIF value.
    std::vector<std::size_t>& mine = s.mine;
    mine.clear();
    const std::size_t mask = s.slots.size() - 1;
    auto probe = [&](const std::string& key, auto&& offer) {
        const std::size_t hash = std::hash<std::string>()(key);
        for (std::size_t pos = hash & mask; s.slots[pos] != 0; pos = (pos + 1) & mask) {
            const std::size_t i = s.slots[pos] - 1;
            if (s.hashes[i] == hash) offer(i, *values_[i]);
        }
    };
    auto heard = [&](std::size_t i, matchverdict verdict) {
        if (verdict == matchverdict::certain) {
            if (std::find(mine.begin(), mine.end(), i) == mine.end()) mine.push_back(i);
        } else {
            ownsearch_[i] = true;
        }
    };
    const matchjudgement judged = judge_.judge(d, probe, heard);
    if (!judged.decidable) return false;
    if (hooks_.watch) {
        const bool named = std::any_of(mine.begin(), mine.end(), [&](std::size_t i) {
            return asciiequal(entries_[i].dn, d.dn);
        });
        hooks_.watch(d, named);
    }
    // Either the entry has no such value, or this bind may not read it;
    // which of the two is asked once the read is done.
    if (!judged.visible) {
        if (s.novalue.size() >= options_.novaluelimit) return false;
        s.novalue.push_back(d.dn);
    }

    keepfound(mine, d);
    return true;
}

void scoperead::keepfound(const std::vector<std::size_t>& mine, const ldifentry& d)
{
    finds& s = finds_;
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

bool scoperead::takebydn(LDAPMessage* msg)
{
    finds& s = finds_;
    if (++s.seen > 2 * entries_.size() + options_.slack) return false;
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

bool scoperead::novaluesabsent()
{
    // An entry that the filter attribute's presence finds has the attribute,
    // though this bind sees none of its values: it could answer any value.
    const std::string presence = "(" + rules_.filter() + "=*)";
    for (const std::string& dn : finds_.novalue) {
        const baseprobe probe = ldifbaseprobe(ld_, dn, presence.c_str());
        if (probe.rc != LDAP_SUCCESS || ldap_count_entries(ld_, probe.result.get()) != 0)
            return false;
    }
    return true;
}

bool scoperead::readonce(std::size_t pagesize)
{
    finds& s = finds_;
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
        const std::optional<std::string_view> v = values_[i];
        if (!v) continue;
        const std::optional<std::string> key = v->empty() ? std::nullopt : judge_.key(*v);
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
    search.base = rules_.base().text;
    search.scope = rules_.scope();
    search.filter = rules_.groupfilter();
    search.dnsonly = false;
    search.pagesize = pagesize;
    const auto each = [this](LDAPMessage* m) { return bydn_ ? takebydn(m) : take(m); };
    pagedread* early = options_.early != nullptr ? options_.early->take(search) : nullptr;
    searchoutcome outcome;
    if (early != nullptr) {
        early->step(true, each);
        outcome = early->outcome();
    } else {
        outcome = ldifsearchpages(ld_, search, each);
    }
    s.slots = {};
    s.hashes = {};
    s.current = {};
    s.mine = {};
    s.bydn.reset();
    s.samedn = {};
    // A limit that stops the plain search may let pages pass.
    if (pagesize == 0 && ldiflimitname(outcome.rc) != nullptr && !outcome.stopped &&
        options_.pagesize > 0 && ldifpagingsupported(ld_))
        return readonce(options_.pagesize);
    // Whatever ended the read early (a limit, a scope too large, a value
    // the keys cannot speak for, a referral) leaves the lookups to the
    // requests: they meet a real failure again, and report it where it
    // belongs.
    if (outcome.rc != LDAP_SUCCESS || outcome.stopped || outcome.references > 0 ||
        (!bydn_ && !novaluesabsent())) {
        finds_ = {};
        ownsearch_ = {};
        return false;
    }
    return true;
}

void scoperead::answer(std::size_t i, std::vector<const ldifentry*>& found,
                       std::size_t& settled) const
{
    auto take = [&](std::uint32_t k) {
        if (k == settledmark)
            ++settled;
        else
            found.push_back(&finds_.kept[k]);
    };
    if (finds_.first[i] != nothing) take(finds_.first[i]);
    if (auto more = finds_.more.find(i); more != finds_.more.end())
        for (std::uint32_t k : more->second) take(k);
}

bool scoperead::answerbydn(std::size_t i, const std::string& founddn,
                           std::vector<const ldifentry*>& found, std::size_t& settled) const
{
    const std::uint32_t k = finds_.first[i];
    if (k == nothing || finds_.dnhash[i] != std::hash<std::string>()(founddn)) return false;
    if (k == settledmark)
        ++settled;
    else
        found.push_back(&finds_.kept[k]);
    return true;
}

earlyscope::earlyscope(ldapsession ld, subtreesearch search)
    : ld_(std::move(ld)), readahead_(ld_.get()), read_(ld_.get(), std::move(search))
{
    sound_ = read_.prefetch(most);
}

void earlyscope::pump()
{
    if (sound_ && !taken_) sound_ = read_.prefetch(most);
}

pagedread* earlyscope::take(const subtreesearch& search)
{
    const subtreesearch& sent = read_.search();
    if (!sound_ || taken_ || sent.base != search.base || sent.scope != search.scope ||
        sent.filter != search.filter || sent.dnsonly != search.dnsonly ||
        sent.pagesize != search.pagesize)
        return nullptr;
    taken_ = true;
    return &read_;
}

std::unique_ptr<earlyscope> ldifearlyscope(ldapsession& ld, const profilerules& rules)
{
    // As the profile gives them; the read compares them with its own
    // before it takes the search over.
    const std::string* base = rules.find(P_BASEDN);
    const std::string* scopeword = rules.find(P_SCOPE);
    const std::string* group = rules.find(P_GROUP);
    const std::optional<int> scope = scopeword ? ldifscopeknown(*scopeword) : std::nullopt;
    if (base == nullptr || !scope || group == nullptr) return nullptr;
    subtreesearch search;
    search.base = *base;
    search.scope = *scope;
    search.filter = ldifgroupfilter(*group);
    search.dnsonly = false;
    return std::make_unique<earlyscope>(std::move(ld), std::move(search));
}
