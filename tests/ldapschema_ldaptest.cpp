// The schema cache against the schema of the test server: loading it, the
// canonical names and EQUALITY answers, and the run's reactions to names the
// schema lacks, to a filter attribute without EQUALITY and to a schema entry
// that cannot be read.
#include <regex>
#include <sstream>

#include "ldapconf.h"
#include "ldapconnect.h"
#include "ldaplog.h"
#include "ldapschema.h"
#include "testutil.h"

namespace {

using testutil::countmessages;
using testutil::runresult;

// The messages of a log, lines shorter than a time stamp left out.
std::vector<std::string> messages(const std::string& out)
{
    return testutil::messages(out, testutil::shortline::drop);
}

runresult korvanerun(const testutil::tempdir& dir, const std::string& conf, const std::string& ldif)
{
    return testutil::korvane({"-c", dir.write("korvane.conf", conf), "-p", "test", "-d", "2", "-f",
                              dir.write("in.ldif", ldif)});
}

TEST(LdapSchema, LoadsTheServerSchema)
{
    KORVANE_REQUIRE_LDAP();
    testutil::tempdir dir;
    testutil::logreset logreset;
    const testutil::loadedconfig conf = testutil::loadconfig(dir, 2);

    ldapsession ld = ldifconnect(conf.global().connect);
    schemalist s;
    ldifschemaread(ld.get(), s, conf.global().schema);
    ldifdisconnect(ld);

    // One record for every attribute type that the server publishes.
    const std::string dump =
        testutil::ldapdump("cn=Subschema", "base", "(objectClass=subschema)", {"attributeTypes"});
    std::size_t published = 0;
    for (std::size_t p = 0; (p = dump.find("\nattributeTypes: ", p)) != std::string::npos; ++p)
        ++published;
    EXPECT_EQ(s.records.size(), published);
    EXPECT_EQ(messages(testutil::readfile(conf.log)),
              (std::vector<std::string>{"schema: " + std::to_string(published) +
                                        " attributes/aliases read successful"}));

    // cn has no EQUALITY of its own and inherits caseIgnoreMatch from name.
    const auto* cn = s.findname("commonName");
    ASSERT_NE(cn, nullptr);
    EXPECT_FALSE(s.records[cn->first].equality.has_value());
    EXPECT_EQ(s.records[cn->first].sup, std::optional<std::string>("name"));
    ASSERT_NE(s.effequality(s.records[cn->first]), nullptr);
    EXPECT_EQ(*s.effequality(s.records[cn->first]), "caseIgnoreMatch");

    struct {
        const char* name;
        const char* canonical;
        int equality;
    } cases[] = {
        {"cn", "cn", 1},
        {"commonName", "cn", 1},
        {"COMMONNAME", "cn", 1},
        {"userid", "uid", 1},
        {"rfc822Mailbox", "mail", 1},
        {"audio", "audio", 0},
        {"jpegPhoto", "jpegPhoto", 0},
        {"OBJECTCLASS", "objectClass", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ldifschemarealattr(s, conf.rules, c.name), c.canonical);
        EXPECT_EQ(ldifschemahasequality(s, conf.rules, c.name), c.equality == 1);
    }
    ldifschemafree(s);
    EXPECT_TRUE(s.empty());
}

TEST(LdapSchema, LdifNamesBecomeCanonical)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    testutil::tempdir dir;
    const std::string conf = testutil::config({{"offlineupdate", "yes"},
                                               {"modfile", dir.file("mod.ldif")},
                                               {"addfile", dir.file("add.ldif")}},
                                              {{"basedn", tree.dn}});
    std::string ldif, expected;
    int n = 0;
    for (const char* name : {"cn", "CN", "commonName", "COMMONNAME"}) {
        // DNs that differ in more than letter case: one DN twice is skipped.
        const std::string uid = "u" + std::to_string(++n) + name;
        ldif += "dn: uid=" + uid + "," + tree.dn + "\nobjectClass: inetOrgPerson\nuserid: " + uid +
                "\n" + name + ": " + uid + "\nsn: s\n\n";
        expected += "dn: uid=" + uid + "," + tree.dn + "\nobjectClass: inetOrgPerson\nuid: " + uid +
                    "\ncn: " + uid + "\nsn: s\n\n";
    }
    const runresult r = korvanerun(dir, conf, ldif);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::readfile(dir.file("add.ldif")), expected);
    EXPECT_EQ(countmessages(r.out, R"(schema: attribute \[commonName\] mapped to \[cn\])"), 1);
    EXPECT_EQ(countmessages(r.out, R"(schema: attribute \[COMMONNAME\] mapped to \[cn\])"), 1);
    EXPECT_EQ(countmessages(r.out, R"(schema: attribute \[userid\] mapped to \[uid\])"), 4);
    EXPECT_EQ(countmessages(r.out, R"(schema: attribute \[(cn|CN)\] mapped.*)"), 0);
}

