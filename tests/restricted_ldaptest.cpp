// Runs against a slapd of the test's own, with other limits and access rules
// than the shared one: a connection dropped in the middle of the online run,
// and a password the bind may write but not read.
#include <map>
#include <string>
#include <vector>

#include "korvaneruns.h"
#include "testutil.h"

namespace {

using namespace korvaneruns;
using testutil::runresult;

// A server of its own for the tests that need other limits and access
// rules than the shared one: requests from a bound session above 200 kB
// drop the connection, and cn=writer may write but not read userPassword.
class RestrictedServer : public ::testing::Test {
protected:
    static inline testutil::tempdir* dir = nullptr;
    static inline std::map<std::string, std::string> env;

    static void SetUpTestSuite()
    {
        if (testutil::ldapenvironment() == nullptr) return;
        dir = new testutil::tempdir;
        const std::string suffix = "dc=example,dc=com";
        const runresult r = testutil::run(
            {"bash", std::string(KORVANE_SCRIPTS_DIR) + "/slapd-start.sh", dir->path}, "",
            {"SLAPD_GLOBAL_EXTRA=olcSockbufMaxIncomingAuth: 200000",
             "SLAPD_ACCESS=olcAccess: {0}to attrs=userPassword by dn.exact=cn=writer," + suffix +
                 " =wx by anonymous auth by * none\nolcAccess: {1}to * by "
                 "dn.exact=cn=writer," +
                 suffix + " write by * read"});
        if (r.status != 0) {
            ADD_FAILURE() << r.out << r.err;
            return;
        }
        env = testutil::readenvfile(dir->file("env"));
        const runresult w =
            tool("ldapadd", "dn: cn=writer," + suffix +
                                "\nobjectClass: person\ncn: writer\nsn: w\n"
                                "userPassword: writerpw\n\n"
                                "dn: ou=t," +
                                suffix + "\nobjectClass: organizationalUnit\nou: t\n");
        if (w.status != 0) ADD_FAILURE() << w.err;
    }
    static void TearDownTestSuite()
    {
        if (dir == nullptr) return;
        const runresult r =
            testutil::run({"bash", std::string(KORVANE_SCRIPTS_DIR) + "/slapd-stop.sh", dir->path});
        EXPECT_EQ(r.status, 0) << r.err;
        delete dir;
        dir = nullptr;
    }
    void SetUp() override
    {
        KORVANE_REQUIRE_LDAP();
        ASSERT_FALSE(env.empty()) << "the limited server did not start";
    }

    // An LDAP tool bound as the server's root DN.
    static runresult tool(const std::string& name, const std::string& input,
                          std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv = {
            name, "-x", "-H", env["LDAP_URL"], "-D", env["LDAP_ROOTDN"], "-y", dir->file("rootpw")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return testutil::run(argv, input);
    }
    static std::string dump(const std::string& base)
    {
        const runresult r =
            tool("ldapsearch", "",
                 {"-LLL", "-o", "ldif-wrap=no", "-b", base, "-s", "one", "(objectClass=*)"});
        return testutil::sortldif(r.out);
    }
    std::map<std::string, std::string> server(const std::string& rootdn, const std::string& pw)
    {
        return {{"ldaphost", env["LDAP_HOST"]},
                {"ldapport", env["LDAP_PORT"]},
                {"rootdn", rootdn},
                {"rootpw", pw},
                {"onlineupdate", "yes"},
                {"offlineupdate", "no"}};
    }
};

TEST_F(RestrictedServer, DroppedConnectionIsReopenedAndTheRestApplied)
{
    const std::string base = "ou=t,dc=example,dc=com";
    const std::string big(300000, 'x');
    ASSERT_EQ(tool("ldapadd", person("uid=a," + base, "a") + person("uid=b," + base, "b") +
                                  person("uid=c," + base, "c"))
                  .status,
              0);
    // In change order: a modified, b modified with a value above the limit
    // (the server drops the connection), c modified, d added.
    const std::string target = person("uid=a," + base, "a", "description: one\n") +
                               person("uid=b," + base, "b", "description: " + big + "\n") +
                               person("uid=c," + base, "c", "description: three\n") +
                               person("uid=d," + base, "d");
    korvanerun run;
    const runresult r = run(target, server(env["LDAP_ROOTDN"], env["LDAP_ROOTPW"]),
                            {{"basedn", base}, {"deleteentry", "no"}});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(testutil::countmessages(r.out, "write:           1 online transactions failed"), 1)
        << r.out;
    EXPECT_EQ(testutil::countmessages(r.out, "error: onlinemodify of uid=b," + base), 1) << r.out;
    EXPECT_EQ(testutil::countmessages(r.out, "ldap_err2string\\(\\): Can't contact LDAP server"), 1)
        << r.out;
    EXPECT_EQ(dump(base), testutil::sortldif(person("uid=a," + base, "a", "description: one\n") +
                                             person("uid=b," + base, "b") +
                                             person("uid=c," + base, "c", "description: three\n") +
                                             person("uid=d," + base, "d")));
    tool("ldapdelete", "", {"-r", base});
    tool("ldapadd", "dn: " + base + "\nobjectClass: organizationalUnit\nou: t\n");
}

TEST_F(RestrictedServer, PasswordTheBindCannotReadIsReplaced)
{
    const std::string base = "ou=t,dc=example,dc=com";
    ASSERT_EQ(tool("ldapadd", person("uid=p," + base, "p", "userPassword: old\n")).status, 0);
    const std::string target = person("uid=p," + base, "p", "userPassword: new\n");
    for (int i = 0; i < 2; ++i) {
        korvanerun run;
        const runresult r =
            run(target, server("cn=writer,dc=example,dc=com", "writerpw"), {{"basedn", base}});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(testutil::countmessages(r.out, "delta:           1 - replace attributes"), 1)
            << r.out;
        // Read as the root DN: one value, the new one ("new" in base64).
        EXPECT_EQ(dump(base), testutil::sortldif(
                                  replaceall(target, "userPassword: new", "userPassword:: bmV3")));
    }
    tool("ldapdelete", "", {"uid=p," + base});
}

}  // namespace
