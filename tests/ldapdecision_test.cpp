// Pass 1's decision without a server: each row gives what the lookup found
// and the profile, the answers to the facts that cost a search, and the
// outcome with the facts asked for on the way, in the order they are asked.
#include "ldapdecision.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using fact = passonefact;
using outcome = passoneoutcome;

struct row {
    const char* name;
    bool settled;
    std::size_t found;
    bool samedn;
    bool moveentry;
    bool deleteentry;
    // What a search would answer, when asked.
    bool confirmed;
    bool namedelsewhere;
    bool occupied;
    bool ingroup;
    outcome expected;
    std::vector<fact> asked;
};

// Decides as pass 1 does: asks until the decision needs nothing more.
outcome decide(const row& r, std::vector<fact>& asked)
{
    passonefacts f;
    f.settled = r.settled;
    f.found = r.found;
    f.samedn = r.samedn;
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
            case fact::namedelsewhere:
                f.namedelsewhere = r.namedelsewhere;
                break;
            case fact::occupied:
                f.occupied = r.occupied;
                break;
            case fact::ingroup:
                f.ingroup = r.ingroup;
                break;
            case fact::none:
                break;
        }
    }
}

TEST(PassOneDecision, Table)
{
    const row rows[] = {
        {"settled at its own DN",
         true,
         1,
         true,
         false,
         true,
         false,
         false,
         false,
         false,
         outcome::settled,
         {}},
        {"found at its own DN",
         false,
         1,
         true,
         true,
         true,
         false,
         false,
         false,
         false,
         outcome::compare,
         {}},
        {"found at a DN the server takes for it",
         false,
         1,
         false,
         true,
         true,
         true,
         false,
         false,
         false,
         outcome::confirmedsame,
         {fact::confirmed}},
        {"moved, deletion on: added at the new DN",
         false,
         1,
         false,
         false,
         true,
         false,
         false,
         false,
         false,
         outcome::movebyaddition,
         {fact::confirmed}},
        {"moved, deletion off: left",
         false,
         1,
         false,
         false,
         false,
         false,
         false,
         false,
         false,
         outcome::movedignored,
         {fact::confirmed}},
        {"moved, its DN named by another record",
         false,
         1,
         false,
         true,
         true,
         false,
         true,
         false,
         false,
         outcome::namedelsewhere,
         {fact::confirmed, fact::namedelsewhere}},
        {"moved, an entry at the new DN",
         false,
         1,
         false,
         true,
         false,
         false,
         false,
         true,
         false,
         outcome::moveblocked,
         {fact::confirmed, fact::namedelsewhere, fact::occupied}},
        {"moved, renamed",
         false,
         1,
         false,
         true,
         false,
         false,
         false,
         false,
         false,
         outcome::rename,
         {fact::confirmed, fact::namedelsewhere, fact::occupied}},
        {"not found, deletion and moves off: added",
         false,
         0,
         false,
         false,
         false,
         false,
         false,
         true,
         true,
         outcome::addanyway,
         {}},
        {"not found, nothing at the DN",
         false,
         0,
         false,
         false,
         true,
         false,
         false,
         false,
         false,
         outcome::add,
         {fact::occupied}},
        {"not found, moves on, nothing at the DN",
         false,
         0,
         false,
         true,
         false,
         false,
         false,
         false,
         false,
         outcome::add,
         {fact::occupied}},
        {"not found, an entry outside the group at the DN",
         false,
         0,
         false,
         false,
         true,
         false,
         false,
         true,
         false,
         outcome::outsidegroup,
         {fact::occupied, fact::ingroup}},
        {"not found, an entry of the group at the DN: replaced",
         false,
         0,
         false,
         false,
         true,
         false,
         false,
         true,
         true,
         outcome::replace,
         {fact::occupied, fact::ingroup}},
        {"not found, moves on, an entry of the group at the DN: compared",
         false,
         0,
         false,
         true,
         false,
         false,
         false,
         true,
         true,
         outcome::comparethere,
         {fact::occupied, fact::ingroup}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<fact> asked;
        EXPECT_EQ(decide(r, asked), r.expected);
        EXPECT_EQ(asked, r.asked);
    }
}

// Facts known before they are asked for are not asked again: the decision
// depends on the facts alone.
TEST(PassOneDecision, KnownFactsAreNotAskedFor)
{
    passonefacts f;
    f.found = 1;
    f.moveentry = true;
    f.confirmed = false;
    f.namedelsewhere = false;
    f.occupied = false;
    const passonedecision d = ldifpassonedecide(f);
    EXPECT_EQ(d.needs, fact::none);
    EXPECT_EQ(d.outcome, outcome::rename);
}

}  // namespace
