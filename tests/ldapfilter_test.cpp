// The search filter: escaping of values, the filter text built from an
// entry with its log lines and fatal cases, and the EQUALITY check.
#include "ldapfilter.h"

#include <regex>
#include <sstream>

#include "ldapconf.h"
#include "ldaplog.h"
#include "ldapschema.h"
#include "testutil.h"

namespace {

// Fixture for the filter tests. Each test starts from a configuration with no profile parameters
// and may load others; build() runs the filter code under the loaded rules, and log() reads back
// what that left in the log.
class LdapFilter : public ::testing::Test {
protected:
    void SetUp() override { configure({}); }
    void configure(const std::map<std::string, std::string>& profile)
    {
        // Replaces the configuration before it, so a reference obtained from rules() must not be
        // kept across a call. The tests that configure more than once also count on log() then
        // showing only the messages written since.
        loaded.emplace(testutil::loadconfig(dir, 2, {}, profile));
    }
    const profilerules& rules() const { return loaded->rules; }

    // The filter of the entry under the profile's rules: 0, or -1 (and the
    // text left alone) when the entry lacks the filter attribute.
    int build(const ldifentry& e, std::string& filter) const
    {
        auto built = ldiffilterbuild(e, rules().filter(), rules().group());
        // No filter is reported as -1 without touching the caller's string. Fatal cases don't come
        // this way: they leave as a fatalerror, which passes through build().
        if (!built) return -1;
        filter = std::move(*built);
        return 0;
    }

    std::vector<std::string> log() const
    {
        return testutil::messages(testutil::logtext(), testutil::shortline::fail);
    }

    testutil::logreset logreset;
    // Empty until SetUp runs; being an optional, it can be filled again by each configure() within
    // one test.
    std::optional<testutil::loadedconfig> loaded;

    // Makes an entry from name and value pairs. A vector rather than a map keeps the order and
    // lets a name come twice; names differing only in letter case, such as uid and UID, end up as
    // two values of one attribute.
    static ldifentry entry(const std::vector<std::pair<std::string, std::string>>& values)
    {
        ldifentry e;
        e.dnattr = "dn";
        e.dn = "uid=x,dc=example,dc=com";
        for (const auto& [name, value] : values)
            ldifentryaddval(&e, name, value.data(), value.size(), VAL_TEXT);
        return e;
    }

    testutil::tempdir dir;
};

TEST_F(LdapFilter, EscapeTable)
{
    const struct {
        const char* name;
        // A std::string with its length, so that the NUL case really holds three bytes; a plain
        // literal would end at the NUL.
        std::string in;
        std::string out;
    } cases[] = {
        {"plain copy", "jdoe", "jdoe"},
        {"printable ASCII and blank", "a b-c.d@e_f:g=h,i;j+k<l>m\"n#o",
         "a b-c.d@e_f:g=h,i;j+k<l>m\"n#o"},
        {"asterisk and parentheses", "a(b*", "a\\28b\\2A"},
        {"closing parenthesis and backslash", "x)\\y", "x\\29\\5Cy"},
        {"tab", "a\tb", "a\\09b"},
        {"NUL inside a value", std::string("a\0b", 3), "a\\00b"},
        {"line end", "a\r\n", "a\\0D\\0A"},
        {"DEL", "\x7f", "\\7F"},
        {"UTF-8 letter", "jos\xc3\xa9", "jos\\C3\\A9"},
        {"high bytes triple", "\x80\xff", "\\80\\FF"},
        {"only escaped bytes", "(*)", "\\28\\2A\\29"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ldiffilterescape(c.in.data(), c.in.size()), c.out);
    }
    // Escaping by itself logs nothing; the "hossa" line appears only when a filter is built from
    // an entry.
    EXPECT_TRUE(log().empty());
}

TEST_F(LdapFilter, EveryByteOfTheEscapeSetIsEscapedAndNoOther)
{
    int escapedcount = 0;
    // An int counter, since an unsigned char would wrap at 255 and never end the loop. The set is
    // also tested on the int, because a plain char may be negative from 0x80 on.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const std::string out = ldiffilterescape(&c, 1);
        const bool inset = b <= 0x1f || b == '(' || b == ')' || b == '*' || b == '\\' || b >= 0x7f;
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\%02X", b);
        EXPECT_EQ(out, inset ? std::string(hex) : std::string(1, c)) << "byte " << b;
        escapedcount += out.size() == 3 ? 1 : 0;
    }
    EXPECT_EQ(escapedcount, 37 + 128);
}

