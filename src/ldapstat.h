// The change statistics: what the change list holds, counted.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ldapcmp.h"
#include "ldapprofile.h"

// The seven counts of the "delta:" lines, in their order.
struct deltacounts {
    unsigned modentries = 0;  // entries modified
    unsigned modreplace = 0;  // attributes replaced in them
    unsigned modadd = 0;      // attributes added to them
    unsigned moddelete = 0;   // attributes deleted from them
    unsigned addentries = 0;  // entries added
    unsigned addattrs = 0;    // attributes of the added entries
    unsigned delentries = 0;  // entries deleted
    unsigned renames = 0;     // entries renamed (not one of the seven)
    bool renameline = false;  // the eighth line, of the renames, is shown
};

deltacounts ldifdeltacount(const changelist& changes);
// The "delta:" lines of counts, without a line end: the seven, and the
// eighth of the renamed entries after them when counts say so. The log and
// the journal's footer both print these.
std::vector<std::string> ldifdeltalines(const deltacounts& counts);
// Logs the "delta:" lines and gives their counts; with renames (the
// profile's moveentry), the eighth line of the renamed entries is shown.
deltacounts ldifdeltastat(const changelist& changes, bool renames = false);
// The guard against mass deletion: false (logged at level 0) when the
// entry deletions in the change list exceed the profile's maxdelete, taken
// as a percentage of inscope entries where it is one.
bool ldifdeletionsallowed(const changelist& changes, std::size_t inscope,
                          const profilerules& rules);

// How many modified entries lose a password type (a delete) and how many get
// a new one (a replace).
struct passwordcounts {
    unsigned deleted = 0;
    unsigned replaced = 0;
};
passwordcounts ldifpasswordcount(const changelist& changes, const attrset& passwords);
// For a dry run: says at level 0 how many entries the run would take a
// password from or give another one, so that a plan read at level 1 cannot
// hide it among the counts. Logs nothing when there are none.
void ldifpasswordwarning(const changelist& changes, const attrset& passwords);
