// The online applier: the change list sent to the directory. It plans the
// changes (ldapplan), sends them over the session (ldapwire) in the loop
// of ldapapply, which reports each change (ldapreport).
#pragma once

#include <string>

#include "ldapcmp.h"
#include "ldaphandle.h"
#include "ldapprofile.h"
#include "ldapreport.h"
#include "ldapwire.h"

class schemalist;

// How the changes go online.
struct onlinesettings {
    bool errfatal = false;  // a failure ends the run, once all were tried
    // Requests in flight at once: changes sent and not yet logged. 1 sends
    // each change after the answer to the one before.
    unsigned writesinflight = 1;
};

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
