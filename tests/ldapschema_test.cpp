// The schema cache fed with hand-written attribute type descriptions: SUP
// chains, names, lenient parsing and skipped values, the questions with the
// cache on and off, the renaming of an entry list, and freeing.
#include "ldapschema.h"

#include <ldap_schema.h>

#include <functional>
#include <regex>
#include <sstream>

#include "ldapconf.h"
#include "ldaplog.h"
#include "testutil.h"

namespace {

// The fixture turns hand-written descriptions into a schemalist without any server and answers
// questions about it. SetUp loads a default configuration, and a test calls configure again when
// it needs other settings or an empty log. load parses and resolves the list, and equal and
// realattr then pass it to the code under test together with the rules of the current
// configuration. What these calls report is read back through log, so a test that compares the
// whole log sees everything since the last configure.
class LdapSchemaCache : public ::testing::Test {
protected:
    void SetUp() override { configure({}); }
    // Reads a configuration with the given overrides; the log goes to a file
    // of its own at level 2 and starts empty.
    void configure(const std::map<std::string, std::string>& global,
                   const std::map<std::string, std::string>& profile = {})
    {
        // emplace destroys the configuration held before, so a reference obtained from rules() or
        // from loaded must not be kept across a call of configure. The helpers below therefore ask
        // for rules() anew on each call.
        loaded.emplace(testutil::loadconfig(dir, 2, global, profile));
    }
    const profilerules& rules() const { return loaded->rules; }

    // 1 when the attribute compares by an EQUALITY rule, else 0.
    int equal(const schemalist& s, const std::string& name) const
    {
        return ldifschemahasequality(s, rules(), name) ? 1 : 0;
    }
    std::string realattr(const schemalist& s, const std::string& name) const
    {
        return ldifschemarealattr(s, rules(), name);
    }

    // Messages logged so far, without their time stamps.
    std::vector<std::string> log() const
    {
        // A line too short for a time stamp fails the test here instead of being dropped: these
        // logs hold nothing but the messages of the code under test.
        return testutil::messages(testutil::logtext(), testutil::shortline::fail);
    }

    testutil::logreset logreset;
    // Optional because it is filled by configure in SetUp, after the fixture's members have been
    // constructed; rules() dereferences it and so needs that call first.
    std::optional<testutil::loadedconfig> loaded;

    // Parses the descriptions in the order given and resolves once at the end, because a SUP may
    // name a type that comes later in the list. A fatalerror from resolving passes through to the
    // caller, which then gets no list.
    static schemalist load(const std::vector<std::string>& descriptions)
    {
        schemalist s;
        for (const auto& d : descriptions) ldifschemaparse(s, d.c_str());
        ldifschemaresolve(s);
        return s;
    }

    static std::string effequality(const schemalist& s, const std::string& name)
    {
        const auto* hit = s.findname(name);
        if (hit == nullptr) return "<missing>";
        const std::string* eq = s.effequality(s.records[hit->first]);
        return eq ? *eq : "<none>";
    }

