// The plan of the online run without a server: which changes may be in
// flight together (the pairs table), the key of a DN, and the prepared
// change of each kind of change.
#include "ldapplan.h"

#include <ldap.h>

#include <string>
#include <vector>

#include "ldapcmp.h"
#include "ldapschema.h"
#include "testutil.h"

namespace {

// A change of one kind at a DN; a rename also names where it ends.
struct shapeof {
    std::uint32_t changetype;
    std::string dn;
    // Empty for each row that is not a rename, so those rows can leave it out.
    std::string newdn = {};
};

// Goes through ldifchangeshape instead of filling a changeshape by hand, so the tests cover both
// how a shape is derived from an entry and how writeorder compares two shapes. The entry has no
// attributes, so what a row expects rests on the kind of change and its DNs alone.
changeshape shape(const shapeof& c)
{
    deltaentry e;
    e.dn = c.dn;
    e.changetype = c.changetype;
    e.newdn = c.newdn;
    return ldifchangeshape(e);
}

// Each row asks whether the second change may be sent while the first is unanswered. In these rows
// it may not when the two share a DN, when one DN lies above the other at any depth, or when just
// one of the two is a removal, even at a sibling. A rename counts as a removal, which is why it
// can go beside an unrelated deletion, and it holds both its old and its new DN.
TEST(WriteOrder, PairsTable)
{
    const struct {
        const char* name;
        shapeof first;   // sent and unanswered
        shapeof second;  // may it go now?
        bool together;
    } cases[] = {
        {"unrelated modifications",
         {CHANGE_MODIFY, "uid=a,ou=p,dc=x"},
         {CHANGE_MODIFY, "uid=b,ou=p,dc=x"},
         true},
        {"unrelated additions",
         {CHANGE_ADD, "uid=a,ou=p,dc=x"},
         {CHANGE_ADD, "uid=b,ou=q,dc=x"},
         true},
        {"the same DN spelled another way",
         {CHANGE_MODIFY, "uid=a,ou=p,dc=x"},
         {CHANGE_MODIFY, "UID=A, OU=P,  DC=x"},
         false},
        {"blanks inside a value collapsed",
         {CHANGE_MODIFY, "cn=a  b,dc=x"},
         {CHANGE_MODIFY, "cn=a b,dc=x"},
         false},
        {"child after parent", {CHANGE_ADD, "ou=p,dc=x"}, {CHANGE_ADD, "uid=a,ou=p,dc=x"}, false},
        {"grandchild after grandparent",
         {CHANGE_ADD, "ou=p,dc=x"},
         {CHANGE_ADD, "uid=a,ou=q,ou=p,dc=x"},
         false},
        {"parent after child",
         {CHANGE_DELETE, "uid=a,ou=p,dc=x"},
         {CHANGE_DELETE, "ou=p,dc=x"},
         false},
        {"a deletion beside a modification",
         {CHANGE_DELETE, "uid=a,ou=p,dc=x"},
         {CHANGE_MODIFY, "uid=b,ou=p,dc=x"},
         false},
        {"a modification beside a deletion",
         {CHANGE_MODIFY, "uid=b,ou=p,dc=x"},
         {CHANGE_DELETE, "uid=a,ou=p,dc=x"},
         false},
        {"two deletions",
         {CHANGE_DELETE, "uid=a,ou=p,dc=x"},
         {CHANGE_DELETE, "uid=b,ou=p,dc=x"},
         true},
        {"a rename at its new DN",
         {CHANGE_RENAME, "uid=a,ou=p,dc=x", "uid=c,ou=q,dc=x"},
         {CHANGE_MODIFY, "uid=c,ou=q,dc=x"},
         false},
        {"a rename at its old DN",
         {CHANGE_RENAME, "uid=a,ou=p,dc=x", "uid=c,ou=q,dc=x"},
         {CHANGE_DELETE, "uid=a,ou=p,dc=x"},
         false},
        {"a rename beside an unrelated deletion",
         {CHANGE_RENAME, "uid=a,ou=p,dc=x", "uid=c,ou=q,dc=x"},
         {CHANGE_DELETE, "uid=b,ou=p,dc=x"},
         true},
        {"a sibling of a renamed entry's new DN",
         {CHANGE_RENAME, "uid=a,ou=p,dc=x", "uid=c,ou=q,dc=x"},
         {CHANGE_RENAME, "uid=b,ou=p,dc=x", "uid=d,ou=q,dc=x"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new order for each row, so nothing left in flight by one row can block the next.
        writeorder order;
        EXPECT_TRUE(order.empty());
        const changeshape first = shape(c.first);
        const changeshape second = shape(c.second);
        // With nothing in flight any change is clear. The caller has to enter it as a separate
        // step, since clear only answers the question.
        EXPECT_TRUE(order.clear(first));
        order.enter(first);
        EXPECT_FALSE(order.empty());
        EXPECT_EQ(order.clear(second), c.together);
        // Once the first is answered, the second always goes.
        order.leave(first);
        // The second change was asked about but not entered, so the order must be empty once the
        // first has left.
        EXPECT_TRUE(order.empty());
        EXPECT_TRUE(order.clear(second));
    }
}

// Checks that leaving takes out only the change that was answered: with a and b in flight, the
// answer to b must not free the DN of a.
TEST(WriteOrder, TwoInFlightBothCount)
{
    writeorder order;
    const changeshape a = shape({CHANGE_MODIFY, "uid=a,dc=x"});
    const changeshape again = shape({CHANGE_MODIFY, "uid=A,dc=x"});
    order.enter(a);
    order.enter(shape({CHANGE_MODIFY, "uid=b,dc=x"}));
    EXPECT_FALSE(order.clear(again));
    // This shape is built afresh from the same DN, so leave has to find the entered change by its
    // content and not by the object passed to enter.
    order.leave(shape({CHANGE_MODIFY, "uid=b,dc=x"}));
    EXPECT_FALSE(order.clear(again));
    order.leave(a);
    EXPECT_TRUE(order.clear(again));
}

// Blanks after a comma are dropped and a run of blanks inside a value becomes one, so different
// spellings of a DN meet in one key.
TEST(DnKey, Table)
{
    const struct {
        std::string dn;
        std::string key;
    } cases[] = {
        {"uid=a,dc=x", "uid=a,dc=x"},
        {"cn=a  b,dc=x", "cn=a b,dc=x"},
        // Not a DN: kept as it is, blanks collapsed all the same.
        {"not a dn  at all", "not a dn at all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dn);
        EXPECT_EQ(loosednkey(c.dn), c.key);
    }
    EXPECT_EQ(loosednkey("uid=a, dc=x"), loosednkey("uid=a,dc=x"));
    // Keys are compared through foldequal, which ignores case. Comparing them with plain string
    // equality could miss that two changes touch the same entry.
    const foldequal same;
    EXPECT_TRUE(same(loosednkey("UID=A,DC=X"), loosednkey("uid=a,dc=x")));
    EXPECT_FALSE(same(loosednkey("uid=a,dc=x"), loosednkey("uid=b,dc=x")));
}

class Plan : public testutil::profiletest {
protected:
    schemalist noschema;  // the cache is off: noequality answers
    void SetUp() override
    {
        noschema.enabled = false;
        // Listing audio here makes the profile say that it has no equality rule. With the schema
        // cache off, that list decides whether a deletion names its values.
        load({{"noequality", "audio"}});
    }
};

// The seven entries are numbered from 0 in the order they were first added: n, m, one, d, r, z, e.
// Entry 5 (z) is not sent, so the plan has six changes and the last one carries index 6 at
// position 5.
TEST_F(Plan, EveryChangeSentPreparedInListOrder)
{
    changelist changes;
    ldifdeltaadd(changes, {"dn", "uid=n,dc=x", CHANGE_ADD}, {"cn", "n", VAL_TEXT, MOD_ADD});
    // This and the next two calls give the same DN and kind of change, so they gather in one entry
    // with three attributes, which the plan sends as one combined step.
    ldifdeltaadd(changes, {"dn", "uid=m,dc=x", CHANGE_MODIFY},
                 {"mail", "m@x", VAL_TEXT, MOD_REPLACE});
    ldifdeltaadd(changes, {"dn", "uid=m,dc=x", CHANGE_MODIFY},
                 {"description", "old", VAL_DIRECTORY, MOD_DELETE});
    ldifdeltaadd(changes, {"dn", "uid=m,dc=x", CHANGE_MODIFY},
                 {"audio", "\x01", VAL_DIRECTORY, MOD_DELETE});
    ldifdeltaadd(changes, {"dn", "uid=one,dc=x", CHANGE_MODIFY}, {"sn", "o", VAL_TEXT, MOD_ADD});
    ldifdeltaadd(changes, {"dn", "uid=d,dc=x", CHANGE_DELETE});
    // The new RDN and new DN are set on the returned entry. The new DN becomes the second key of
    // the shape.
    deltaentry& r = ldifdeltaadd(changes, {"dn", "uid=r,dc=x", CHANGE_RENAME});
    r.newrdn = "uid=s";
    r.newdn = "uid=s,dc=x";
    // A record that goes nowhere.
    ldifdeltaadd(changes, {"dn", "uid=z,dc=x", CHANGE_RENAME + 1});
    // A modification without attributes still gets its place in the plan, with nothing as its
    // step.
    ldifdeltaadd(changes, {"dn", "uid=e,dc=x", CHANGE_MODIFY});

    const std::vector<preparedchange> plan = ldifplanchanges(changes, noschema, rules());
    // An assertion that stops the test, because the loop and the checks below index the plan and
    // the six expected rows by position.
    ASSERT_EQ(plan.size(), 6u);
    const struct {
        // The position in changes.entries, not in the plan; the two part ways after a skipped
        // entry.
        std::size_t index;
        step first;
        // Filled for modifications only: the addition of n has a cn, yet its count here is 0.
        std::size_t attrs;
        bool removal;
        std::size_t keys;
    } expected[] = {
        {0, step::add, 0, false, 1},    {1, step::combined, 3, false, 1},
        {2, step::single, 1, false, 1}, {3, step::remove, 0, true, 1},
        {4, step::rename, 0, true, 2},  {6, step::nothing, 0, false, 1},
    };
    for (std::size_t i = 0; i < plan.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plan[i].index, expected[i].index);
        EXPECT_EQ(plan[i].first, expected[i].first);
        EXPECT_EQ(plan[i].attrs.size(), expected[i].attrs);
        EXPECT_EQ(plan[i].shape.removal, expected[i].removal);
        EXPECT_EQ(plan[i].shape.keys.size(), expected[i].keys);
    }
    EXPECT_FALSE(ldifchangesent(changes.entries[5]));
    EXPECT_EQ(plan[4].shape.keys.back(), loosednkey("uid=s,dc=x"));

    // The modification: operations in order; a deleted attribute with an
    // equality rule names its values, one without (audio) names none.
    const std::vector<attrchange>& mods = plan[1].attrs;
    EXPECT_EQ(*mods[0].attr, "mail");
    EXPECT_EQ(mods[0].op, LDAP_MOD_REPLACE);
    EXPECT_STREQ(mods[0].opname, "replace");
    // Stops the test on null, since the next line dereferences the pointer.
    ASSERT_NE(mods[0].values, nullptr);
    EXPECT_EQ(mods[0].values->size(), 1u);
    EXPECT_EQ(*mods[1].attr, "description");
    EXPECT_EQ(mods[1].op, LDAP_MOD_DELETE);
    EXPECT_NE(mods[1].values, nullptr);
    EXPECT_EQ(*mods[2].attr, "audio");
    EXPECT_EQ(mods[2].op, LDAP_MOD_DELETE);
    // In an LDAP modify request, a delete without values removes the whole attribute. Naming
    // values would need an equality rule to match them against the stored ones.
    EXPECT_EQ(mods[2].values, nullptr);
    EXPECT_EQ(plan[2].attrs[0].op, LDAP_MOD_ADD);
    EXPECT_TRUE(ldifdeletenamesvalues(noschema, rules(), "description"));
    EXPECT_FALSE(ldifdeletenamesvalues(noschema, rules(), "audio"));
}

// With the schema cache on, an attribute the schema lacks ends the run
// while the plan is made, before anything could be sent.
TEST_F(Plan, UnknownDeletedAttributeEndsTheRunBeforeAnythingIsSent)
{
    schemalist schema;
    // The cache is on but nothing was put into it, so looking up the attribute fails.
    schema.enabled = true;
    changelist changes;
    ldifdeltaadd(changes, {"dn", "uid=m,dc=x", CHANGE_MODIFY},
                 {"nosuchattr", "v", VAL_DIRECTORY, MOD_DELETE});
    // The error has to come from making the plan. Were it raised later, while changes were being
    // sent, earlier ones could already have been applied.
    EXPECT_THROW(ldifplanchanges(changes, schema, rules()), fatalerror);
    EXPECT_EQ(log().front(), "attribute: [nosuchattr] does not exist in ldap schema");
}

}  // namespace
