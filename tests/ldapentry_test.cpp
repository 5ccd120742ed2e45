// Entry storage: attributes merged by name, values of every length, order
// and lookups, and the fatal value without an entry.
#include "ldapentry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ldaplog.h"
#include "testutil.h"

namespace {

using strmap = std::map<std::string, std::string>;
using testutil::expectmessages;

// A configuration with the given profile parameters, read in-process;
// messages go to a log file of the test's own.
class Entries : public testutil::profiletest {};

std::string values(const ldifattr& a)
{
    std::string s;
    for (std::string_view v : a.values) s += "[" + std::string(v) + "]";
    return s;
}

std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// ---- entry lists ----

TEST(EntryList, AttributesMergeIgnoringCaseAndKeepTheirFirstValue)
{
    entrylist list;
    ldifentry& e = ldifentryadd(list, "DN", "cn=a,o=b");
    ldifentryaddval(&e, "mail", "m1", 2, VAL_TEXT);
    ldifentryaddval(&e, "cn", "x", 1, VAL_TEXT);
    ldifentryaddval(&e, "Mail", "\xff\x00", 2, VAL_BINARY);
    ldifentryaddval(&e, "MAIL", "m1", 2, VAL_DIRECTORY);
    ldifentryaddval(&e, "photo", "", 0, VAL_BINARY);
    ldifentryaddval(&e, "CN", std::string("a\0b\0", 4).data(), 4, VAL_TEXT);

    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(e.dnattr, "DN");
    EXPECT_EQ(e.dn, "cn=a,o=b");
    ASSERT_EQ(e.attrs.size(), 3u);
    EXPECT_EQ(e.attrs[0].name, "mail");
    EXPECT_EQ(e.attrs[0].valtype, VAL_TEXT);
    // Values in order, the duplicate kept, NUL bytes counted.
    EXPECT_EQ(values(e.attrs[0]), std::string("[m1][\xff\0][m1]", 12));
    EXPECT_EQ(e.attrs[1].name, "cn");
    EXPECT_EQ(values(e.attrs[1]), std::string("[x][a\0b\0]", 9));
    EXPECT_EQ(e.attrs[2].name, "photo");
    EXPECT_EQ(e.attrs[2].valtype, VAL_BINARY);
    ASSERT_EQ(e.attrs[2].values.size(), 1u);
    EXPECT_EQ(e.attrs[2].values.front().size(), 0u);
    EXPECT_NE(e.attrs[2].values.front().data(), nullptr);
}

TEST(EntryList, ValuesOfEveryLengthSurviveInterleavingAndCompaction)
{
    // Lengths around the steps of the length encoding, values of two
    // attributes taking turns, the entry compacted halfway.
    const std::vector<std::size_t> lengths = {0,     1,     127,     128,     16383,
                                              16384, 70000, 2097151, 2097152, 5};
    entrylist list;
    ldifentry& e = ldifentryadd(list, "dn", "cn=a,o=b");
    std::vector<std::string> want[2];
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        std::string v(lengths[i], static_cast<char>('a' + i));
        if (!v.empty()) v[v.size() / 2] = '\0';
        const int which = static_cast<int>(i % 2);
        ldifentryaddval(&e, which == 0 ? "description" : "jpegPhoto", v.data(), v.size(), VAL_TEXT);
        want[which].push_back(v);
        if (i == lengths.size() / 2) e.attrs.compact();
    }
    ASSERT_EQ(e.attrs.size(), 2u);
    for (int which = 0; which < 2; ++which) {
        std::vector<std::string> got;
        for (std::string_view v : e.attrs[which].values) got.emplace_back(v);
        EXPECT_EQ(got, want[which]) << e.attrs[which].name;
        EXPECT_EQ(e.attrs[which].values.size(), want[which].size());
    }
}

TEST(EntryList, EntriesKeepOrderAndStayValid)
{
    entrylist list;
    ldifentry& first = ldifentryadd(list, "dn", "cn=same,o=b");
    ldifentry& second = ldifentryadd(list, "dn", "cn=same,o=b");
    for (int i = 0; i < 2000; ++i) ldifentryadd(list, "dn", "cn=" + std::to_string(i) + ",o=b");
    // Entries made earlier may still be given values.
    ldifentryaddval(&first, "cn", "one", 3, VAL_TEXT);
    ldifentryaddval(&second, "cn", "two", 3, VAL_TEXT);
    ASSERT_EQ(list.size(), 2002u);
    EXPECT_EQ(&list[0], &first);
    EXPECT_EQ(values(list[0].attrs.at(0)), "[one]");
    EXPECT_EQ(values(list[1].attrs.at(0)), "[two]");
    EXPECT_EQ(list[2001].dn, "cn=1999,o=b");

    ldifentryfree(list);
    EXPECT_TRUE(list.empty());
    ldifentryfree(list);
    EXPECT_TRUE(list.empty());
}

