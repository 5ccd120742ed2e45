// Profile rules: the search scope keywords, the lists of names and values,
// and the alias map.
#include "ldapprofile.h"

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
class Profile : public testutil::profiletest {};

// ---- search scope ----

TEST_F(Profile, ScopeKeywords)
{
    // The numbers are those of the LDAP protocol and libldap for base, one level, subtree and
    // subordinate. Case is ignored, and two keywords share scope 3.
    const std::pair<const char*, int> cases[] = {
        {"base", 0}, {"Base", 0},        {"one", 1},      {"ONE", 1},      {"sub", 2},
        {"SUB", 2},  {"subordinate", 3}, {"children", 3}, {"Children", 3},
    };
    for (const auto& [keyword, scope] : cases) {
        load({{"scope", keyword}});
        EXPECT_EQ(rules().scope(), scope) << keyword;
    }
    // Whole keywords only: "bas" is too short, and "subtree" is refused although it begins with
    // the valid "sub".
    for (const char* bad : {"subtree", "onelevel", "bas"}) {
        load({{"scope", bad}});
        // The keyword is judged when the scope is asked for, so loading a profile with a bad one
        // does not fail by itself.
        EXPECT_THROW(rules().scope(), fatalerror);
        expectmessages(log(),
                       {std::string("config error: scope should be base, one, or sub : ") + bad});
    }
}

// ---- profile lists ----

TEST_F(Profile, IgnoreAndNoEqualityListsMatchWholeTokens)
{
    // Commas, blanks and tabs all separate tokens, and empty tokens between them are dropped: the
    // second list holds just jpegPhoto and audio.
    load({{"ignore", "mail,cn  description"}, {"noequality", "\tjpegPhoto, ,audio,"}});
    const std::pair<const char*, bool> ignore[] = {
        {"mail", true}, {"CN", true}, {"Description", true},      {"email", false},
        {"mai", false}, {"", false},  {"cn  description", false},
    };
    for (const auto& [name, result] : ignore) EXPECT_EQ(rules().ignored(name), result) << name;
    // The answer is the reverse of membership: a listed name has no equality rule, and any name
    // not listed, even the empty one, is taken to have one.
    const std::pair<const char*, bool> equality[] = {
        {"jpegphoto", false}, {"JPEGPHOTO", false}, {"audio", false},
        {"mail", true},       {"", true},           {"jpeg", true},
    };
    for (const auto& [name, result] : equality)
        EXPECT_EQ(rules().hasequality(name), result) << name;

    // A list made of separators alone holds no tokens, so neither an empty name nor a lone comma
    // matches it.
    load({{"ignore", ", ,\t,"}});
    for (const char* name : {"mail", "", ","}) EXPECT_FALSE(rules().ignored(name)) << name;
    EXPECT_TRUE(log().empty());
}

// Values are compared over their full length, ignoring case for ASCII letters only: byte 0xE9
// matches itself but not 0xC9, its capital in Latin-1.
TEST_F(Profile, IgnoreValMatchesWholeValues)
{
    load({{"ignoreval", "TRUE, \xe9t\xe9"}});
    const struct {
        // A std::string and not a C string, because two rows hold a NUL byte. "true" plus a NUL is
        // five bytes and must not match the four-byte token, as it would if comparison stopped at
        // the NUL.
        std::string value;
        bool ignored;
    } cases[] = {
        {"true", true},
        {"TRUE", true},
        {"trueX", false},
        {"tru", false},
        {"", false},
        {"\xe9t\xe9", true},
        {"\xc9T\xc9", false},
        {std::string("true\0", 5), false},
        {std::string("tr\0e", 4), false},
    };
    for (const auto& c : cases) EXPECT_EQ(rules().ignoredval(c.value), c.ignored) << c.value;

    // Tokens of 63, 64 and more bytes, and values of those lengths that differ.
    const std::string t63(63, 'a'), t64(64, 'b'), t90(90, 'c');
    load({{"ignoreval", t63 + "," + t64 + "," + t90}});
    for (const std::string& t : {t63, t64, t90}) {
        EXPECT_TRUE(rules().ignoredval(t)) << t.size();
        // Turns the token's repeated letter into its capital, for example 'b' - 'a' + 'A' gives
        // 'B'.
        const std::string upper(t.size(), static_cast<char>(t[0] - 'a' + 'A'));
        EXPECT_TRUE(rules().ignoredval(upper)) << t.size();
        EXPECT_FALSE(rules().ignoredval(std::string(t.size(), 'x'))) << t.size();
    }
    // One byte longer than the tokens of 64 and 90 bytes, so a comparison that cut the value to
    // the token's length would wrongly match.
    EXPECT_FALSE(rules().ignoredval(std::string(65, 'b')));
    EXPECT_FALSE(rules().ignoredval(std::string(91, 'c')));
}

