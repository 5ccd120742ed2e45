// The two matching passes, which fill the change list.
#pragma once

#include <ldap.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ldapcmp.h"
#include "ldapentry.h"
#include "ldaphandle.h"
#include "ldapprofile.h"
#include "ldaptext.h"

class schemalist;

// The entries in scope as pass 1 saw them when it read the whole scope with
// pass 2's own search; pass 2 then needs no search of its own.
struct scopelisting {
    bool complete = false;
    std::size_t count = 0;             // entries in scope
    std::vector<std::string> unnamed;  // DNs no LDIF entry names, in the server's order
};

// Pass 1: looks every LDIF entry up by its search filter and records what
// makes the directory entry equal to it (a modification, an addition, or a
// deletion and an addition when another entry stands at its DN). The
// directory DNs of entries that the server confirmed to be the LDIF entry's
// own, though their DNs differ in the library's normal form, go to samedns.
// When pass 1 read the whole scope, listing holds what pass 2 needs of it;
// otherwise, in a long run, pass 2's search runs beside pass 1 on a session
// that sidesession opens (or not: then pass 2 searches itself).
void ldifcompareentries(LDAP* ld, const entrylist& entries, changelist& changes,
                        const profilerules& rules, const schemalist& schema, attrset& samedns,
                        scopelisting& listing,
                        const std::function<ldapsession()>& sidesession = {});
// Pass 2: records the deletion of every directory entry in scope that no
// LDIF entry names and that is not in samedns, children before parents,
// except the profile's base entry. Returns the number of entries found in
// scope. A complete listing from pass 1 stands in for the search.
std::size_t ldifdeleteunnamed(LDAP* ld, const entrylist& entries, changelist& changes,
                              const profilerules& rules, const attrset& samedns,
                              const scopelisting& listing);