TEST(EntryList, ManyAttributesStillFindTheFirstMatch)
{
    entrylist list;
    ldifentry& e = ldifentryadd(list, "dn", "cn=a,o=b");
    const int count = 3 * static_cast<int>(nameindex::threshold);
    for (int i = 0; i < count; ++i) {
        const std::string name = "attr" + std::to_string(i);
        ldifentryaddval(&e, name, "v", 1, VAL_TEXT);
    }
    // Later values find their attribute whatever the order and letter case.
    for (int i = count - 1; i >= 0; --i) {
        const std::string name = "ATTR" + std::to_string(i);
        ldifentryaddval(&e, name, "w", 1, VAL_BINARY);
    }
    ASSERT_EQ(e.attrs.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(e.attrs[i].name, "attr" + std::to_string(i));
        EXPECT_EQ(e.attrs[i].valtype, VAL_TEXT);
        EXPECT_EQ(values(e.attrs[i]), "[v][w]");
    }
    // Names replaced in place may make two attributes equal: the first wins.
    e.attrs.rename(40, "Alias");
    e.attrs.rename(5, "alias");
    ldifentryaddval(&e, "ALIAS", "x", 1, VAL_TEXT);
    ldifentryaddval(&e, "attr40", "y", 1, VAL_TEXT);
    EXPECT_EQ(values(e.attrs[5]), "[v][w][x]");
    EXPECT_EQ(values(e.attrs[40]), "[v][w]");
    EXPECT_EQ(e.attrs.size(), static_cast<std::size_t>(count + 1));
    EXPECT_EQ(values(e.attrs.back()), "[y]");
    EXPECT_EQ(e.attrs.find("attr40"), static_cast<std::ptrdiff_t>(count));
    ASSERT_TRUE(e.find("attr40"));
    EXPECT_EQ(values(*e.find("attr40")), "[y]");
    EXPECT_FALSE(e.find("nothere"));
}

TEST(EntryList, AttributesOfAnotherEntryFoundIgnoringCase)
{
    // A small list and one above the index threshold, searched with the
    // attributes of another entry spelled in other letter cases.
    for (const std::size_t extra : {std::size_t{0}, nameindex::threshold}) {
        SCOPED_TRACE(extra);
        entrylist list;
        ldifentry& a = ldifentryadd(list, "dn", "cn=a,o=b");
        for (std::size_t i = 0; i < extra; ++i)
            ldifentryaddval(&a, "filler" + std::to_string(i), "f", 1, VAL_TEXT);
        ldifentryaddval(&a, "Mail", "m", 1, VAL_TEXT);
        ldifentryaddval(&a, "cn", "c", 1, VAL_TEXT);
        ldifentry& b = ldifentryadd(list, "dn", "cn=b,o=b");
        ldifentryaddval(&b, "MAIL", "x", 1, VAL_DIRECTORY);
        ldifentryaddval(&b, "sn", "y", 1, VAL_DIRECTORY);
        ldifentryaddval(&b, "cN", "z", 1, VAL_DIRECTORY);

        EXPECT_EQ(a.attrs.find(b.attrs[0]), static_cast<std::ptrdiff_t>(extra));
        EXPECT_EQ(a.attrs.find(b.attrs[1]), -1);
        ASSERT_TRUE(a.find(b.attrs[2]));
        EXPECT_EQ(values(*a.find(b.attrs[2])), "[c]");
        EXPECT_EQ(b.attrs.find(a.attrs[extra + 1]), 2);
    }
}

TEST(EntryList, RenamedToOneNameTheFirstTakesFurtherValues)
{
    entrylist list;
    ldifentry& e = ldifentryadd(list, "dn", "cn=a,o=b");
    ldifentryaddval(&e, "cn", "1", 1, VAL_TEXT);
    ldifentryaddval(&e, "commonName", "2", 1, VAL_TEXT);
    e.attrs.rename(1, "CN");
    // The last attribute has the name too, but the first one takes it.
    ldifentryaddval(&e, "Cn", "3", 1, VAL_TEXT);
    ASSERT_EQ(e.attrs.size(), 2u);
    EXPECT_EQ(values(e.attrs[0]), "[1][3]");
    EXPECT_EQ(values(e.attrs[1]), "[2]");
}

