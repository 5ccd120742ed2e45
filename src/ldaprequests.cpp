/*
 * Keeps asynchronous LDAP searches in a table by request number, next to a plan that maps an LDIF
 * entry's index to the request answering it. Sending fills both and raises a window counter;
 * receive waits for one answer and stores its decoded entries. Only release lowers the counters,
 * so receiving alone makes no room for further requests. A search that could not be sent is stored
 * as already received with its error code, so callers find send and receive failures in the same
 * place.
 */
#include "ldaprequests.h"

#include "ldapconnect.h"
#include "ldapfilter.h"
#include "ldappage.h"

lookuprequests::lookuprequests(LDAP* ld, const profilerules& rules,
                               const std::vector<std::optional<std::string_view>>& values,
                               requestwindows windows)
    : ld_(ld), rules_(rules), values_(values), windows_(windows)
{
}

lookuprequests::~lookuprequests()
{
    // This runs before the members are destroyed, so the second session is still open for its
    // abandons. A msgid of -1 means nothing was sent.
    for (auto& [id, r] : requests_)
        if (!r.received && r.msgid >= 0) ldap_abandon_ext(r.ld, r.msgid, nullptr, nullptr);
}

void lookuprequests::addsecond(ldapsession second)
{
    if (!second) return;
    secondld_ = std::move(second);
    secondahead_.emplace(secondld_.get());
    secondserves_ = true;
}

std::optional<std::uint64_t> lookuprequests::planned(std::size_t i) const
{
    auto it = plan_.find(i);
    if (it == plan_.end()) return std::nullopt;
    return it->second;
}

std::uint64_t lookuprequests::sendsingle(std::size_t i, bool dnsonly)
{
    const std::uint64_t id = nextrequest_++;
    lookuprequest& r = requests_[id];
    r.members = {i};
    r.last = i;
    r.dnsonly = dnsonly;
    // The count moves only for DN-only searches while the second session serves: counts 0, 1, 2, 3
    // go to the first, second, first and second session.
    r.ld = secondserves_ && dnsonly && secondcount_++ % 2 == 1 ? secondld_.get() : ld_;
    plan_[i] = id;
    ++singlesinflight_;
    const std::string filter = ldiffilterfor(rules_.filter(), rules_.group(), *values_[i]);
    char noattrs[] = LDAP_NO_ATTRS;
    // Asks for no attributes, so entries come back with their DN alone; the null list used
    // otherwise asks for all user attributes.
    char* dns[] = {noattrs, nullptr};
    int rc = ldap_search_ext(r.ld, rules_.base().text.c_str(), rules_.scope(), filter.c_str(),
                             dnsonly ? dns : nullptr, 0, nullptr, nullptr, nullptr, ldifsizelimit,
                             &r.msgid);
    if (rc != LDAP_SUCCESS) {
        r.received = true;
        r.rc = rc;
    }
    return id;
}

void lookuprequests::sendshared(std::vector<std::size_t> members)
{
    const std::uint64_t id = nextrequest_++;
    lookuprequest& r = requests_[id];
    r.shared = true;
    r.members = std::move(members);
    // Needs at least one member, and ascending order so that the last is the highest. With members
    // 3, 5 and 9, release(9) keeps the request and release(10) drops it.
    r.last = r.members.back();
    for (std::size_t i : r.members) plan_[i] = id;
    ++sharedinflight_;
    r.ld = ld_;

    std::vector<std::string_view> values;
    values.reserve(r.members.size());
    for (std::size_t i : r.members) values.push_back(*values_[i]);
    const std::string filter = ldiffilteranyof(rules_.filter(), rules_.group(), values);
    int rc = ldap_search_ext(ld_, rules_.base().text.c_str(), rules_.scope(), filter.c_str(),
                             nullptr, 0, nullptr, nullptr, nullptr, ldifsizelimit, &r.msgid);
    if (rc != LDAP_SUCCESS) {
        r.received = true;
        r.rc = rc;
    }
}

void lookuprequests::receive(lookuprequest& r)
{
    if (r.received) return;
    // The wait has the session's time limit, as a synchronous search would.
    timeval* rawlimit = nullptr;
    ldap_get_option(ld_, LDAP_OPT_TIMEOUT, &rawlimit);
    const ldaptimeval limit(rawlimit);
    LDAPMessage* raw = nullptr;
    const int type = ldap_result(r.ld, r.msgid, LDAP_MSG_ALL, limit.get(), &raw);
    // Only the decoded entries are kept; the answer itself goes here.
    const ldapresult chain(raw);
    r.received = true;
    if (type == -1 || type == 0) {
        r.rc = type == 0 ? LDAP_TIMEOUT : ldifresultcode(r.ld);
        if (type == 0) ldap_abandon_ext(r.ld, r.msgid, nullptr, nullptr);
        return;
    }
    // Stands as the result if the chain holds no final search result message.
    r.rc = LDAP_OTHER;
    bool decoded = true;
    for (LDAPMessage* m = ldap_first_message(r.ld, chain.get()); m != nullptr;
         m = ldap_next_message(r.ld, m)) {
        const int t = ldap_msgtype(m);
        if (t == LDAP_RES_SEARCH_ENTRY) {
            if (!ldifentryfrommessage(r.ld, m, r.entries.emplace_back())) decoded = false;
        } else if (t == LDAP_RES_SEARCH_RESULT) {
            resultanswer result = ldifparseresult(r.ld, m);
            r.rc = result.rc;
            if (!result.diag.empty()) r.diagnostic = std::move(result.diag);
        }
    }
    // Comes after the loop so that it overrides even a success code from the server: an entry that
    // failed to decode would leave the answer incomplete.
    if (!decoded) r.rc = LDAP_DECODING_ERROR;
}

void lookuprequests::dropsecond()
{
    secondserves_ = false;
    for (auto& [id, r] : requests_) {
        // Answers already received from the second session stay usable. The others are marked
        // received, so a later receive returns at once with the failure code instead of waiting.
        if (r.ld != secondld_.get() || r.received) continue;
        if (r.msgid >= 0) ldap_abandon_ext(r.ld, r.msgid, nullptr, nullptr);
        r.received = true;
        r.rc = LDAP_UNAVAILABLE;
    }
}

// Leaves plan_ alone: an entry not yet passed to answered would still name the erased request, and
// at would throw for that number.
void lookuprequests::release(std::size_t before)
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
