// The change of a multi-valued attribute by value, without a server: which
// values go and come under the attribute's keys, and when the replace of
// the whole list is kept instead.
#include "ldapvaluediff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using list = std::vector<std::string_view>;

// n member DNs uid=u<first>..., as the directory or the LDIF writes them.
std::vector<std::string> members(int first, int n, const char* base = ",ou=people,dc=x")
{
    std::vector<std::string> out;
    for (int i = first; i < first + n; ++i) out.push_back("uid=u" + std::to_string(i) + base);
    return out;
}

list views(const std::vector<std::string>& values)
{
    return list(values.begin(), values.end());
}

TEST(ValueDiff, DecisionTable)
{
    const std::vector<std::string> hundred = members(0, 100);
    // One out (u0), one in (u100).
    std::vector<std::string> swapped(hundred.begin() + 1, hundred.end());
    swapped.push_back("uid=u100,ou=people,dc=x");
    // The same list in capitals: equal as DNs.
    const std::vector<std::string> shouted = members(0, 100, ",OU=People,DC=X");
    std::vector<std::string> shoutedswap(shouted.begin() + 1, shouted.end());
    shoutedswap.push_back("UID=U100,OU=PEOPLE,DC=X");
    // Most of the list changed: u50..u149 against u0..u99.
    const std::vector<std::string> shifted = members(50, 100);

    // u1..u99; and u1..u99 without u100.
    const list all = views(hundred);
    const list droppedview(all.begin() + 1, all.end());
    const list swappedview = views(swapped);
    const list grown(swappedview.begin(), swappedview.end() - 1);

    const valuefacts multi;
    valuefacts single;
    single.singlevalue = true;
    valuefacts noequality;
    noequality.equality = false;
    valuefacts password;
    password.password = true;
    valuefacts classes;
    classes.objectclass = true;

    const struct {
        const char* name;
        list ldif;
        list dir;
        valuecompare kind;
        valuefacts facts;
        bool byvalue;
        list deleted;
        list added;
    } rows[] = {
        {"one out, one in",
         views(swapped),
         views(hundred),
         valuecompare::dn,
         multi,
         true,
         {"uid=u0,ou=people,dc=x"},
         {"uid=u100,ou=people,dc=x"}},
        {"values sent as each side writes them",
         views(shoutedswap),
         views(hundred),
         valuecompare::dn,
         multi,
         true,
         {"uid=u0,ou=people,dc=x"},
         {"UID=U100,OU=PEOPLE,DC=X"}},
        {"only one out",
         droppedview,
         all,
         valuecompare::dn,
         multi,
         true,
         {"uid=u0,ou=people,dc=x"},
         {}},
        {"only one in",
         views(swapped),
         grown,
         valuecompare::dn,
         multi,
         true,
         {},
         {"uid=u100,ou=people,dc=x"}},
        {"as bytes, case counts",
         {"alpha", "Bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"},
         {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"},
         valuecompare::octets,
         multi,
         true,
         {"bravo"},
         {"Bravo"}},
        {"a key twice in the LDIF is added once more",
         {"x", "y", "y", "z"},
         {"x", "y", "z"},
         valuecompare::octets,
         multi,
         true,
         {},
         {"y"}},
        {"most of the list changed: replace",
         views(shifted),
         views(hundred),
         valuecompare::dn,
         multi,
         false,
         {},
         {}},
        {"one value for one: replace",
         {"new"},
         {"old"},
         valuecompare::octets,
         multi,
         false,
         {},
         {}},
        {"single-valued: replace",
         {"a", "b", "c", "d"},
         {"a", "b", "c"},
         valuecompare::octets,
         single,
         false,
         {},
         {}},
        {"no EQUALITY rule: replace",
         views(swapped),
         views(hundred),
         valuecompare::octets,
         noequality,
         false,
         {},
         {}},
        {"password type: replace",
         {"p1", "p2", "p3", "p4"},
         {"p1", "p2", "p3"},
         valuecompare::octets,
         password,
         false,
         {},
         {}},
        {"objectClass: replace",
         {"top", "person", "extra", "more"},
         {"top", "person", "extra"},
         valuecompare::octets,
         classes,
         false,
         {},
         {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const valuediff d = ldifvaluediff("member", r.ldif, r.dir, r.kind, r.facts);
        EXPECT_EQ(d.byvalue, r.byvalue);
        EXPECT_EQ(d.deleted, r.deleted);
        EXPECT_EQ(d.added, r.added);
    }
}

// The size rule at its edge: by value while the value changes take no more
// bytes than the replace, the replace from the first byte more.
TEST(ValueDiff, ReplaceOnceTheValuesWouldBeLarger)
{
    // The LDIF keeps k of ten 10-byte values and brings 10 - k new ones: the
    // value changes grow as k shrinks, the replace stays ten values.
    int last = -1;
    for (int kept = 10; kept >= 0; --kept) {
        std::vector<std::string> dir, ldif;
        for (int i = 0; i < 10; ++i) dir.push_back("old-value" + std::to_string(i));
        for (int i = 0; i < kept; ++i) ldif.push_back(dir[static_cast<std::size_t>(i)]);
        for (int i = kept; i < 10; ++i) ldif.push_back("new-value" + std::to_string(i));
        const valuediff d =
            ldifvaluediff("description", views(ldif), views(dir), valuecompare::octets, {});
        SCOPED_TRACE(kept);
        if (kept == 10) {
            // Nothing differs: by value, with nothing to send.
            EXPECT_TRUE(d.byvalue);
            EXPECT_TRUE(d.deleted.empty() && d.added.empty());
        }
        if (d.byvalue) {
            EXPECT_EQ(d.deleted.size(), static_cast<std::size_t>(10 - kept));
            EXPECT_EQ(d.added.size(), static_cast<std::size_t>(10 - kept));
            // Once replaced, a larger change is never by value again.
            EXPECT_EQ(last, -1);
        } else if (last == -1) {
            last = kept;
        }
    }
    // 2 (10 - k) values and a second modification against 10 values: by
    // value while at most four of the ten change.
    EXPECT_EQ(last, 5);
}

}  // namespace
