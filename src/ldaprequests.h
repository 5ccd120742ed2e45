// The first pass's searches in flight: single requests (one LDIF entry's
// own search, whole entries or DNs only) and shared ones (many LDIF values
// in one OR filter), each kept in a window of requests sent ahead; what
// falls behind is abandoned. DN-only searches may go over a second session
// as well, every second one; when one fails there, the second session
// serves no more and the first does it all. Never logs, never throws.
#pragma once

#include <ldap.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ldapconnect.h"
#include "ldapentry.h"
#include "ldaphandle.h"
#include "ldapprofile.h"

struct requestwindows {
    std::size_t shared = 8;   // shared requests sent ahead
    std::size_t single = 32;  // single requests sent ahead
};

struct lookuprequest {
    LDAP* ld = nullptr;  // the session it went on
    int msgid = -1;
    bool shared = false;
    bool dnsonly = false;
    bool received = false;
    bool decided = false;
    int rc = LDAP_SUCCESS;
    std::string diagnostic;
    std::size_t last = 0;              // last LDIF entry it answers
    std::vector<std::size_t> members;  // LDIF entries, in order
    std::vector<ldifentry> entries;    // the entries found, decoded once
    // Shared requests, once decided: the entries that certainly answer
    // each value, by value.
    std::unordered_map<std::string_view, std::vector<const ldifentry*>> certain;
};

class lookuprequests {
public:
    // values[i]: the value LDIF entry i is searched by (the requests are
    // only ever sent for entries that have one); it outlives the requests.
    lookuprequests(LDAP* ld, const profilerules& rules,
                   const std::vector<std::optional<std::string_view>>& values,
                   requestwindows windows);
    // Requests still in flight are abandoned: they are only reads.
    ~lookuprequests();
    lookuprequests(const lookuprequests&) = delete;
    lookuprequests& operator=(const lookuprequests&) = delete;

    // A second session, bound as the first, for the DN-only searches.
    void addsecond(ldapsession second);

    // Sends LDIF entry i's own search; returns the request's number.
    std::uint64_t sendsingle(std::size_t i, bool dnsonly = false);
    // Sends one search for the values of these LDIF entries, in order.
    void sendshared(std::vector<std::size_t> members);
    // Whether the windows hold more requests of each kind.
    bool sharedroom() const { return sharedinflight_ < windows_.shared; }
    bool singleroom() const { return singlesinflight_ < windows_.single; }

    // The request that answers LDIF entry i, when one was sent.
    std::optional<std::uint64_t> planned(std::size_t i) const;
    lookuprequest& at(std::uint64_t id) { return requests_.at(id); }
    // LDIF entry i is answered: its plan is done.
    void answered(std::size_t i) { plan_.erase(i); }
    // Waits for the whole answer of the request (with the session's time
    // limit); a failure is its result code.
    void receive(lookuprequest& r);
    // Drops (and abandons) the requests that answer only LDIF entries
    // before this one.
    void release(std::size_t before);

    // Whether the request went on the second session.
    bool onsecond(const lookuprequest& r) const { return r.ld != ld_; }
    // The second session serves no more: its searches still out there are
    // given up, and are asked for again on the first when their turn comes.
    void dropsecond();

private:
    LDAP* ld_;
    const profilerules& rules_;
    const std::vector<std::optional<std::string_view>>& values_;
    requestwindows windows_;
    std::uint64_t nextrequest_ = 0;
    std::unordered_map<std::uint64_t, lookuprequest> requests_;
    std::unordered_map<std::size_t, std::uint64_t> plan_;  // LDIF entry -> request
    std::size_t sharedinflight_ = 0, singlesinflight_ = 0;

    // The second session, while it serves; every second DN-only search goes
    // on it.
    ldapsession secondld_;
    std::optional<sessionreadahead> secondahead_;
    bool secondserves_ = false;
    std::size_t secondcount_ = 0;
};
