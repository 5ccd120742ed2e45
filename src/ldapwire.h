// The wire of the online run: one request of a change sent, the next answer
// taken. The applier's loop speaks only to this interface, one call a
// request; the session over the directory library is one implementation,
// and the tests script another.
#pragma once

#include <ldap.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "ldapcmp.h"
#include "ldaphandle.h"
#include "ldapplan.h"

// Opens and binds a new session; no session when that fails.
using sessionopener = std::function<ldapsession()>;

// A request as it left: its message id, or the library's refusal at once
// (rc other than LDAP_SUCCESS, with the reason the session holds).
struct wiresent {
    int msgid = -1;
    int rc = LDAP_SUCCESS;
    std::string diag;
};

// What the wire gives back when asked for the next answer.
struct wireanswer {
    enum class kind : std::uint8_t {
        answer,   // the result of request msgid: rc and the server's reason
        timeout,  // request msgid got no answer within the session's time limit
        lost,     // the session failed: rc and diag say how; nothing more comes
        other,    // a message that answers no request of the run
    };
    kind what = kind::other;
    int msgid = -1;
    int rc = LDAP_SUCCESS;
    std::string diag;
};

class changewire {
public:
    virtual ~changewire() = default;
    virtual wiresent add(const deltaentry& e) = 0;
    virtual wiresent remove(const std::string& dn) = 0;
    virtual wiresent rename(const deltaentry& e) = 0;
    virtual wiresent modify(const std::string& dn, std::span<const attrchange> mods) = 0;
    // Waits for the next answer to a request in flight on the current
    // session, up to the first deadline among them.
    virtual wireanswer next() = 0;
    // Whether reopen can be asked at all.
    virtual bool canreopen() const = 0;
    // A new session in place of the current one: the requests in flight
    // on the old one get no answer any more. False when none opens.
    virtual bool reopen() = 0;
    // The level-0 line of a request that got no answer in time.
    virtual void logtimeout(const char* awaited) = 0;
    // The current session, for the watcher; none for a wire without one.
    virtual LDAP* session() = 0;
};

// The wire over a session of the directory library. Every request has the
// session's time limit (LDAP_OPT_TIMEOUT), counted from when it was sent.
class ldapwire final : public changewire {
public:
    ldapwire(ldapsession& ld, const sessionopener& reopen);

    wiresent add(const deltaentry& e) override;
    wiresent remove(const std::string& dn) override;
    wiresent rename(const deltaentry& e) override;
    wiresent modify(const std::string& dn, std::span<const attrchange> mods) override;
    wireanswer next() override;
    bool canreopen() const override { return static_cast<bool>(reopen_); }
    bool reopen() override;
    void logtimeout(const char* awaited) override;
    LDAP* session() override { return ld_.get(); }

private:
    using steadyclock = std::chrono::steady_clock;
    struct deadline {
        steadyclock::time_point at;
        int msgid;
    };
    wiresent sent(int rc, int msgid);

    ldapsession& ld_;
    const sessionopener& reopen_;
    std::optional<steadyclock::duration> limit_;
    // The requests in flight on the session, and their deadlines in the
    // order they went (every request has the same time limit).
    std::unordered_set<int> open_;
    std::deque<deadline> deadlines_;
};
