// The order of moves without a server: each row gives the entries that
// move (where each stands, where it goes, who stands there), and the
// steps in order ("x" moves x to its target, "x>" steps x aside to its
// temporary DN, ">x" takes it from there to its target) with the moves
// left alone and why.
#include "ldapmoves.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct node {
    const char* from;
    const char* to;
    const char* occupant;  // empty: the target is free
    bool tempok = true;
};

struct row {
    const char* name;
    std::vector<node> moves;
    bool temporary;
    std::vector<std::string> steps;
    std::vector<moveblock> blocked;  // per move
};

constexpr moveblock go = moveblock::none;

TEST(MoveOrder, Table)
{
    const row rows[] = {
        {"one rename to a free DN", {{"a", "x", ""}}, true, {"a"}, {go}},
        // a moves to b's DN, b on to a free one: b first.
        {"chain from its free end", {{"a", "b", "b"}, {"b", "d", ""}}, true, {"b", "a"}, {go, go}},
        {"longer chain listed from the free end",
         {{"c", "x", ""}, {"b", "c", "c"}, {"a", "b", "b"}},
         true,
         {"c", "b", "a"},
         {go, go, go}},
        {"swap through a temporary DN",
         {{"a", "b", "b"}, {"b", "a", "a"}},
         true,
         {"a>", "b", ">a"},
         {go, go}},
        {"cycle of three",
         {{"a", "b", "b"}, {"b", "c", "c"}, {"c", "a", "a"}},
         true,
         {"a>", "c", "b", ">a"},
         {go, go, go}},
        {"the first one's temporary DN is named: the next steps aside",
         {{"a", "b", "b", false}, {"b", "a", "a"}},
         true,
         {"b>", "a", ">b"},
         {go, go}},
        {"no temporary DN at all: the cycle stays",
         {{"a", "b", "b", false}, {"b", "a", "a", false}},
         true,
         {},
         {moveblock::cycle, moveblock::cycle}},
        {"without temporary DNs a swap stays, a chain goes",
         {{"a", "b", "b"}, {"b", "a", "a"}, {"c", "d", "d"}, {"d", "e", ""}},
         false,
         {"d", "c"},
         {moveblock::cycle, moveblock::cycle, go, go}},
        {"an entry that does not move holds the target",
         {{"a", "x", "x"}},
         true,
         {},
         {moveblock::occupied}},
        {"a chain ending at an entry that stays stays whole",
         {{"a", "b", "b"}, {"b", "x", "x"}, {"c", "a", "a"}},
         true,
         {},
         {moveblock::stays, moveblock::occupied, moveblock::stays}},
        {"a move whose target holds itself stays",
         {{"a", "b", "a"}},
         true,
         {},
         {moveblock::occupied}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<movenode> nodes;
        for (const node& n : r.moves) {
            movenode& m = nodes.emplace_back();
            m.from = n.from;
            m.to = n.to;
            if (*n.occupant != '\0') m.occupant = n.occupant;
            m.tempok = n.tempok;
        }
        const moveorder order = ldifordermoves(nodes, r.temporary);
        std::vector<std::string> steps;
        for (const movestep& s : order.steps) {
            const std::string name = nodes[s.move].from;
            steps.push_back(s.stage == movestage::direct   ? name
                            : s.stage == movestage::totemp ? name + ">"
                                                           : ">" + name);
        }
        EXPECT_EQ(steps, r.steps);
        EXPECT_EQ(order.blocked, r.blocked);
        // Every move that goes takes exactly one step, or two through its
        // temporary DN; a move left alone takes none.
        for (std::size_t m = 0; m < nodes.size(); ++m) {
            std::size_t taken = 0;
            for (const movestep& s : order.steps) taken += s.move == m ? 1 : 0;
            if (order.blocked[m] != go) {
                EXPECT_EQ(taken, 0u) << nodes[m].from;
            } else {
                EXPECT_TRUE(taken == 1 || taken == 2) << nodes[m].from;
            }
        }
    }
}

// Whatever the order of the input, every move finds its target free when
// its step comes: replayed on a map of who stands where.
TEST(MoveOrder, EveryStepFindsItsTargetFree)
{
    const std::vector<std::vector<node>> cases = {
        {{"a", "b", "b"}, {"b", "c", "c"}, {"c", "d", "d"}, {"d", "a", "a"}, {"e", "f", ""}},
        {{"d", "e", ""}, {"a", "b", "b"}, {"c", "d", "d"}, {"b", "c", "c"}},
        {{"a", "b", "b"}, {"b", "a", "a"}, {"c", "d", "d"}, {"d", "c", "c"}, {"y", "z", ""}},
    };
    for (const auto& moves : cases) {
        std::vector<movenode> nodes;
        std::map<std::string, std::string> at;  // DN to the move standing there
        for (const node& n : moves) {
            movenode& m = nodes.emplace_back();
            m.from = n.from;
            m.to = n.to;
            if (*n.occupant != '\0') m.occupant = n.occupant;
            at[n.from] = n.from;
        }
        const moveorder order = ldifordermoves(nodes, true);
        for (const movestep& s : order.steps) {
            const movenode& m = nodes[s.move];
            const std::string temp = m.from + "~";
            const std::string leaves = s.stage == movestage::fromtemp ? temp : m.from;
            const std::string goes = s.stage == movestage::totemp ? temp : m.to;
            ASSERT_EQ(at.count(goes), 0u) << m.from << " to " << goes;
            ASSERT_EQ(at[leaves], m.from);
            at.erase(leaves);
            at[goes] = m.from;
        }
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (order.blocked[i] == go) {
                EXPECT_EQ(at[nodes[i].to], nodes[i].from);
            }
    }
}

}  // namespace
