// The online applier: the change list sent to the directory.
#pragma once

#include <ldap.h>

#include <string>
#include <vector>

#include "ldapcmp.h"
#include "ldapprofile.h"

class schemalist;

// 0 when every request succeeded, 1 when some failed; failures are fatal
// when errfatal is on.
int ldifonlineupdate(LDAP* ld, const changelist& changes, const schemalist& schema,
                     const profilerules& rules, bool errfatal);
// Sends one modify request for one attribute; 1 on failure, 0 on success.
int ldifonlinemodify(LDAP* ld, const std::string& dn, const std::string& attr,
                     const valuerange* values, int op, const char* opname);
