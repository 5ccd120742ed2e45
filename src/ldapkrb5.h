// Kerberos for the SASL GSSAPI bind. The run keeps its own ticket in a
// private in-memory credential cache: got from the client keytab, or copied
// from the caller's ticket cache, which is only read, never written. The
// GSSAPI library is pointed at that cache for the time of each bind, so no
// environment variable is set and nothing of it reaches a file.
#pragma once

#include <string>

#include "ldapconf.h"

// Makes the run's ticket ready for a bind and lends it to the GSSAPI library
// while the object lives. The ticket is got once and kept for the run's
// later sessions; it is got anew for another keytab or principal, and
// shortly before it expires.
class krb5bindticket {
public:
    explicit krb5bindticket(const connectconf& conf);
    ~krb5bindticket();
    krb5bindticket(const krb5bindticket&) = delete;
    krb5bindticket& operator=(const krb5bindticket&) = delete;

    // Whether there is a ticket; else why() says what Kerberos said.
    bool ok() const { return why_.empty(); }
    // The client principal: the one asked for, the keytab's first, or the
    // caller's cache's ("" when none could be told).
    const std::string& principal() const { return principal_; }
    // The Kerberos call that failed and the library's words for it.
    const char* call() const { return call_; }
    const std::string& why() const { return why_; }

private:
    std::string principal_;
    const char* call_ = "";
    std::string why_;
    bool lent_ = false;
    std::string oldcache_;  // the GSSAPI library's cache name before, if any
    bool hadoldcache_ = false;
};
