// Records and helpers: entry lists, blank trimming, DN normalisation and the
// base test, the search scope keywords and the profile lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ldapconf.h"
#include "ldaplog.h"
#include "ldapmisc.h"
#include "testutil.h"

namespace {

using strmap = std::map<std::string, std::string>;
using testutil::expectmessages;

// A configuration with the given profile parameters, read in-process;
// messages go to a log file of the test's own.
class Misc : public ::testing::Test {
protected:
    testutil::tempdir dir;

    void load(const strmap& profile)
    {
        testutil::loadconfig(dir, 2, {}, profile);
    }
    std::vector<std::string> log() const { return testutil::logmessages(dir.file("log")); }
    // The result of remove() is ignored, so a log that does not exist yet is no error. Some tests
    // expect log() to be empty right after this call, so a missing file has to read as no
    // messages.
    void clearlog() const { std::remove(dir.file("log").c_str()); }
    // gsettings is global: without the reset a test's profile would leak into the tests that run
    // after it.
    void TearDown() override { gsettings = settings(); }
};

std::string values(const ldifattr& a)
{
    // The brackets show where each value starts and ends, so an empty value appears as [] and "a",
    // "b" differs from "ab". Building the string from the view keeps NUL bytes, which is why the
    // expected texts are given with a length.
    std::string s;
    for (std::string_view v : a.values) s += "[" + std::string(v) + "]";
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
    // The temporary string dies at the end of this statement, so the check of this value further
    // down holds only if the entry keeps a copy of the bytes.
    ldifentryaddval(&e, "CN", std::string("a\0b\0", 4).data(), 4, VAL_TEXT);

    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(e.dnattr, "DN");
    EXPECT_EQ(e.dn, "cn=a,o=b");
    ASSERT_EQ(e.attrs.size(), 3u);
    EXPECT_EQ(e.attrs[0].name, "mail");
    // The attribute keeps the type and spelling of its first value, although a binary and a
    // directory value were added later as "Mail" and "MAIL".
    EXPECT_EQ(e.attrs[0].valtype, VAL_TEXT);
    // Values in order, the duplicate kept, NUL bytes counted.
    EXPECT_EQ(values(e.attrs[0]), std::string("[m1][\xff\0][m1]", 12));
    EXPECT_EQ(e.attrs[1].name, "cn");
    EXPECT_EQ(values(e.attrs[1]), std::string("[x][a\0b\0]", 9));
    EXPECT_EQ(e.attrs[2].name, "photo");
    EXPECT_EQ(e.attrs[2].valtype, VAL_BINARY);
    ASSERT_EQ(e.attrs[2].values.size(), 1u);
    EXPECT_EQ(e.attrs[2].values.front().size(), 0u);
    // An empty value still has to point somewhere; a default string_view, whose pointer is null,
    // would not do.
    EXPECT_NE(e.attrs[2].values.front().data(), nullptr);
}

// The lengths 127/128, 16383/16384 and 2097151/2097152 lie on either side of 2^7, 2^14 and 2^21.
// The short last value shows that a small length is still read properly after the big ones.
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
        // A letter of its own for each value, so a value that is swapped, shifted or cut short
        // cannot look like its neighbour. The NUL in the middle catches code that measures by
        // strlen(); the value of length 1 becomes a lone NUL.
        std::string v(lengths[i], static_cast<char>('a' + i));
        if (!v.empty()) v[v.size() / 2] = '\0';
        const int which = static_cast<int>(i % 2);
        ldifentryaddval(&e, which == 0 ? "description" : "jpegPhoto", v.data(), v.size(),
                        VAL_TEXT);
        want[which].push_back(v);
        // With 10 lengths this runs once, at i == 5, after the value of 16384 bytes. The four
        // values that follow must be appended correctly to attributes already compacted.
        if (i == lengths.size() / 2) e.attrs.compact();
    }
    ASSERT_EQ(e.attrs.size(), 2u);
    for (int which = 0; which < 2; ++which) {
        std::vector<std::string> got;
        for (std::string_view v : e.attrs[which].values) got.emplace_back(v);
        EXPECT_EQ(got, want[which]) << e.attrs[which].name;
        // size() is compared apart from the loop above, since a count and a walk over the values
        // could disagree.
        EXPECT_EQ(e.attrs[which].values.size(), want[which].size());
    }
}