TEST(EntryList, CopyTakesEveryValueAndAClearedListServesAgain)
{
    // A list built up, copied, cleared and built again: the copy keeps its
    // values and the lookups of the first, the reused list knows nothing of
    // them. Enough attributes that the name index is in use.
    attrlist building;
    std::vector<attrlist> copies(2);
    for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < 30; ++k) {
            const std::string name = "a" + std::to_string(round * 100 + k);
            building.add(name, name + "-1", VAL_TEXT);
            building.add(k % 2 == 0 ? name : upper(name), std::string(200, 'x'), VAL_BINARY);
        }
        ASSERT_GE(building.find("A" + std::to_string(round * 100 + 29)), 0);
        copies[round].assign(building);
        building.clear();
        EXPECT_TRUE(building.empty());
        EXPECT_LT(building.find("a" + std::to_string(round * 100)), 0);
    }
    for (int round = 0; round < 2; ++round) {
        const attrlist& c = copies[round];
        ASSERT_EQ(c.size(), 30u);
        for (int k = 0; k < 30; ++k) {
            const std::string name = "a" + std::to_string(round * 100 + k);
            ASSERT_EQ(c.find(upper(name)), k);
            EXPECT_EQ(values(c[k]), "[" + name + "-1][" + std::string(200, 'x') + "]");
        }
        EXPECT_LT(c.find("a" + std::to_string((1 - round) * 100)), 0);
    }
}

TEST(AttributeDescription, TypeIsThePartBeforeTheOptions)
{
    const struct {
        const char* description;
        const char* type;
        bool options;
    } cases[] = {
        {"cn", "cn", false},
        {"cn;lang-en", "cn", true},
        {"userCertificate;binary", "userCertificate", true},
        {"member;range=0-1499", "member", true},
        {"description;lang-de;phonetic", "description", true},
        {"2.5.4.3;x-tag", "2.5.4.3", true},
        {";lang-en", "", true},
        {"cn;", "cn", true},
        {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ldifattrtype(c.description), c.type) << c.description;
        EXPECT_EQ(ldifhasoptions(c.description), c.options) << c.description;
    }
}

TEST(EntryIndex, FindsByDnIgnoringCaseAndKeepsTheFirst)
{
    // Enough entries to regrow the table several times; every third DN
    // comes again in another case and must be refused in favour of the
    // first.
    entrylist list;
    dnindex index(list);
    std::vector<std::size_t> owner;
    for (int i = 0; i < 5000; ++i) {
        const std::string dn = "uid=u" + std::to_string(i) + ",ou=People,dc=example,dc=com";
        ldifentryadd(list, "dn", dn);
        EXPECT_FALSE(index.insert(list.size() - 1)) << dn;
        owner.push_back(list.size() - 1);
        if (i % 3 == 0) {
            ldifentryadd(list, "dn", upper(dn));
            const std::optional<std::size_t> first = index.insert(list.size() - 1);
            ASSERT_TRUE(first) << dn;
            EXPECT_EQ(*first, owner.back());
        }
    }
    EXPECT_EQ(index.size(), 5000u);
    for (int i = 0; i < 5000; ++i) {
        const std::string dn = "UID=U" + std::to_string(i) + ",OU=people,DC=example,DC=com";
        const std::optional<std::size_t> at = index.find(dn);
        ASSERT_TRUE(at) << dn;
        EXPECT_EQ(*at, owner[static_cast<std::size_t>(i)]);
    }
    for (const char* dn : {"uid=u5000,ou=people,dc=example,dc=com", "uid=u1,ou=people", ""})
        EXPECT_FALSE(index.find(dn)) << dn;
    EXPECT_FALSE(dnindex(list).find("uid=u1,ou=people,dc=example,dc=com"));
}

TEST_F(Entries, AddValueWithoutEntryIsFatal)
{
    load({});
    EXPECT_THROW(ldifentryaddval(nullptr, "cn", "x", 1, VAL_TEXT), fatalerror);
    expectmessages(log(), {"fatal error: file ldapmisc line <N>"});
}

}  // namespace

namespace {

TEST(EntryStore, ValueFitsBelowFourGibExactly)
{
    // A value with its head (4 + up to 5 bytes) must end at 2^32 - 1 at the
    // latest; offsets just below 2^32 must not wrap into a pass.
    constexpr std::size_t top = 0xffffffffu;
    const struct {
        std::size_t offset, size;
        bool fits;
    } cases[] = {
        {0, 0, true},           {0, top - 9, true},
        {0, top - 8, false},    {top - 9, 0, true},
        {top - 8, 0, false},    {top - 3, 0, false},
        {top, 0, false},        {top + 1, 0, false},
        {100, top - 109, true}, {100, top - 108, false},
        {0, top + 1, false},    {top - 20, std::size_t(-1), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ldifvaluefits(c.offset, c.size), c.fits) << c.offset << " " << c.size;
}

}  // namespace