    testutil::tempdir dir;
};

const std::string ls = "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15";

// The walk stops at the nearest rule. 'd' goes over c and b to a and gets caseIgnoreMatch, while
// 'f' stops at e with caseExactMatch and never gets as far as d. 'own' names a parent that does
// not exist, yet the load succeeds, since a type with its own rule needs no parent to answer.
// 'grandchild' reaches the top of its chain without a rule, which is an answer of 0 and no error.
TEST_F(LdapSchemaCache, SupChainsResolveToTheFirstTypeWithEquality)
{
    // Children are listed before their parents: resolving does not depend on
    // the order of the list.
    const schemalist s = load({
        "( 1.1.4 NAME 'd' SUP c )",
        "( 1.1.3 NAME 'c' SUP b )",
        "( 1.1.2 NAME 'b' SUP a )",
        "( 1.1.1 NAME 'a' EQUALITY caseIgnoreMatch " + ls + " )",
        "( 1.1.5 NAME 'e' SUP d EQUALITY caseExactMatch )",
        "( 1.1.6 NAME 'f' SUP e )",
        "( 1.2.1 NAME 'plain' " + ls + " )",
        "( 1.2.2 NAME 'child' SUP plain )",
        "( 1.2.3 NAME 'grandchild' SUP child )",
        "( 1.2.4 NAME 'own' SUP nowhere EQUALITY octetStringMatch )",
    });
    ASSERT_EQ(s.records.size(), 10u);
    struct {
        const char* name;
        const char* equality;
        int answer;
    } cases[] = {
        {"a", "caseIgnoreMatch", 1},    {"d", "caseIgnoreMatch", 1}, {"e", "caseExactMatch", 1},
        {"f", "caseExactMatch", 1},     {"plain", "<none>", 0},      {"grandchild", "<none>", 0},
        {"own", "octetStringMatch", 1}, {"GRANDCHILD", "<none>", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(effequality(s, c.name), c.equality);
        EXPECT_EQ(equal(s, c.name), c.answer);
    }
    // No rule is taken from a syntax here, as the list names rules itself, so resolving has
    // nothing to report.
    EXPECT_TRUE(log().empty());
}

// Resolving leaves the record as published: cn keeps an empty equality and its SUP, and the
// inherited rule shows only through effequality. Records stand in the order of the descriptions,
// which lets the test address them by index.
TEST_F(LdapSchemaCache, RecordsKeepEveryField)
{
    const schemalist s = load({"( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name SINGLE-VALUE )",
                               "( 2.5.4.41 NAME 'name' EQUALITY caseIgnoreMatch " + ls + " )"});
    ASSERT_EQ(s.records.size(), 2u);
    const schemaattr& cn = s.records[0];
    EXPECT_EQ(cn.name, "cn");
    EXPECT_EQ(cn.names, (std::vector<std::string>{"cn", "commonName"}));
    EXPECT_EQ(cn.sup, std::optional<std::string>("name"));
    EXPECT_FALSE(cn.equality.has_value());
    EXPECT_EQ(cn.singlevalue, 1);
    EXPECT_EQ(s.records[1].singlevalue, 0);
    EXPECT_EQ(effequality(s, "commonName"), "caseIgnoreMatch");
}

// Fatal resolving: the message names the SUP of the record being resolved.
struct unresolvedcase {
    const char* name;
    std::vector<std::string> descriptions;
    // The name expected in the message: the SUP of the type where resolving began, not the name at
    // which the walk failed. For c SUP b and b SUP gone, c is resolved first, so the message names
    // b.
    const char* parent;
};

// In the last case x leads into a loop of y and z that never comes back to x. A check that only
// watches for the starting type would walk that loop forever, so the walk has to notice repetition
// further up as well.
TEST_F(LdapSchemaCache, UnresolvableParentsEndTheLoad)
{
    const std::vector<unresolvedcase> cases{
        {"parent named by an OID no type has",
         {"( 1.1.1 NAME 'a' EQUALITY caseIgnoreMatch )", "( 1.1.2 NAME 'b' SUP 1.1.9 )"},
         "1.1.9"},
        {"parent named by a NAME no type has",
         {"( 1.1.1 NAME ( 'a' 'alias' ) EQUALITY caseIgnoreMatch )",
          "( 1.1.2 NAME 'b' SUP aliases )"},
         "aliases"},
        {"missing further up the chain",
         {"( 1.1.3 NAME 'c' SUP b )", "( 1.1.2 NAME 'b' SUP gone )"},
         "b"},
        {"two types in a loop", {"( 1.1.1 NAME 'a' SUP b )", "( 1.1.2 NAME 'b' SUP a )"}, "b"},
        {"a type that is its own parent", {"( 1.1.1 NAME 'a' SUP a )"}, "a"},
        {"a loop above the type",
         {"( 1.1.1 NAME 'x' SUP y )", "( 1.1.2 NAME 'y' SUP z )", "( 1.1.3 NAME 'z' SUP y )"},
         "y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts a new log for each case; the check for exactly one line below would otherwise
        // count the messages of the cases before.
        configure({});
        EXPECT_THROW(load(c.descriptions), fatalerror);
        const auto lines = log();
        ASSERT_EQ(lines.size(), 1u);
        // The source line number in the message is matched as digits only, so edits that move code
        // in ldapschema do not break the test.
        EXPECT_TRUE(std::regex_match(
            lines[0], std::regex("unkown parent in schema \\[" + std::string(c.parent) +
                                 "\\]: file: ldapschema, line: \\d+")))
            << lines[0];
    }
}

// A SUP may name its parent by OID or by any of its NAMEs.
TEST_F(LdapSchemaCache, ParentsAreFoundByOidAndEveryName)
{
    struct {
        const char* name;
        std::vector<std::string> descriptions;
        const char* equality;  // in force for 'b'
    } cases[] = {
        {"by OID",
         {"( 1.1.1 NAME 'a' EQUALITY caseIgnoreMatch )", "( 1.1.2 NAME 'b' SUP 1.1.1 )"},
         "caseIgnoreMatch"},
        {"by its second NAME",
         {"( 1.1.1 NAME ( 'a' 'alias' ) EQUALITY caseExactMatch )", "( 1.1.2 NAME 'b' SUP ALIAS )"},
         "caseExactMatch"},
        {"by OID, the parent later in the list",
         {"( 1.1.2 NAME 'b' SUP 1.1.1 )", "( 1.1.1 NAME 'a' EQUALITY octetStringMatch )"},
         "octetStringMatch"},
        {"through a chain of OID and alias",
         {"( 1.1.3 NAME 'c' EQUALITY integerMatch )", "( 1.1.4 NAME ( 'm' 'mid' ) SUP 1.1.3 )",
          "( 1.1.2 NAME 'b' SUP mid )"},
         "integerMatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure({});
        const schemalist s = load(c.descriptions);
        EXPECT_EQ(effequality(s, "b"), c.equality);
        EXPECT_TRUE(log().empty());
    }
}

// The order of the list decides, not whether a name is a type's primary one. 'shared' is only the
// second NAME of the first type but still wins over the type whose primary name it is, so the
// answer is 0 although that later type has a rule. The same holds for names that differ in case:
// 'dup' hides 'DUP', and kid inherits the rule of the former.
TEST_F(LdapSchemaCache, TwoTypesSharingANameFirstOneWins)
{
    const schemalist s = load({
        "( 1.1.1 NAME ( 'first' 'shared' ) " + ls + " )",
        "( 1.1.2 NAME 'shared' EQUALITY caseIgnoreMatch )",
        "( 1.1.3 NAME 'dup' EQUALITY caseIgnoreMatch )",
        "( 1.1.4 NAME 'DUP' )",
        "( 1.1.5 NAME 'kid' SUP dup )",
    });
    EXPECT_EQ(realattr(s, "shared"), "first");
    EXPECT_EQ(equal(s, "shared"), 0);
    EXPECT_EQ(realattr(s, "Dup"), "dup");
    EXPECT_EQ(equal(s, "DUP"), 1);
    // A SUP goes to the first type of that primary name too.
    EXPECT_EQ(equal(s, "kid"), 1);
    // Only one message, as Dup and dup differ in letter case alone and the EQUALITY question does
    // not log a mapping.
    EXPECT_EQ(log(), (std::vector<std::string>{"schema: attribute [shared] mapped to [first]"}));
}

// A description with a word in place of a numeric OID is kept, one without a NAME or one that
// cannot be parsed is skipped with a warning. A skipped value does not end the load and leaves no
// gap in records, so 'kept' has index 1 although it is the third value.
TEST_F(LdapSchemaCache, LenientParseAndSkippedValues)
{
    const std::string lenient =
        "( nsBindDN-oid NAME 'nsBindDN' DESC 'Netscape defined attribute "
        "type' SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )";
    // The strict parse alone refuses it.
    int code = 0;
    const char* errp = nullptr;
    // Proves that the sample really needs the lenient flags. If the library accepted it under
    // LDAP_SCHEMA_ALLOW_NONE, the rest of the test would show nothing about leniency.
    LDAPAttributeType* strict =
        ldap_str2attributetype(lenient.c_str(), &code, &errp, LDAP_SCHEMA_ALLOW_NONE);
    EXPECT_EQ(strict, nullptr);
    // EXPECT_EQ lets the test go on after a failure, so a result that was not expected still has
    // to be freed here.
    if (strict) ldap_attributetype_free(strict);

    const std::string noname = "( 1.1.9 DESC 'no name' " + ls + " )";
    const std::string garbage = "this is no attribute type";
    const schemalist s =
        load({lenient, noname, "( 1.1.1 NAME 'kept' EQUALITY caseIgnoreMatch )", garbage});
    ASSERT_EQ(s.records.size(), 2u);
    EXPECT_EQ(s.records[0].name, "nsBindDN");
    EXPECT_EQ(equal(s, "nsbinddn"), 0);
    EXPECT_EQ(realattr(s, "NSBINDDN"), "nsBindDN");
    EXPECT_EQ(s.records[1].name, "kept");
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "warning: schema: attribute type skipped: [" + noname + "]",
                         "warning: schema: attribute type skipped: [" + garbage + "]",
                     }));
}

// The warning must not depend on the log level, since a skipped type is later treated as one the
// schema lacks. Resolving also has to accept the empty list that is left.
TEST_F(LdapSchemaCache, SkippedValueIsLoggedAtLevelZero)
{
    testutil::logto(dir, 0);
    const schemalist s = load({"( 1.1.9 DESC 'x' )"});
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "warning: schema: attribute type skipped: [( 1.1.9 DESC 'x' )]"}));
}

