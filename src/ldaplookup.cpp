#include "ldaplookup.h"

#include <algorithm>
#include <unordered_map>

#include "ldappage.h"
#include "ldapschema.h"

namespace {

std::vector<std::optional<std::string_view>> searchvalues(const entrylist& entries,
                                                          const std::string& filter)
{
    std::vector<std::optional<std::string_view>> values;
    values.reserve(entries.size());
    const namefact isfilter([&filter](std::string_view name) { return asciiequal(name, filter); });
    for (const ldifentry& e : entries) {
        // The first attribute of that name, as ldifentry::find takes it.
        std::optional<std::string_view> value;
        for (const ldifattr a : e.attrs) {
            if (!isfilter(a)) continue;
            if (a.values.size() == 1) value = a.values.front();
            break;
        }
        values.push_back(value);
    }
    return values;
}

}  // namespace

entrylookup::entrylookup(LDAP* ld, const entrylist& entries, const profilerules& rules,
                         const schemalist& schema, lookupoptions options, scopehooks hooks)
    : ld_(ld),
      entries_(entries),
      options_(options),
      session_(std::move(hooks.session)),
      values_(searchvalues(entries, rules.filter())),
      judge_(schema, rules.filter()),
      read_(ld, entries, rules, judge_, values_,
            {options.scopeslack, options.scopepagesize, options.novaluelimit, options.early},
            std::move(static_cast<scopereadhooks&>(hooks))),
      requests_(ld, rules, values_, {options.batchesinflight, options.singlesinflight}),
      rules_(rules),
      schema_(schema)
{
}

entrylookup::~entrylookup()
{
    for (const auto& [entry, msgid] : standing_) ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
}

lookuproad entrylookup::start()
{
    if (road_) return *road_;
    // Where the lookups cannot be decided locally, the server decides them
    // and the read only spares sending every entry twice.
    const bool local = judge_.kind() != matchkey::none;
    if (options_.scoperead && read_.read(!local))
        road_ = local ? lookuproad::scopebyvalue : lookuproad::scopebydn;
    else if (local && options_.batchsize >= 2)
        road_ = lookuproad::batched;
    else
        road_ = lookuproad::perentry;
    if (road_ == lookuproad::scopebydn && session_) requests_.addsecond(session_());
    return *road_;
}

bool entrylookup::listingpays() const
{
    using seconds = std::chrono::duration<double>;
    // What the listing costs: the scope's DNs (each a few microseconds of
    // the server's and this program's time, as measured on loopback), and a
    // round trip a page.
    constexpr double perdn = 5e-6;
    constexpr double pagesize = 5000;
    const double asked = static_cast<double>(standingasked_);
    const double roundtrip = seconds(askedtime_).count() / asked;
    // The scope read saw the group's entries; otherwise the scope is taken
    // to be as large as the LDIF.
    const double scope = static_cast<double>(scoped() ? read_.seen() : entries_.size());
    const double listing = scope * perdn + (scope / pagesize + 2) * roundtrip;
    // What asking on costs, at the rate of DNs asked per LDIF entry so far.
    const double answered = static_cast<double>(lastanswered_ + 1);
    const double left = static_cast<double>(entries_.size()) - answered;
    return listing < left * (asked / answered) * roundtrip;
}

bool entrylookup::knownfree(const std::string& dn)
{
    if (!options_.dnlisting) return false;
    // A few DNs cost less asked one at a time than a listing of the scope;
    // past them, the listing is taken once it pays.
    if (!listing_) {
        if (nextchoice_ == 0) nextchoice_ = std::max<std::size_t>(options_.dnlistingafter, 1);
        if (options_.dnlistingafter != 0 && ++standingasked_ < nextchoice_) return false;
        if (options_.dnlistingafter != 0 && !listingpays()) {
            nextchoice_ *= 2;
            return false;
        }
        listing_.emplace(rules_, schema_);
        listing_->list(ld_);
    }
    return listing_->free(dn);
}

void entrylookup::sendstanding(std::size_t upto)
{
    upto = std::min(upto, entries_.size());
    for (; standingnext_ < upto; ++standingnext_) {
        // Once the listing tells free DNs apart, only the DNs it holds
        // are asked, as they come.
        if (dnlisted()) return;
        const std::size_t j = standingnext_;
        if (!values_[j] || !read_.foundnothing(j)) continue;
        const int msgid = ldifsendreadentry(ld_, entries_[j].dn);
        if (msgid >= 0) standing_.emplace(j, msgid);
    }
}

std::optional<int> entrylookup::standing(std::size_t i)
{
    const auto it = standing_.find(i);
    if (it == standing_.end()) return std::nullopt;
    const int msgid = it->second;
    standing_.erase(it);
    return msgid;
}

entrylookup::answer entrylookup::answerfor(std::size_t i)
{
    if (!road_) return {LDAP_PARAM_ERROR, "the lookups have not started", {}};
    if (!values_[i]) return {LDAP_PARAM_ERROR, "no single value to search by", {}};
    lastanswered_ = i;
    if (road_ == lookuproad::scopebyvalue && options_.standingahead > 0)
        sendstanding(i + 1 + options_.standingahead);
    switch (*road_) {
        case lookuproad::scopebyvalue:
            if (!read_.ownsearch(i)) return fromscope(i);
            break;
        case lookuproad::scopebydn:
        case lookuproad::batched:
        case lookuproad::perentry:
            break;
    }
    return fromrequests(i);
}

