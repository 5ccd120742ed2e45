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

// Told about each change the applier sends. before: just before it goes,
// with the session it goes on, once the earlier changes it depends on are
// answered; what it gives is kept with the change. after: what became of
// it, with that text, in change-list order. Either may be empty.
struct changewatcher {
    std::function<std::string(LDAP*, const deltaentry&)> before;
    // A change that is never sent: it waits for one that failed, or the
    // server stopped answering. With the reason.
    std::function<void(const deltaentry&, const std::string&)> notsent;
    std::function<void(const deltaentry&, const changeoutcome&, const std::string&)> after;
};

// How the changes go online.
struct onlinesettings {
    bool errfatal = false;  // a failure ends the run, once all were tried
    // Requests in flight at once: changes sent and not yet logged. 1 sends
    // each change after the answer to the one before.
    unsigned writesinflight = 1;
};

// Why a request failed, in one text: the library's text for rc and the
// server's reason in parentheses when it sent one.
std::string ldiffailreason(int rc, const std::string& diagnostic);

// 0 when every request succeeded, 1 when some failed; failures are fatal
// with errfatal. All modifications of an entry go in one request first.
// Up to writesinflight changes are in flight at once; a change that depends
// on an earlier one (writeorder) waits for its answer, and every change's
// lines are logged in change-list order whatever the order of the answers.
// When the server drops the connection, the changes in flight on it fail,
// the session is replaced by one from reopen and the run goes on with the
// next change. Every failed request is also named at level 0 with its DN
// and reason.
int ldifonlineupdate(ldapsession& ld, const changelist& changes, const schemalist& schema,
                     const profilerules& rules, const onlinesettings& settings,
                     const sessionopener& reopen, const changewatcher& watcher = {});
// Sends one modify request for one attribute; 1 on failure, 0 on success.
int ldifonlinemodify(LDAP* ld, const std::string& dn, const std::string& attr,
                     const valuerange* values, int op, const char* opname);
