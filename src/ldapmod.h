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

// 0 when every request succeeded, 1 when some failed; failures are fatal
// when errfatal is on. All modifications of an entry go in one request
// first. When the server drops the connection, the session is replaced by
// one from reopen and the run goes on with the next change.
int ldifonlineupdate(ldapsession& ld, const changelist& changes, const schemalist& schema,
                     const profilerules& rules, bool errfatal, const sessionopener& reopen);
// Sends one modify request for one attribute; 1 on failure, 0 on success.
int ldifonlinemodify(LDAP* ld, const std::string& dn, const std::string& attr,
                     const valuerange* values, int op, const char* opname);
