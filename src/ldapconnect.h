// The directory session: URL, options, TLS, the ManageDsaIT control and the
// bind (simple or SASL); the parsing of one result message.
#pragma once

#include <string>

#include "ldapconf.h"
#include "ldaphandle.h"

// Opens and binds a session; every failure is fatal.
ldapsession ldifconnect(const connectconf& conf);
// The same for reopening a lost session: a failure is logged at level 1 and
// gives no session.
ldapsession ldiftryconnect(const connectconf& conf);
// A further session beside the run's own, for work the run can do without:
// any failure gives no session and is not logged.
ldapsession ldifsecondconnect(const connectconf& conf);
// When rc says the server did not answer in time, logs which server and
// what was awaited (the bind, a search, a change); other codes pass silently.
void ldiflogtimeout(LDAP* ld, int rc, const char* awaited);
// Clears the default controls and unbinds; every failure is fatal.
void ldifdisconnect(ldapsession& ld);

// A read-ahead buffer on an open session's connection while it lives. Without
// it the library reads every message with two reads from the socket (its head,
// then the rest) after a poll; phases that receive many small answers (the
// entries of a subtree) fill the buffer with one read instead. It goes when
// no data waits in it; otherwise it stays for the session's remaining life,
// since taking it off would drop the bytes it holds.
class sessionreadahead {
public:
    explicit sessionreadahead(LDAP* ld);
    ~sessionreadahead();
    sessionreadahead(const sessionreadahead&) = delete;
    sessionreadahead& operator=(const sessionreadahead&) = delete;

private:
    Sockbuf* sb_ = nullptr;
};

// The result code and the server's reason of one result message.
struct resultanswer {
    int rc = LDAP_OTHER;  // the parser's own code when the message cannot be read
    std::string diag;
};
// Parses a result message; the server's controls go to controls when given.
resultanswer ldifparseresult(LDAP* ld, LDAPMessage* msg, ldapctrls* controls = nullptr);
