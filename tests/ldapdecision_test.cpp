// Pass 1's decision without a server: each row gives what the lookup found
// and the profile, the answers to the facts that cost a search, and the
// outcome with the facts asked for on the way, in the order they are asked.
#include "ldapdecision.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using fact = passonefact;
using outcome = passoneoutcome;

// What the lookup found.
enum class lookup : std::uint8_t { settled, samedn, elsewhere, none };

struct row {
    const char* name;
    lookup found;
    bool moveentry;
    bool deleteentry;
    // What a search (or every lookup) would answer, when asked.
    bool confirmed;
    bool occupied;
    bool ingroup;
    bool claimed;
    outcome expected;
    std::vector<fact> asked;
};

// Decides as pass 1 does: asks until the decision needs nothing more.
outcome decide(const row& r, std::vector<fact>& asked)
{
    passonefacts f;
    f.settled = r.found == lookup::settled;
    f.found = r.found == lookup::none ? 0 : 1;
    f.samedn = r.found == lookup::settled || r.found == lookup::samedn;
    f.moveentry = r.moveentry;
    f.deleteentry = r.deleteentry;
    for (;;) {
        const passonedecision d = ldifpassonedecide(f);
        if (d.needs == fact::none) return d.outcome;
        // A fact asked twice would be a search made twice.
        for (fact a : asked) EXPECT_NE(a, d.needs);
        asked.push_back(d.needs);
        if (asked.size() > 4) return d.outcome;
        switch (d.needs) {
            case fact::confirmed:
                f.confirmed = r.confirmed;
                break;
            case fact::occupied:
                f.occupied = r.occupied;
                break;
            case fact::ingroup:
                f.ingroup = r.ingroup;
                break;
            case fact::claimed:
                f.claimed = r.claimed;
                break;
            case fact::none:
                break;
        }
    }
}

constexpr bool Y = true;
constexpr bool N = false;

TEST(PassOneDecision, Table)
{
    // name, found, moveentry, deleteentry, confirmed, occupied, ingroup,
    // claimed, outcome, facts asked.
    const row rows[] = {
        {"settled at its own DN", lookup::settled, N, Y, N, N, N, N, outcome::settled, {}},
        {"found at its own DN", lookup::samedn, Y, Y, N, N, N, N, outcome::compare, {}},
        {"found at a DN the server takes for it",
         lookup::elsewhere,
         Y,
         Y,
         Y,
         N,
         N,
         N,
         outcome::confirmedsame,
         {fact::confirmed}},
        {"moved, deletion on, new DN free: added there",
         lookup::elsewhere,
         N,
         Y,
         N,
         N,
         N,
         N,
         outcome::movebyaddition,
         {fact::confirmed, fact::occupied}},
        {"moved, deletion on, new DN taken: added once it is free",
         lookup::elsewhere,
         N,
         Y,
         N,
         Y,
         Y,
         Y,
         outcome::moveafterfree,
         {fact::confirmed, fact::occupied}},
        {"moved, deletion off: left",
         lookup::elsewhere,
         N,
         N,
         N,
         Y,
         Y,
         Y,
         outcome::movedignored,
         {fact::confirmed}},
        {"moveentry, new DN free: renamed",
         lookup::elsewhere,
         Y,
         N,
         N,
         N,
         N,
         N,
         outcome::rename,
         {fact::confirmed, fact::occupied}},
        // Whoever holds the new DN, the entry is this record's: the order of
        // the renames decides (a chain, a swap, or an entry that stays).
        {"moveentry, new DN taken: renamed once it is free",
         lookup::elsewhere,
         Y,
         Y,
         N,
         Y,
         Y,
         Y,
         outcome::rename,
         {fact::confirmed, fact::occupied}},
        {"not found, deletion and moves off: added",
         lookup::none,
         N,
         N,
         N,
         Y,
         Y,
         Y,
         outcome::addanyway,
         {}},
        {"not found, nothing at the DN",
         lookup::none,
         N,
         Y,
         N,
         N,
         N,
         N,
         outcome::add,
         {fact::occupied}},
        {"not found, moves on, nothing at the DN",
         lookup::none,
         Y,
         N,
         N,
         N,
         N,
         N,
         outcome::add,
         {fact::occupied}},
        {"not found, an entry outside the group at the DN",
         lookup::none,
         Y,
         Y,
         N,
         Y,
         N,
         N,
         outcome::outsidegroup,
         {fact::occupied, fact::ingroup}},
        {"not found, the same person's changed filter value, deletion on",
         lookup::none,
         N,
         Y,
         N,
         Y,
         Y,
         N,
         outcome::replace,
         {fact::occupied, fact::ingroup, fact::claimed}},
        {"not found, the same person's changed filter value, moveentry",
         lookup::none,
         Y,
         Y,
         N,
         Y,
         Y,
         N,
         outcome::comparethere,
         {fact::occupied, fact::ingroup, fact::claimed}},
        // A reused DN: the entry there is another record's (a leaver who
        // took a new name), never this one's.
        {"not found, DN held by another record's entry, moveentry",
         lookup::none,
         Y,
         N,
         N,
         Y,
         Y,
         Y,
         outcome::afterfree,
         {fact::occupied, fact::ingroup, fact::claimed}},
        {"not found, DN held by another record's entry, deletion on",
         lookup::none,
         N,
         Y,
         N,
         Y,
         Y,
         Y,
         outcome::afterfree,
         {fact::occupied, fact::ingroup, fact::claimed}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<fact> asked;
        EXPECT_EQ(decide(r, asked), r.expected);
        EXPECT_EQ(asked, r.asked);
    }
}

// The facts already known are not asked for again.
TEST(PassOneDecision, KnownFactsAreNotAskedAgain)
{
    passonefacts f;
    f.found = 0;
    f.moveentry = true;
    f.occupied = true;
    f.ingroup = true;
    EXPECT_EQ(ldifpassonedecide(f).needs, fact::claimed);
    f.claimed = false;
    const passonedecision d = ldifpassonedecide(f);
    EXPECT_EQ(d.needs, fact::none);
    EXPECT_EQ(d.outcome, outcome::comparethere);
}

}  // namespace