TEST_F(LdapFilter, EscapeOfNothingIsFatal)
{
    EXPECT_THROW(ldiffilterescape("a", 0), fatalerror);
    EXPECT_THROW(ldiffilterescape(nullptr, 1), fatalerror);
    const auto lines = log();
    ASSERT_EQ(lines.size(), 2u);
    // The source line in the message is matched as any number, so edits to the filter code don't
    // break the test.
    for (const auto& l : lines)
        EXPECT_TRUE(std::regex_match(l, std::regex(R"(fatal error: file ldapfilter line \d+)")))
            << l;
}

TEST_F(LdapFilter, BuildTable)
{
    const struct {
        const char* name;
        // Parameters left out take their defaults: without "filter" the attribute is uid, and
        // without "group" the group is objectClass=inetOrgPerson, as the UTF-8 case shows.
        std::map<std::string, std::string> profile;
        std::vector<std::pair<std::string, std::string>> values;
        std::string filter;
        std::vector<std::string> log;
    } cases[] = {
        {"plain value",
         {{"group", "objectClass=person"}},
         {{"cn", "J"}, {"uid", "jdoe"}},
         "(&(objectClass=person)(uid=jdoe))",
         {}},
        {"escaped value",
         {{"group", "objectClass=person"}},
         {{"uid", "j*doe"}},
         "(&(objectClass=person)(uid=j\\2Adoe))",
         {"hossa [j\\2Adoe]"}},
        {"name as the profile writes it",
         {{"filter", "UID"}, {"group", "ou=a"}},
         {{"uid", "x"}},
         "(&(ou=a)(UID=x))",
         {}},
        {"group inserted unchanged",
         {{"filter", "mail"}, {"group", "|(a=*)(b=(c"}},
         {{"Mail", "m@x"}},
         "(&(|(a=*)(b=(c)(mail=m@x))",
         {}},
        {"UTF-8 value",
         {},
         {{"uid", "jos\xc3\xa9"}},
         "(&(objectClass=inetOrgPerson)(uid=jos\\C3\\A9))",
         {"hossa [jos\\C3\\A9]"}},
        // A password is sent as it is, but never logged.
        {"secret value",
         {{"filter", "userPassword"}},
         {{"userPassword", "s3(cret"}},
         "(&(objectClass=inetOrgPerson)(userPassword=s3\\28cret))",
         {"hossa [********]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before build(), which reads the filter attribute and group from the rules
        // loaded here.
        configure(c.profile);
        std::string filter;
        EXPECT_EQ(build(entry(c.values), filter), 0);
        EXPECT_EQ(filter, c.filter);
        EXPECT_EQ(log(), c.log);
    }
}

// Several values in one filter: the group in either form, each value once
// and escaped.
TEST_F(LdapFilter, AnyOfTable)
{
    const struct {
        const char* name;
        std::string group;
        // Views with explicit lengths, so a value may contain a NUL: the three bytes b, NUL, c
        // come out as b\00c.
        std::vector<std::string_view> values;
        std::string filter;
    } cases[] = {
        {"bare group",
         "objectClass=person",
         {"a", "b"},
         "(&(objectClass=person)(|(uid=a)(uid=b)))"},
        {"parenthesised group",
         "(objectClass=person)",
         {"a", "b"},
         "(&(objectClass=person)(|(uid=a)(uid=b)))"},
        {"composite group", "(|(a=1)(b=2))", {"x"}, "(&(|(a=1)(b=2))(|(uid=x)))"},
        {"bare composite group", "|(a=1)(b=2)", {"x"}, "(&(|(a=1)(b=2))(|(uid=x)))"},
        {"a value given twice goes once", "o=x", {"a", "b", "a"}, "(&(o=x)(|(uid=a)(uid=b)))"},
        {"escaped values",
         "o=x",
         {"a*", std::string_view("b\0c", 3)},
         "(&(o=x)(|(uid=a\\2A)(uid=b\\00c)))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ldiffilteranyof("uid", c.group, c.values), c.filter);
    }
    // The one-value filter takes the group the same way.
    EXPECT_EQ(ldiffilterfor("uid", "(objectClass=person)", "a"), "(&(objectClass=person)(uid=a))");
    // Both forms give the same text: a bare group gets its parentheses, and one that has them
    // already is not wrapped a second time.
    EXPECT_EQ(ldiffilterfor("uid", "objectClass=person", "a"), "(&(objectClass=person)(uid=a))");
}

TEST_F(LdapFilter, HossaIsADetailOfLevel2)
{
    // An escaped value is ordinary: it must not reach a cron mail at level 0.
    for (unsigned level : {0u, 1u, 2u}) {
        // Only the logging is set anew; the rules loaded by SetUp stay in force, so the same
        // filter is built at each level and just the message may differ.
        testutil::logto(dir, level);
        std::string filter;
        ASSERT_EQ(build(entry({{"uid", "a(b)"}}), filter), 0);
        EXPECT_EQ(log(), level < 2 ? std::vector<std::string>{}
                                   : std::vector<std::string>{"hossa [a\\28b\\29]"})
            << "level " << level;
    }
}

TEST_F(LdapFilter, EntryWithoutTheFilterAttributeGivesMinusOne)
{
    std::string filter = "untouched";
    // uidNumber begins with the wanted name uid, so this also shows that the whole attribute name
    // has to match, not a prefix.
    EXPECT_EQ(build(entry({{"cn", "x"}, {"uidNumber", "1"}}), filter), -1);
    EXPECT_EQ(filter, "untouched");
    EXPECT_TRUE(log().empty());
}

TEST_F(LdapFilter, FatalValuesOfTheFilterAttribute)
{
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> values;
        // The patterns show the order of the steps. With a* and b the first value is escaped and
        // logged before the second is noticed; with an empty first value the escaping of zero
        // bytes is fatal before the values are counted. Equal values still count as two.
        std::vector<std::string> log;  // patterns
    } cases[] = {
        {"two values",
         {{"uid", "a"}, {"uid", "b"}},
         {R"(error: filter attribute \[uid\] not single valued)"}},
        {"two equal values",
         {{"uid", "a"}, {"UID", "a"}},
         {R"(error: filter attribute \[uid\] not single valued)"}},
        {"hossa comes first",
         {{"uid", "a*"}, {"uid", "b"}},
         {R"(hossa \[a\\2A\])", R"(error: filter attribute \[uid\] not single valued)"}},
        {"empty first value",
         {{"uid", ""}, {"uid", "b"}},
         {R"(fatal error: file ldapfilter line \d+)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure({});
        const ldifentry e = entry(c.values);
        std::string filter;
        EXPECT_THROW(build(e, filter), fatalerror);
        const auto lines = log();
        // Stops the test on a different number of lines, as the loop below indexes both lists with
        // one counter.
        ASSERT_EQ(lines.size(), c.log.size());
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.log[i]))) << lines[i];
    }
}

TEST_F(LdapFilter, CheckRefusesAnAttributeWithoutEquality)
{
    schemalist none;  // the cache is off: the answer comes from noequality
    none.enabled = false;
    configure({{"filter", "uid"}, {"noequality", "audio"}});
    ldiffiltercheck(none, rules());
    EXPECT_TRUE(log().empty());

    // The attribute is second in the list, after a blank and in capitals, yet it must be found;
    // the message spells it as the filter parameter does.
    configure({{"filter", "audio"}, {"noequality", "jpegPhoto, AUDIO"}});
    EXPECT_THROW(ldiffiltercheck(none, rules()), fatalerror);
    EXPECT_EQ(log(), (std::vector<std::string>{"error: filter attribute [audio] cannot be used, "
                                               "because",
                                               "error: the ldap schema does not define EQUALITY "
                                               "method"}));
}

TEST_F(LdapFilter, CheckWithTheCacheOn)
{
    schemalist s;
    ldifschemaparse(s, "( 2.5.4.41 NAME 'name' EQUALITY caseIgnoreMatch )");
    ldifschemaparse(s, "( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name )");
    ldifschemaparse(s, "( 0.9.2342.19200300.100.1.55 NAME 'audio' )");
    // Needed after the last definition is parsed: cn has no EQUALITY of its own and takes
    // caseIgnoreMatch from its superior, name. The filter then asks for it by the alias
    // commonName.
    ldifschemaresolve(s);
    configure({{"filter", "commonName"}});
    ldiffiltercheck(s, rules());  // an inherited EQUALITY is enough
    EXPECT_TRUE(log().empty());
    // The noequality list does not name audio, but the check still refuses it: with the cache on,
    // the parsed definition without EQUALITY decides.
    configure({{"filter", "audio"}, {"noequality", "nothing"}});
    EXPECT_THROW(ldiffiltercheck(s, rules()), fatalerror);
    EXPECT_EQ(log().size(), 2u);
    configure({{"filter", "unknown"}});
    EXPECT_THROW(ldiffiltercheck(s, rules()), fatalerror);
    const auto lines = log();
    ASSERT_EQ(lines.size(), 2u);
    // An attribute absent from the schema is refused too, with a first line of its own that tells
    // it apart from one lacking EQUALITY.
    EXPECT_EQ(lines[0], "attribute: [unknown] does not exist in ldap schema");
}

}  // namespace