entrylookup::answer entrylookup::fromscope(std::size_t i)
{
    answer a;
    read_.answer(i, a.found, a.settled);
    ++scope_;
    return a;
}

void entrylookup::planahead(std::size_t upto)
{
    if (scoped()) {
        // Only what the scope read left open is asked for; by DN, every
        // entry's search asks for DNs only.
        const bool dnsonly = road_ == lookuproad::scopebydn;
        while (next_ < entries_.size()) {
            if (next_ > upto && !requests_.singleroom()) break;
            const std::size_t i = next_++;
            if (values_[i] && read_.ownsearch(i)) requests_.sendsingle(i, dnsonly);
        }
        return;
    }
    // On the per-entry road no value is batched.
    const std::size_t batchsize = road_ == lookuproad::batched ? options_.batchsize : 0;
    std::vector<std::size_t> batch;
    std::unordered_map<std::string_view, bool> distinct;
    auto flush = [&] {
        if (batch.empty()) return;
        requests_.sendshared(std::move(batch));
        batch.clear();
        distinct.clear();
    };
    while (next_ < entries_.size()) {
        const bool must = next_ <= upto;
        if (!must && (!requests_.sharedroom() || !requests_.singleroom())) break;
        const std::size_t i = next_;
        const std::optional<std::string_view> v = values_[i];
        if (!v) {
            // No search or a fatal one: pass 1 deals with it when it gets there.
            ++next_;
            continue;
        }
        if (batchsize >= 2 && !v->empty() && judge_.key(*v)) {
            batch.push_back(i);
            distinct.emplace(*v, true);
            ++next_;
            if (distinct.size() >= batchsize) flush();
            continue;
        }
        flush();
        requests_.sendsingle(i);
        ++next_;
    }
    // A batch cut short by the window is sent as it is, so that its entries
    // are asked for before they are needed.
    flush();
}

void entrylookup::decide(lookuprequest& r)
{
    if (r.decided) return;
    r.decided = true;
    bool undecided = r.rc != LDAP_SUCCESS;

    // The batch's values by key.
    std::unordered_map<std::string, std::vector<std::string_view>> bykey;
    std::unordered_map<std::string_view, bool> uncertain;
    for (std::size_t i : r.members) {
        const std::string_view v = *values_[i];
        auto& list = bykey[*judge_.key(v)];
        if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
    }

    for (const ldifentry& e : r.entries) {
        if (undecided) break;
        std::vector<std::string_view> mine;  // values this entry certainly answers
        auto probe = [&](const std::string& key, auto&& offer) {
            auto it = bykey.find(key);
            if (it == bykey.end()) return;
            for (std::string_view v : it->second) offer(v, v);
        };
        auto heard = [&](std::string_view v, matchverdict verdict) {
            if (verdict == matchverdict::uncertain)
                uncertain[v] = true;
            else if (std::find(mine.begin(), mine.end(), v) == mine.end())
                mine.push_back(v);
        };
        const matchjudgement judged = judge_.judge(e, probe, heard);
        // An entry that answers none of the values as far as its attributes
        // show (hidden values, say) answers one of them all the same.
        if (!judged.decidable || !judged.answers) undecided = true;
        for (std::string_view v : mine) r.certain[v].push_back(&e);
    }

    // Whatever cannot be told apart is asked for by its own search.
    for (std::size_t i : r.members) {
        if (undecided || uncertain.contains(*values_[i])) requests_.sendsingle(i);
    }
}

entrylookup::answer entrylookup::whole(std::size_t i, const lookuprequest& r)
{
    ++own_;
    requests_.answered(i);
    answer a{r.rc, r.diagnostic, {}};
    a.found.reserve(r.entries.size());
    for (const ldifentry& e : r.entries) a.found.push_back(&e);
    return a;
}

entrylookup::answer entrylookup::fromrequests(std::size_t i)
{
    requests_.release(i);
    planahead(i);
    if (!requests_.planned(i)) requests_.sendsingle(i);
    const std::uint64_t id = *requests_.planned(i);
    lookuprequest* r = &requests_.at(id);
    if (r->shared) {
        requests_.receive(*r);
        decide(*r);
        // Deciding may have given this entry a search of its own.
        if (*requests_.planned(i) != id) {
            r = &requests_.at(*requests_.planned(i));
        } else {
            ++shared_;
            answer a;
            auto it = r->certain.find(*values_[i]);
            if (it != r->certain.end()) a.found = it->second;
            requests_.answered(i);
            return a;
        }
    }
    requests_.receive(*r);
    if (requests_.onsecond(*r) && r->rc != LDAP_SUCCESS) {
        // Whatever went wrong there, the first session has the last word.
        requests_.dropsecond();
        r = &requests_.at(requests_.sendsingle(i, r->dnsonly));
        requests_.receive(*r);
    } else if (requests_.onsecond(*r)) {
        ++secondanswers_;
    }
    if (!r->dnsonly || r->rc != LDAP_SUCCESS) return whole(i, *r);
    // By DN: no entry, or several (which ends the run): the DNs tell all.
    if (r->entries.size() != 1) return whole(i, *r);
    answer a;
    if (read_.answerbydn(i, r->entries.front().dn, a.found, a.settled)) {
        ++own_;
        requests_.answered(i);
        return a;
    }
    // Found elsewhere than the read can tell: the entry is asked for whole
    // (the request for its DN goes with the next entry).
    r = &requests_.at(requests_.sendsingle(i));
    requests_.receive(*r);
    return whole(i, *r);
}