TEST_F(LdapSchemaCache, CanonicalNamesLogOnlyForOtherNames)
{
    // The record for 'name' is needed although the test never asks for it: cn has no rule of its
    // own, so load would throw if its SUP could not be found.
    const schemalist s = load({"( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name )",
                               "( 2.5.4.41 NAME 'name' EQUALITY caseIgnoreMatch )"});
    struct {
        const char* given;
        bool logged;
    } cases[] = {{"cn", false}, {"CN", false}, {"commonName", true}, {"COMMONNAME", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        configure({});
        EXPECT_EQ(realattr(s, c.given), "cn");
        std::vector<std::string> expected;
        if (c.logged)
            expected.push_back("schema: attribute [" + std::string(c.given) + "] mapped to [cn]");
        EXPECT_EQ(log(), expected);
    }
}

// An attribute description with options is looked up by its type; the
// options stay after the canonical name.
TEST_F(LdapSchemaCache, OptionsAreLookedUpByTheirType)
{
    // userCertificate has neither a rule nor a parent, and it stays without one because 'name'
    // publishes a rule. That gives the table a case where the answer for a name with options is 0.
    const schemalist s = load({"( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name )",
                               "( 2.5.4.41 NAME 'name' EQUALITY caseIgnoreMatch )",
                               "( 2.5.4.36 NAME 'userCertificate' )"});
    struct {
        const char* given;
        const char* canonical;
        int equality;
    } cases[] = {
        {"cn;lang-de", "cn;lang-de", 1},
        {"commonName;lang-de;x-a", "cn;lang-de;x-a", 1},
        {"userCertificate;binary", "userCertificate;binary", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(realattr(s, c.given), c.canonical);
        EXPECT_EQ(equal(s, c.given), c.equality);
    }
    configure({});
    // The option does not hide an unknown type: what stands before the semicolon is looked up and
    // is fatal when missing, just as without options.
    EXPECT_THROW(equal(s, "nosuchattr;lang-de"), fatalerror);
}

// sambaPw refers to its parent by OID, and deeperPw reaches userPassword over the alias smbPw, two
// steps up. Every NAME of a subtype has to be in the set, as an entry may use any of them. notPw
// shows that descent counts and not the spelling of a name.
TEST_F(LdapSchemaCache, PasswordTypesAreTheTwoAndTheirSubtypes)
{
    const schemalist s = load(
        {"( 2.5.4.35 NAME 'userPassword' EQUALITY octetStringMatch )",
         "( 1.3.6.1.4.1.4203.1.3.4 NAME 'authPassword' EQUALITY 1.3.6.1.4.1.4203.1.2.2 )",
         "( 1.1.1 NAME ( 'sambaPw' 'smbPw' ) SUP 2.5.4.35 )", "( 1.1.2 NAME 'deeperPw' SUP smbPw )",
         "( 1.1.3 NAME 'notPw' SUP name )", "( 2.5.4.41 NAME 'name' EQUALITY caseIgnoreMatch )"});
    const attrset names = ldifschemapasswords(s);
    for (const char* name :
         {"userPassword", "USERPASSWORD", "authPassword", "sambaPw", "smbPw", "deeperPw"})
        EXPECT_TRUE(names.contains(name)) << name;
    for (const char* name : {"notPw", "name"}) EXPECT_FALSE(names.contains(name)) << name;
}

TEST_F(LdapSchemaCache, NamesTheSchemaLacksEndTheRun)
{
    const schemalist s = load({"( 1.1.1 NAME 'a' EQUALITY caseIgnoreMatch )"});
    struct {
        const char* op;
        std::function<void()> call;
    } cases[] = {
        {"ldifschemarealattr", [&] { realattr(s, "nosuchattr"); }},
        {"ldifschemaequal", [&] { equal(s, "nosuchattr"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        configure({});
        EXPECT_THROW(c.call(), fatalerror);
        const auto lines = log();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "attribute: [nosuchattr] does not exist in ldap schema");
        EXPECT_TRUE(std::regex_match(
            lines[1],
            std::regex(std::string(c.op) + "\\(\\) failed: file: ldapschema, line: \\d+")))
            << lines[1];
    }
}

// Renaming touches the attribute names only: the DN, the spelling of its keyword and the type of
// each value stay as they were. CN becomes cn as well, but without a message, because only the
// letter case changes.
TEST_F(LdapSchemaCache, MapAttrsRenamesEveryAttributeAndKeepsTheDn)
{
    const schemalist s = load({"( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name )",
                               "( 2.5.4.41 NAME 'name' EQUALITY caseIgnoreMatch )",
                               "( 0.9.2342.19200300.100.1.1 NAME ( 'uid' 'userid' ) )"});
    entrylist entries;
    ldifentry& a = ldifentryadd(entries, "DN", "uid=a,dc=x");
    ldifentryaddval(&a, "UserID", "a", 1, VAL_TEXT);
    ldifentryaddval(&a, "commonName", "A", 1, VAL_BINARY);
    // The reference a is still used after this second entry is added, so the test relies on
    // entrylist not moving its entries when it grows.
    ldifentry& b = ldifentryadd(entries, "dn", "uid=b,dc=x");
    ldifentryaddval(&b, "CN", "B", 1, VAL_TEXT);
    ldifschemamapattrs(entries, s, rules());

    EXPECT_EQ(a.dnattr, "DN");
    EXPECT_EQ(a.dn, "uid=a,dc=x");
    ASSERT_EQ(a.attrs.size(), 2u);
    EXPECT_EQ(a.attrs[0].name, "uid");
    EXPECT_EQ(a.attrs[1].name, "cn");
    EXPECT_EQ(a.attrs[1].valtype, static_cast<std::uint32_t>(VAL_BINARY));
    ASSERT_EQ(b.attrs.size(), 1u);
    EXPECT_EQ(b.attrs[0].name, "cn");
    // Lookups see the new names.
    EXPECT_TRUE(a.find("cn"));
    EXPECT_FALSE(a.find("commonName"));
    EXPECT_EQ(log(), (std::vector<std::string>{"schema: attribute [UserID] mapped to [uid]",
                                               "schema: attribute [commonName] mapped to [cn]"}));
}

// Without the cache a name is never fatal. noequality answers 0 for the names it lists, in any
// letter case, and 1 for all others, while mapalias renames what it lists and leaves the rest as
// given.
TEST_F(LdapSchemaCache, CacheOffAnswersFromTheProfileLists)
{
    // The value Yes, with a capital letter, leaves the cache off.
    configure({{"schemacheck", "Yes"}},
              {{"mapalias", "commonName=cn, mobile=mobileTelephoneNumber"},
               {"noequality", "audio, jpegPhoto"}});
    schemalist s;  // stays empty: nothing is read without the cache
    // The lookups below run before ldifschemaread, so the flag has to be set by hand for them to
    // use the profile lists instead of the empty record list.
    s.enabled = loaded->global().schema.check;
    EXPECT_EQ(equal(s, "audio"), 0);
    EXPECT_EQ(equal(s, "JPEGPHOTO"), 0);
    EXPECT_EQ(equal(s, "anything"), 1);
    EXPECT_EQ(realattr(s, "commonName"), "cn");
    EXPECT_EQ(realattr(s, "unknownAttr"), "unknownAttr");
    ldifschemaread(nullptr, s, loaded->global().schema);  // no session needed: it returns at once
    EXPECT_FALSE(s.enabled);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(log(), (std::vector<std::string>{"attribute commonName mapped to cn",
                                               "schema: ldapschema disabled"}));
}

TEST_F(LdapSchemaCache, FreeEmptiesTheList)
{
    schemalist s = load({"( 1.1.1 NAME 'a' EQUALITY caseIgnoreMatch )"});
    EXPECT_EQ(s.records.size(), 1u);
    ldifschemafree(s);
    EXPECT_TRUE(s.empty());
    // The name index has to be emptied along with the records: a hit left behind would carry an
    // index into a list that no longer has that element.
    EXPECT_EQ(s.findname("a"), nullptr);
}

}  // namespace

namespace {

// A schema that names no EQUALITY rule at all, as Active Directory publishes
// it (SYNTAX in quotes): every type compares by the rule its syntax implies.
TEST_F(LdapSchemaCache, ASchemaWithoutEqualityRulesComparesBySyntax)
{
    const schemalist s = load({
        "( 1.2.840.113556.1.4.221 NAME 'sAMAccountName' SYNTAX "
        "'1.3.6.1.4.1.1466.115.121.1.15' SINGLE-VALUE )",
        "( 2.5.4.31 NAME 'member' SYNTAX '1.3.6.1.4.1.1466.115.121.1.12' )",
        "( 1.2.840.113556.1.4.2 NAME 'objectGUID' SYNTAX '1.3.6.1.4.1.1466.115.121.1.40' "
        "SINGLE-VALUE NO-USER-MODIFICATION )",
        "( 1.2.840.113556.1.4.8 NAME 'userAccountControl' SYNTAX "
        "'1.3.6.1.4.1.1466.115.121.1.27' SINGLE-VALUE )",
        "( 1.2.840.113556.1.4.96 NAME 'pwdLastSet' SYNTAX '1.2.840.113556.1.4.906' )",
        "( 1.2.840.113556.1.2.2 NAME 'whenCreated' SYNTAX '1.3.6.1.4.1.1466.115.121.1.24' )",
        "( 1.2.840.113556.1.2.48 NAME 'isDeleted' SYNTAX '1.3.6.1.4.1.1466.115.121.1.7' )",
        "( 0.9.2342.19200300.100.1.3 NAME 'mail' SYNTAX '1.3.6.1.4.1.1466.115.121.1.26{256}' )",
        "( 1.2.840.113556.1.4.1994 NAME 'dnBinary' SYNTAX '1.2.840.113556.1.4.903' )",
        "( 1.1.9 NAME 'nosyntax' )",
        "( 2.5.4.3 NAME 'cn' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
    });
    ASSERT_EQ(s.records.size(), 11u);
    struct {
        const char* name;
        const char* equality;
        int answer;
    } cases[] = {
        {"sAMAccountName", "caseIgnoreMatch", 1},
        {"member", "distinguishedNameMatch", 1},
        {"objectGUID", "octetStringMatch", 1},
        {"userAccountControl", "integerMatch", 1},
        {"pwdLastSet", "integerMatch", 1},
        {"whenCreated", "generalizedTimeMatch", 1},
        {"isDeleted", "booleanMatch", 1},
        {"mail", "caseIgnoreIA5Match", 1},
        {"dnBinary", "<none>", 0},
        {"nosyntax", "<none>", 0},
        {"cn", "caseIgnoreMatch", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(effequality(s, c.name), c.equality);
        EXPECT_EQ(equal(s, c.name), c.answer);
    }
    const auto& guid = s.records[s.findname("objectGUID")->first];
    // Marks a rule that was derived and not published, so that the two can still be told apart
    // once equality has been filled in.
    EXPECT_TRUE(guid.equalityfromsyntax);
    EXPECT_TRUE(guid.nousermod);
    EXPECT_EQ(guid.syntax, std::optional<std::string>("1.3.6.1.4.1.1466.115.121.1.40"));
    // The write-only password type is a secret like userPassword.
    EXPECT_EQ(ldifschemapasswords(s), (attrset{"userPassword", "authPassword"}));
    schemalist withpwd =
        load({"( 1.2.840.113556.1.4.90 NAME 'unicodePwd' SYNTAX "
              "'1.3.6.1.4.1.1466.115.121.1.40' SINGLE-VALUE )"});
    EXPECT_EQ(ldifschemapasswords(withpwd),
              (attrset{"userPassword", "authPassword", "unicodePwd"}));
    // Both loads ran under one configuration, so their messages stand in the same log, one for
    // each list.
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "schema: no EQUALITY rule published: 9 types compare by their syntax",
                         "schema: no EQUALITY rule published: 1 types compare by their syntax"}));
}

// Where the schema names a rule anywhere, a type without one keeps none:
// its syntax is not taken for a rule.
TEST_F(LdapSchemaCache, SyntaxGivesNoRuleWhereTheSchemaNamesRules)
{
    const schemalist s = load({"( 1.1.1 NAME 'a' EQUALITY caseIgnoreMatch " + ls + " )",
                               "( 1.1.2 NAME 'b' SYNTAX '1.3.6.1.4.1.1466.115.121.1.15' )",
                               "( 1.1.3 NAME 'photo' SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 )"});
    EXPECT_EQ(effequality(s, "b"), "<none>");
    EXPECT_EQ(effequality(s, "photo"), "<none>");
    EXPECT_EQ(equal(s, "a"), 1);
    EXPECT_FALSE(s.records[1].equalityfromsyntax);
    EXPECT_TRUE(log().empty());
}

// The rule facts: every rule by its name in any case and by its OID; the
// syntaxes' implied rules are rules of the table.
TEST(MatchRules, ByNameOrOid)
{
    const struct {
        const char* asked;
        const char* name;  // nullptr: not a rule known here
        // Only a filler in the rows without a name, as the loop leaves them before it compares the
        // kind.
        rulekind kind;
    } cases[] = {
        {"caseIgnoreMatch", "caseIgnoreMatch", rulekind::caseignore},
        {"CASEIGNOREIA5MATCH", "caseIgnoreIA5Match", rulekind::caseignore},
        {"2.5.13.5", "caseExactMatch", rulekind::caseexact},
        {"1.3.6.1.4.1.1466.109.114.1", "caseExactIA5Match", rulekind::caseexact},
        {"octetstringmatch", "octetStringMatch", rulekind::octets},
        {"2.5.13.14", "integerMatch", rulekind::integer},
        {"distinguishedNameMatch", "distinguishedNameMatch", rulekind::dn},
        {"2.5.13.1", "distinguishedNameMatch", rulekind::dn},
        {"2.5.13.23", "uniqueMemberMatch", rulekind::uniquemember},
        {"generalizedTimeMatch", "generalizedTimeMatch", rulekind::gentime},
        {"telephoneNumberMatch", nullptr, rulekind::octets},
        {"2.5.13.2.1", nullptr, rulekind::octets},
        {"", nullptr, rulekind::octets},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        const matchrule* r = ldifmatchrule(c.asked);
        if (c.name == nullptr) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->name, c.name);
        EXPECT_EQ(r->kind, c.kind);
    }
    // A rule implied by a syntax must itself be found by ldifmatchrule; otherwise a type could be
    // given a rule name that nothing knows how to compare by.
    for (const char* syntax : {"1.3.6.1.4.1.1466.115.121.1.15", "1.3.6.1.4.1.1466.115.121.1.26",
                               "1.2.840.113556.1.4.1362", "1.3.6.1.4.1.1466.115.121.1.12{64}",
                               "1.3.6.1.4.1.1466.115.121.1.27", "1.3.6.1.4.1.1466.115.121.1.38"}) {
        const char* rule = ldifsyntaxequality(syntax);
        ASSERT_NE(rule, nullptr) << syntax;
        EXPECT_NE(ldifmatchrule(rule), nullptr) << syntax;
    }
}

// Folding maps one character to one character. Sharp s is not expanded to ss and the ligature
// stays whole, but the byte length can still change: KELVIN SIGN shrinks from three bytes to one.
// Input that is not UTF-8 gives no value at all, which differs from the empty string, whose folded
// form is empty.
TEST(MatchRules, CaseFolding)
{
    // Some literals are split after a hex escape because the next letter, c or e, is itself a hex
    // digit and would be read as part of the escape.
    const struct {
        std::string value;
        std::optional<std::string> folded;
    } cases[] = {
        {"John SMITH", "john smith"},
        {"\xc3\x89"
         "cole",
         "\xc3\xa9"
         "cole"},                                  // E with acute
        {"\xe2\x84\xaa", "k"},                     // KELVIN SIGN
        {"\xce\xa3\xcf\x82", "\xcf\x83\xcf\x82"},  // capital sigma, final sigma kept
        {"Stra\xc3\x9f"
         "e",
         "stra\xc3\x9f"
         "e"},                             // sharp s kept
        {"\xef\xac\x81", "\xef\xac\x81"},  // the ligature fi kept
        {"a\xff", std::nullopt},           // no UTF-8
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ldiffoldcase(c.value), c.folded) << c.value;
}

}  // namespace