TEST(EntryList, EntriesKeepOrderAndStayValid)
{
    entrylist list;
    // Both references are used again after 2000 more entries are added, so the list must never
    // move its elements; a container that reallocates would leave them dangling. The two equal DNs
    // also have to stay two entries.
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

    // From here on first and second refer to nothing and must not be used. The second call shows
    // that freeing an empty list is harmless.
    ldifentryfree(list);
    EXPECT_TRUE(list.empty());
    ldifentryfree(list);
    EXPECT_TRUE(list.empty());
}

TEST(EntryList, ManyAttributesStillFindTheFirstMatch)
{
    entrylist list;
    ldifentry& e = ldifentryadd(list, "dn", "cn=a,o=b");
    // Tied to the constant so that the attribute count goes past the threshold whatever its value.
    // The renames below use position 40, so the count has to stay above 40, which means a
    // threshold of at least 14.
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
    // Position 5 gets the name after position 40 does, so "first" has to mean the lowest position
    // and not the earliest rename.
    e.attrs.rename(5, "alias");
    ldifentryaddval(&e, "ALIAS", "x", 1, VAL_TEXT);
    // No attribute has this name since the rename, so a new one is appended at position count. A
    // lookup still holding the old name would wrongly add the value to position 40.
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

TEST_F(Misc, AddValueWithoutEntryIsFatal)
{
    load({});
    // EXPECT_EXIT runs the call in a child process. Its messages reach this process only through
    // the log file, which is why the configuration is loaded first.
    EXPECT_EXIT(ldifentryaddval(nullptr, "cn", "x", 1, VAL_TEXT), ::testing::ExitedWithCode(1),
                "");
    expectmessages(log(), {"fatal error: file ldapmisc line <N>"});
}

// ---- blank trimming ----

TEST(TrimBlanks, OnlySpacesAndTabsAtTheEnds)
{
    const std::pair<std::string, std::string> cases[] = {
        {"  cn\t ", "cn"},   {" my attr ", "my attr"}, {" \t  ", ""},       {"", ""},
        {"cn\r", "cn\r"},    {"\vcn\f", "\vcn\f"},     {"a \t b", "a \t b"}, {"\n cn", "\n cn"},
    };
    for (const auto& [in, out] : cases) {
        // Works on a copy, as trimblanks() changes its argument in place. Other white space stays
        // and also shields what lies behind it: in "\n cn" the blank is not at the start, so it is
        // kept.
        std::string text = in;
        trimblanks(text);
        EXPECT_EQ(text, out) << "[" << in << "]";
    }
}

// ---- DNs ----

TEST_F(Misc, NormDnRewritesAndWarnsOnlyOnRealChanges)
{
    load({});
    EXPECT_EQ(ldifnormdn("cn=a, dc=example, dc=com"), "cn=a,dc=example,dc=com");
    expectmessages(log(),
                   {"warning: dn normalized [cn=a, dc=example, dc=com]->[cn=a,dc=example,dc=com]"});
    clearlog();
    // Letter case alone and a DN in normal form log nothing.
    EXPECT_EQ(ldifnormdn("CN=A,DC=Example,dc=com"), "CN=A,DC=Example,dc=com");
    EXPECT_EQ(ldifnormdn("cn=a\\2Cb,dc=com"), "cn=a\\2Cb,dc=com");
    EXPECT_TRUE(log().empty());
    // The warning is a level 2 message.
    gsettings.loglevel = 1;
    EXPECT_EQ(ldifnormdn("cn=a,  o=b"), "cn=a,o=b");
    // Only the message depends on the level: the DN above was still rewritten.
    EXPECT_TRUE(log().empty());
    // Escaped commas and bytes beyond ASCII come back as hex escapes.
    gsettings.loglevel = 2;
    // The same two bytes show up in two notations: \C3\A9 in hex in the DN, and [303][251] in
    // octal in the log.
    EXPECT_EQ(ldifnormdn("cn=a\\,b,o=caf\xc3\xa9"), "cn=a\\2Cb,o=caf\\C3\\A9");
    expectmessages(log(), {"warning: dn normalized [cn=a\\,b,o=caf[303][251]]->"
                           "[cn=a\\2Cb,o=caf\\C3\\A9]"});
}

TEST_F(Misc, NormDnInvalidIsFatal)
{
    load({});
    // The third DN needs its explicit length of 10. As a plain literal it would end at the NUL and
    // leave "cn=a", a valid DN that would not end the run.
    const std::string cases[] = {"foo", "cn=a,,o=b", std::string("cn=a\0b,o=c", 10)};
    for (const auto& dn : cases) {
        clearlog();
        EXPECT_EXIT(ldifnormdn(dn), ::testing::ExitedWithCode(1), "");
        // The message shows the DN only up to its first NUL, here "cn=a". Without a NUL find()
        // gives npos and substr() returns the whole DN.
        const std::string shown = dn.substr(0, dn.find('\0'));
        expectmessages(log(), {"error: invalid dn [" + shown + "]",
                               "ldap_str2dn() failed: file: ldapmisc, line: <N>",
                               "ldap_err2string(): Decoding error"});
    }
    // Parsed, but not valid UTF-8: it cannot be written back.
    clearlog();
    // Parsing succeeds here, so the log has no "invalid dn" line and the error comes from the step
    // that writes the DN back.
    EXPECT_EXIT(ldifnormdn("cn=a\xff,o=b"), ::testing::ExitedWithCode(1), "");
    expectmessages(log(), {"ldap_dn2str() failed: file: ldapmisc, line: <N>",
                           "ldap_err2string(): Encoding error"});
}

TEST_F(Misc, InBaseDnHonoursRdnBoundaries)
{
    // The reader hands over normalised DNs; the cases are normalised first.
    const struct {
        const char* base;
        const char* dn;
        // 0 if the DN is the base itself or lies below it, -1 if not.
        int result;
    } cases[] = {
        {"dc=example,dc=com", "cn=a,dc=example,dc=com", 0},
        {"dc=example,dc=com", "CN=A,DC=EXAMPLE,DC=COM", 0},
        {"dc=example,dc=com", "dc=example,dc=com", 0},
        {"dc=example,dc=com", "dc=com", -1},
        {"dc=example,dc=com", "cn=a,dc=other,dc=com", -1},
        {"dc=example,dc=com", "cn=a,xdc=example,dc=com", -1},
        {"dc=example,dc=com", "", -1},
        {"o=b", "cn=x,xo=b", -1},
        {"o=b", "cn=x+o=b", -1},
        {"o=b", "cn=x\\,o=b", -1},
        {"o=b", "cn=x\\2Co=b", -1},
        {"o=b", "cn=x\\\\,o=b", 0},
        {"o=b", "cn=a\\,b,o=b", 0},
        {"o=b", "cn=x,O=B", 0},
        {"o=a\\,b", "cn=x,o=a\\2Cb", 0},
        {"o=a\\2Cb", "cn=x,o=a\\,b", 0},
        {"o=a\\,b", "cn=x,o=b", -1},
        {"o=a\\,b", "o=a,o=b", -1},
    };
    for (const auto& c : cases) {
        load({{"basedn", c.base}});
        const std::string dn = ldifnormdn(c.dn, false);
        // A matching tail is not enough; it must begin after a comma that separates RDNs.
        // "cn=x\,o=b" is a single RDN with an escaped comma, so it is outside o=b, while in
        // "cn=x\\,o=b" the backslash is itself escaped, the comma separates, and the DN is inside.
        EXPECT_EQ(ldifinbasedn(dn), c.result) << c.base << " / " << c.dn;
        // A base such as "o=a\,b" is not in normal form and makes the call log a warning, which is
        // not the subject here.
        clearlog();
    }
}

TEST_F(Misc, InBaseDnWarnsAtEveryCallForAnUnnormalisedBase)
{
    load({{"basedn", "dc=example, dc=com"}});
    EXPECT_EQ(ldifinbasedn("cn=a,dc=example,dc=com"), 0);
    EXPECT_EQ(ldifinbasedn("cn=a,dc=other,dc=com"), -1);
    const std::string warning = "warning: dn normalized [dc=example, dc=com]->[dc=example,dc=com]";
    // Two calls, two warnings: the base is normalised anew each time, and also when the DN turns
    // out to lie outside it.
    expectmessages(log(), {warning, warning});

    // Loading accepts a malformed base; the run ends only when the base is first used.
    load({{"basedn", "foo"}});
    EXPECT_EXIT(ldifinbasedn("cn=a,dc=com"), ::testing::ExitedWithCode(1), "");
    expectmessages(log(), {"error: invalid dn [foo]",
                           "ldap_str2dn() failed: file: ldapmisc, line: <N>",
                           "ldap_err2string(): Decoding error"});
}

// ---- search scope ----

TEST_F(Misc, ScopeKeywords)
{
    const std::pair<const char*, int> cases[] = {
        {"base", 0}, {"Base", 0},     {"one", 1},        {"ONE", 1},
        {"sub", 2},  {"SUB", 2},      {"subordinate", 3}, {"children", 3},
        {"Children", 3},
    };
    for (const auto& [keyword, scope] : cases) {
        load({{"scope", keyword}});
        EXPECT_EQ(ldifscope(), scope) << keyword;
    }
    // Keywords count only as a whole: neither a longer word beginning with a valid one nor a
    // shortened one is taken. As with the base, loading lets them pass and ldifscope() ends the
    // run.
    for (const char* bad : {"subtree", "onelevel", "bas"}) {
        load({{"scope", bad}});
        EXPECT_EXIT(ldifscope(), ::testing::ExitedWithCode(1), "");
        expectmessages(log(), {std::string("config error: scope should be base, one, or sub : ") +
                               bad});
    }
}

// ---- profile lists ----

TEST_F(Misc, IgnoreAndNoEqualityListsMatchWholeTokens)
{
    // Commas, blanks and tabs all separate, alone or in a row, so the first list has the three
    // names mail, cn and description. The empty pieces in the second list do not make the empty
    // name a member.
    load({{"ignore", "mail,cn  description"}, {"noequality", "\tjpegPhoto, ,audio,"}});
    const std::pair<const char*, int> ignore[] = {
        {"mail", 1}, {"CN", 1}, {"Description", 1}, {"email", 0}, {"mai", 0}, {"", 0},
        {"cn  description", 0},
    };
    for (const auto& [name, result] : ignore) EXPECT_EQ(ldifcheckignore(name), result) << name;
    const std::pair<const char*, int> equality[] = {
        {"jpegphoto", 0}, {"JPEGPHOTO", 0}, {"audio", 0}, {"mail", 1}, {"", 1}, {"jpeg", 1},
    };
    // The results are the other way round from ldifcheckignore(): here 0 means the name is listed
    // and 1 that it is not.
    for (const auto& [name, result] : equality) EXPECT_EQ(ldifcheckequality(name), result) << name;

    // A list of nothing but separators has no members, so neither the empty name nor a comma
    // matches.
    load({{"ignore", ", ,\t,"}});
    for (const char* name : {"mail", "", ","}) EXPECT_EQ(ldifcheckignore(name), 0) << name;
    EXPECT_TRUE(log().empty());
}

TEST_F(Misc, IgnoreValMatchesWholeValues)
{
    // Blanks around a listed value do not count. Letter case is ignored for ASCII only: the bytes
    // \xe9 and \xc9 stay different, although they are the two cases of one letter in Latin-1.
    load({{"ignoreval", "TRUE, \xe9t\xe9"}});
    const struct {
        std::string value;
        int result;
    } cases[] = {
        {"true", 1},  {"TRUE", 1},        {"trueX", 0},    {"tru", 0},
        {"", 0},      {"\xe9t\xe9", 1},   {"\xc9T\xc9", 0}, {std::string("true\0", 5), 0},
        {std::string("tr\0e", 4), 0},
    };
    // The value is passed with its length, so "true" followed by a NUL is 5 bytes long and does
    // not match the 4 bytes of TRUE.
    for (const auto& c : cases)
        EXPECT_EQ(ldifcheckignoreval(c.value.data(), c.value.size()), c.result) << c.value;
}

TEST_F(Misc, AliasMapping)
{
    // Pairs are tried from left to right until one matches. Blanks around both halves of a pair
    // are dropped, but not those of the name asked for, so "mail " finds nothing. A pair splits at
    // its first equals sign ("a=b=c" maps a to "b=c"), and empty pairs are skipped.
    const struct {
        const char* mapalias;
        const char* name;
        const char* result;  // nullptr: the run ends
        const char* logged;  // nullptr: nothing logged
    } cases[] = {
        {"mail = rfc822Mailbox , surname=sn", "MAIL", "rfc822Mailbox",
         "attribute MAIL mapped to rfc822Mailbox"},
        {"mail = rfc822Mailbox , surname=sn", "surname", "sn", "attribute surname mapped to sn"},
        {"mail = rfc822Mailbox , surname=sn", "sn", "sn", nullptr},
        {"mail = rfc822Mailbox , surname=sn", "mail ", "mail ", nullptr},
        // No chains: the first matching pair decides.
        {"a=b,b=c", "a", "b", "attribute a mapped to b"},
        {"a=b,a=c", "A", "b", "attribute A mapped to b"},
        {"a=b=c", "a", "b=c", "attribute a mapped to b=c"},
        {",,a=b,,", "a", "b", "attribute a mapped to b"},
        // A malformed pair is only reported by a call that reaches it.
        {"a=b,x", "a", "b", "attribute a mapped to b"},
        {"a=b,x", "x", nullptr, nullptr},
        {"a=b,x", "b", nullptr, nullptr},
        {"a=  ,b=c", "b", nullptr, nullptr},
        {"a=  ,b=c", "a", nullptr, nullptr},
        {" =c,b=c", "b", nullptr, nullptr},
        {"b=c, =c", "b", "c", "attribute b mapped to c"},
    };
    for (const auto& c : cases) {
        // Each case relies on loading to start with an empty log: there is no clearlog() in this
        // loop, yet some cases expect no message at all.
        load({{"mapalias", c.mapalias}});
        // A bad pair ends the run only if the search gets that far. With "a=b,x", asking for a
        // stops at the first pair and returns b, while asking for b goes on to x and is fatal.
        if (c.result == nullptr) {
            EXPECT_EXIT(ldifcheckalias(c.name), ::testing::ExitedWithCode(1), "")
                << c.mapalias << " / " << c.name;
            expectmessages(log(), {"ldifcheckalias() failed: file ldapmisc line <N>"});
            // The call ended the child process, so there is no result to compare.
            continue;
        }
        EXPECT_EQ(ldifcheckalias(c.name), c.result) << c.mapalias << " / " << c.name;
        if (c.logged != nullptr)
            expectmessages(log(), {c.logged});
        else
            EXPECT_TRUE(log().empty()) << c.mapalias << " / " << c.name;
    }
}

}  // namespace
