// The two matching passes, which fill the change list.
#pragma once

#include <ldap.h>

#include <cstddef>

#include "ldapcmp.h"
#include "ldapentry.h"
#include "ldapprofile.h"
#include "ldaptext.h"

class schemalist;

class schemalist;

// Pass 1: looks every LDIF entry up by its search filter and records what
// makes the directory entry equal to it (a modification, an addition, or a
// deletion and an addition when another entry stands at its DN). The
// directory DNs of entries that the server confirmed to be the LDIF entry's
// own, though their DNs differ in the library's normal form, go to samedns.
void ldifcompareentries(LDAP* ld, const entrylist& entries, changelist& changes,
                        const profilerules& rules, const schemalist& schema, attrset& samedns);
// Pass 2: records the deletion of every directory entry in scope that no
// LDIF entry names and that is not in samedns, children before parents,
// except the profile's base entry. Returns the number of entries found in
// scope.
std::size_t ldifdeleteunnamed(LDAP* ld, const entrylist& entries, changelist& changes,
                              const profilerules& rules, const attrset& samedns);