// Runs of the binary that end at the schema or at the filter check, and the
// runs with the cache switched off.
struct schemacase {
    const char* name;
    std::map<std::string, std::string> global;
    std::map<std::string, std::string> profile;
    std::string extra;  // attribute lines added to the LDIF entry
    int status;
    std::vector<std::string> tail;  // the last messages of the log, as patterns
};

TEST(LdapSchema, RunsThatStopAtTheSchema)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string rc = R"(ldap_err2string\(\): .+)";
    const std::vector<schemacase> cases{
        {"attribute the schema lacks",
         {},
         {},
         "fooBarBaz: 1\n",
         1,
         {R"(attribute: \[fooBarBaz\] does not exist in ldap schema)",
          R"(ldifschemarealattr\(\) failed: file: ldapschema, line: \d+)"}},
        {"filter attribute without EQUALITY",
         {},
         {{"filter", "audio"}},
         "",
         1,
         {R"(error: filter attribute \[audio\] cannot be used, because)",
          "error: the ldap schema does not define EQUALITY method"}},
        {"filter attribute the schema lacks",
         {},
         {{"filter", "noSuchAttr"}},
         "",
         1,
         {R"(attribute: \[noSuchAttr\] does not exist in ldap schema)",
          R"(ldifschemaequal\(\) failed: file: ldapschema, line: \d+)"}},
        {"filter attribute inheriting EQUALITY",
         {},
         {{"filter", "cn"}},
         "",
         0,
         {R"(search: 0 object\(s\) found with filter \[objectClass=inetOrgPerson\])"}},
        {"schemabase that does not exist",
         {{"schemabase", "cn=NoSuchSchema"}},
         {},
         "",
         1,
         {R"(ldap_search_ext_s\(\) failed: file: ldapschema, line: \d+)",
          R"(ldap_err2string\(\): No such object)"}},
        {"schemafilter that matches nothing",
         {{"schemafilter", "(objectClass=person)"}},
         {},
         "",
         1,
         {R"(ldap_first_entry\(\) failed: file: ldapschema, line: \d+)", rc}},
        {"schemaattribute the entry lacks",
         {{"schemaattribute", "noSuchAttr"}},
         {},
         "",
         1,
         {R"(ldap_first_attribute\(\) failed: file: ldapschema, line: \d+)", rc}},
        {"cache off: mapalias and unknown names pass",
         {{"schemacheck", "no"}},
         {{"mapalias", "commonName=cn"}},
         "commonName: x\nfooBarBaz: 1\n",
         0,
         {R"(search: 0 object\(s\) found with filter \[objectClass=inetOrgPerson\])"}},
        {"cache off: noequality refuses the filter",
         {{"schemacheck", "Yes"}},
         {{"noequality", "audio uid"}},
         "",
         1,
         {R"(error: filter attribute \[uid\] cannot be used, because)",
          "error: the ldap schema does not define EQUALITY method"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::tempdir dir;
        auto profile = c.profile;
        profile["basedn"] = tree.dn;
        const std::string ldif = "dn: cn=e," + tree.dn +
                                 "\nobjectClass: inetOrgPerson\n"
                                 "uid: e\ncn: e\nsn: e\n" +
                                 c.extra;
        const runresult r = korvanerun(dir, testutil::config(c.global, profile), ldif);
        EXPECT_EQ(r.status, c.status) << r.out;
        auto lines = messages(r.out);
        if (c.status == 0) {
            // A finished run ends with the statistics and the run time.
            ASSERT_GE(lines.size(), 8u) << r.out;
            lines.resize(lines.size() - 8);
        }
        ASSERT_GE(lines.size(), c.tail.size()) << r.out;
        for (std::size_t i = 0; i < c.tail.size(); ++i) {
            const std::string& line = lines[lines.size() - c.tail.size() + i];
            EXPECT_TRUE(std::regex_match(line, std::regex(c.tail[i]))) << line << "\n" << r.out;
        }
        // The input is read whole first, whatever stops the run at the
        // schema.
        EXPECT_EQ(countmessages(r.out, "read: +1 entries +processed"), 1) << r.out;
        const bool off = c.global.count("schemacheck") != 0;
        EXPECT_EQ(countmessages(r.out, "schema: ldapschema disabled"), off ? 1 : 0) << r.out;
        if (off && c.status == 0) {
            EXPECT_EQ(countmessages(r.out, "attribute commonName mapped to cn"), 1) << r.out;
        }
    }
}

// An empty input ends the run before the schema counts: a schema that
// cannot be read is not told, as nothing is compared.
TEST(LdapSchema, EmptyInputEndsTheRunBeforeTheSchema)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    for (const char* schemabase : {"cn=Subschema", "cn=NoSuchSchema"}) {
        SCOPED_TRACE(schemabase);
        testutil::tempdir dir;
        const runresult r = korvanerun(
            dir, testutil::config({{"schemabase", schemabase}}, {{"basedn", tree.dn}}), "");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(countmessages(r.out,
                                "warning: no LDIF entries in the input: nothing compared, "
                                "nothing deleted"),
                  1)
            << r.out;
        EXPECT_EQ(countmessages(r.out, ".*(ldapschema|schema:).*"), 0) << r.out;
    }
}

}  // namespace
