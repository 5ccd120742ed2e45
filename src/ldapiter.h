// The two matching passes, which fill the change list.
#pragma once

#include <ldap.h>

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ldapcmp.h"
#include "ldapentry.h"
#include "ldaphandle.h"
#include "ldaplisting.h"
#include "ldaplookup.h"
#include "ldapprofile.h"
#include "ldaptext.h"

class schemalist;

// What pass 1 hands to pass 2.
struct firstpass {
    // The directory DNs of entries that the server confirmed to be the LDIF
    // entry's own, though their DNs differ in the library's normal form.
    attrset samedns;
    // The scope as pass 1 saw it, when it saw it whole.
    scopelisting listing;
    // Renamed entries: the old DN (comparable, lower case) to the new DN
    // and the position of its rename, so that a deletion below an entry
    // that moves goes to where the rename takes it.
    struct renamed {
        std::string dn;
        std::size_t rename;
    };
    std::unordered_map<std::string, renamed> renames;
    // LDIF entries left alone, each said at level 0: an entry outside
    // group at their DN, or another entry at the DN a rename would take.
    std::size_t leftalone = 0;
    // LDIF records skipped because the server refuses their DN, each said
    // at level 0.
    std::size_t refuseddns = 0;
};

// Pass 1: looks every LDIF entry up by its search filter and records what
// makes the directory entry equal to it (a modification, an addition, or a
// deletion and an addition when another entry stands at its DN; with
// moveentry, a rename of an entry found at another DN, and a modification of
// one at its DN that holds another filter value). An entry at an LDIF DN
// that is outside group is left alone, as nothing there is the profile's. detail is
// the log level: at 2 and above every directory entry found is kept for the
// comparison's log lines. When pass 1 reads the whole scope, the listing
// comes from that read; otherwise, in a long run, pass 2's search runs
// beside pass 1 on a session that secondsession opens (or not: then pass 2
// searches itself). options: how the lookups go (tests compare the roads).
// The slow checks of LDIF cleartexts against stored password hashes are
// computed on up to hashthreads threads (1: on this one), with the same
// results and log lines whatever their number.
firstpass ldifcompareentries(LDAP* ld, const entrylist& entries, changelist& changes,
                             const profilerules& rules, const schemalist& schema, unsigned detail,
                             const std::function<ldapsession()>& secondsession = {},
                             const lookupoptions& options = {}, unsigned hashthreads = 1);
// How many entries left alone as outside group are named one by one when
// the group matches none of the scope (a count of the others follows).
inline constexpr std::size_t outsidegroupshown = 20;
// Before pass 2, when it may delete: the directory entries in scope that
// hold a filter value of a record the reader skipped join keep (pass 2
// deletes none of them), each that no LDIF entry names logged at level 0.
// A record skipped by mistake (a typo in its DN) must not cost its entry.
void ldifkeepskipped(LDAP* ld, const entrylist& entries, const profilerules& rules,
                     const std::vector<std::string>& filtervalues, attrset& keep);
// Pass 2: records the deletion of every directory entry in scope that no
// LDIF entry names and that pass 1 did not confirm as an LDIF entry's own,
// children before parents, except the profile's base entry. Returns the
// number of entries found in scope.
std::size_t ldifdeleteunnamed(LDAP* ld, const entrylist& entries, changelist& changes,
                              const profilerules& rules, const firstpass& pass1);
