// The online applier: the change list sent to the directory.
#pragma once

#include <ldap.h>

#include <functional>
#include <string>
#include <vector>

#include "ldapcmp.h"
#include "ldaphandle.h"
#include "ldapprofile.h"

class schemalist;

// Opens and binds a new session; no session when that fails.
using sessionopener = std::function<ldapsession()>;

// What became of one change sent online.
struct changeoutcome {
    bool applied = true;  // every request of the change succeeded
    std::string reason;   // why not: the library's text and the server's reason
};

// Told about each change the applier sends: before it goes (with the
// session it goes on), and what became of it. Either may be empty.
struct changewatcher {
    std::function<void(LDAP*, const deltaentry&)> before;
    std::function<void(const deltaentry&, const changeoutcome&)> after;
};

// Why a request failed, in one text: the library's text for rc and the
// server's reason in parentheses when it sent one.
std::string ldiffailreason(int rc, const std::string& diagnostic);

// 0 when every request succeeded, 1 when some failed; failures are fatal
// when errfatal is on. All modifications of an entry go in one request
// first. When the server drops the connection, the session is replaced by
// one from reopen and the run goes on with the next change. Every failed
// request is also named at level 0 with its DN and reason.
int ldifonlineupdate(ldapsession& ld, const changelist& changes, const schemalist& schema,
                     const profilerules& rules, bool errfatal, const sessionopener& reopen,
                     const changewatcher& watcher = {});
// Sends one modify request for one attribute; 1 on failure, 0 on success.
int ldifonlinemodify(LDAP* ld, const std::string& dn, const std::string& attr,
                     const valuerange* values, int op, const char* opname);
