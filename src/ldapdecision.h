// Pass 1's decision: what to do with one LDIF entry, given what its lookup
// answered and what the run knows. A pure function: the facts that cost a
// search are asked for one at a time, only when the decision needs them,
// and the caller finds them out and asks again. One fact (whether another
// LDIF entry claims the entry standing at this one's DN) is only known once
// every entry has been looked up: the caller keeps the entry until then.
//
// An entry's identity is its filter value: the directory entry that holds
// an LDIF entry's value is that LDIF entry's, wherever it stands, and is
// never modified into or kept for an LDIF entry with another value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// What pass 1 does with one LDIF entry.
enum class passoneoutcome : std::uint8_t {
    settled,         // found at its own DN and alike: nothing to do
    compare,         // found at its own DN: compared
    confirmedsame,   // found at a DN the server takes for the LDIF DN: compared
    rename,          // moveentry: renamed to the LDIF DN once every entry is looked up
    movebyaddition,  // found elsewhere: added at the LDIF DN, the old DN deleted
    moveafterfree,   // as movebyaddition, once the entry at the LDIF DN has
                     // left it (left alone when that entry does not move)
    movedignored,    // found elsewhere, deletion disabled: left as it is
    addanyway,       // not found, deletion disabled: added (the DN may be taken)
    outsidegroup,    // not found, an entry outside the group at the DN: left alone
    comparethere,    // not found, moveentry: the entry at the DN, which no
                     // other LDIF entry claims, compared (its filter value changed)
    replace,         // not found, an unclaimed entry at the DN: deleted and added again
    afterfree,       // not found, the entry at the DN is another LDIF entry's:
                     // added once that entry has moved out
    add,             // not found, nothing at the DN: added
};

// A fact that costs a search (or every lookup), asked for by name.
enum class passonefact : std::uint8_t {
    none,
    confirmed,  // the server gives the LDIF DN as the found entry's own
    occupied,   // an entry stands at the LDIF DN
    ingroup,    // that entry is in the profile's group
    claimed,    // that entry holds the filter value of another LDIF entry
};

// What is known of one LDIF entry's lookup.
struct passonefacts {
    bool settled = false;    // the lookup found it alike at its own DN
    std::size_t found = 0;   // directory entries that hold its filter value (0 or 1)
    bool samedn = false;     // the one found is at the LDIF DN
    bool moveentry = false;  // the profile's moveentry
    bool deleteentry = false;
    std::optional<bool> confirmed;
    std::optional<bool> occupied;
    std::optional<bool> ingroup;
    std::optional<bool> claimed;
};

// The outcome, or (needs other than none) the fact to find out first.
struct passonedecision {
    passoneoutcome outcome = passoneoutcome::add;
    passonefact needs = passonefact::none;
};

passonedecision ldifpassonedecide(const passonefacts& f);