// Pairs are read from left to right and split at their first equals sign, so "a=b=c" maps a to
// "b=c". Reading stops at the first match, and a name that no pair matches comes back unchanged
// and unlogged. A pair with an empty side or no equals sign ends the run once it is reached: with
// "a=b,x", a is mapped, but b passes the first pair and fails on x. Blanks are trimmed in the list
// but not in the name asked for.
TEST_F(Profile, AliasMapping)
{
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
        // Loaded anew for each row, because the rows differ in their map and each expects only its
        // own messages in the log.
        load({{"mapalias", c.mapalias}});
        if (c.result == nullptr) {
            EXPECT_THROW(rules().alias(c.name), fatalerror) << c.mapalias << " / " << c.name;
            expectmessages(log(), {"ldifcheckalias() failed: file ldapmisc line <N>"});
            // The call threw, so there is no result to compare.
            continue;
        }
        EXPECT_EQ(rules().alias(c.name), c.result) << c.mapalias << " / " << c.name;
        if (c.logged != nullptr)
            expectmessages(log(), {c.logged});
        else
            EXPECT_TRUE(log().empty()) << c.mapalias << " / " << c.name;
    }
}

// The four lists may be left out of a profile: each then holds nothing,
// as an empty list would, and nothing is logged.
TEST_F(Profile, ListsLeftOutHoldNothing)
{
    load({{"ignore", ""}, {"ignoreval", ""}, {"noequality", ""}, {"mapalias", ""}});
    for (const char* name : {"mail", "cn", "nonexistingattr", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(rules().ignored(name));
        EXPECT_FALSE(rules().ignoredval(name));
        // Nothing is listed as lacking an equality rule, so each name has one.
        EXPECT_TRUE(rules().hasequality(name));
        EXPECT_EQ(rules().alias(name), name);
    }
    EXPECT_TRUE(log().empty());
    // Set, they work as before.
    load({{"ignore", "mail"}, {"mapalias", "surname=sn"}});
    EXPECT_TRUE(rules().ignored("MAIL"));
    EXPECT_EQ(rules().alias("surname"), "sn");
}

// deleteattribute keeps the password types unless its list names them.
TEST_F(Profile, DeleteAttributeKeepsPasswordTypesUnlessNamed)
{
    // A lowercase "yes" allows deleting any type that is not a password; "Yes" does not count. A
    // password type has to be named itself: "yes userPassword" still keeps authPassword. A name
    // without "yes" allows that type alone, so "userPassword" keeps description.
    const struct {
        const char* value;
        const char* name;
        // Whether the type holds a password is told by the caller, as for "userPassword;x-a",
        // which "yes" alone does not release.
        bool password;
        bool deleted;
    } cases[] = {
        {"yes", "description", false, true},
        {"yes", "userPassword", true, false},
        {"yes", "userPassword;x-a", true, false},
        {"yes, userPassword", "userPassword", true, true},
        {"yes userPassword", "authPassword", true, false},
        {"yes userPassword", "description", false, true},
        {"userPassword", "userPassword", true, true},
        {"userPassword", "description", false, false},
        {"no", "userPassword", true, false},
        {"Yes", "description", false, false},
        {"Yes, mail", "description", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " / " + c.name);
        load({{"deleteattribute", c.value}});
        EXPECT_EQ(rules().maydeleteattr(c.name, c.password), c.deleted);
    }
}

}  // namespace

// The filter is left alone only if its first parenthesis is closed by its last character.
// "(a=1)(b=2)" begins and ends with parentheses, but the first one closes after "a=1", so the
// whole is wrapped. Only parentheses are weighed, not the content: "()" stays as it is, and
// unbalanced input stays unbalanced after wrapping. In "(cn=x\29)" the escaped parenthesis is
// written as hex digits and does not count.
TEST(GroupFilter, WrappedOnlyWhenNotOneParenthesisedFilter)
{
    const std::pair<const char*, const char*> cases[] = {
        {"objectClass=person", "(objectClass=person)"},
        {"(objectClass=person)", "(objectClass=person)"},
        {"(|(a=1)(b=2))", "(|(a=1)(b=2))"},
        {"|(a=1)(b=2)", "(|(a=1)(b=2))"},
        {"(a=1)(b=2)", "((a=1)(b=2))"},
        {"(a=1", "((a=1)"},
        {"a=1)", "(a=1))"},
        {"(cn=x\\29)", "(cn=x\\29)"},
        {"()", "()"},
        {"(", "(()"},
    };
    for (const auto& [group, filter] : cases) EXPECT_EQ(ldifgroupfilter(group), filter) << group;
}
