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
    // One change at a time: only the one on the wire is lost with the
    // connection.
    auto global = server(env["LDAP_ROOTDN"], env["LDAP_ROOTPW"]);
    global["writesinflight"] = "1";
    korvanerun run;
    const runresult r = run(target, global, {{"basedn", base}, {"deleteentry", "no"}});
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

// Many changes in flight: the change that drops the connection and the
// others in flight on it fail (whether the server applied them is not
// known), the changes after them go on a new session, and the next run
// applies what the lost ones did not.
TEST_F(RestrictedServer, DroppedConnectionFailsTheChangesInFlightAndTheNextRunMendsThem)
{
    const std::string base = "ou=t,dc=example,dc=com";
    const std::string big(300000, 'x');
    std::string before, target, wanted;
    for (int i = 0; i < 40; ++i) {
        const std::string uid = "w" + std::to_string(i);
        before += person("uid=" + uid + "," + base, uid);
        target += person("uid=" + uid + "," + base, uid, "description: " + uid + "\n");
    }
    wanted = target;
    // The fifth change is too large: the server drops the connection
    // while the ones after it are on their way.
    target = replaceall(target, "description: w4\n", "description: " + big + "\n");
    wanted = replaceall(wanted, "description: w4\n", "");
    ASSERT_EQ(tool("ldapadd", before).status, 0);
    auto global = server(env["LDAP_ROOTDN"], env["LDAP_ROOTPW"]);
    // A window smaller than the run: the unanswered large change holds the
    // later ones back, so those past the window go on the new session
    // whenever the server drops the connection.
    global["writesinflight"] = "8";
    const std::map<std::string, std::string> profile{{"basedn", base}, {"deleteentry", "no"}};
    korvanerun run;
    const runresult first = run(target, global, profile, "2");
    EXPECT_EQ(first.status, 2) << first.out;
    const auto lines = testutil::messages(first.out, testutil::shortline::drop);
    std::size_t lost = 0, applied = 0;
    for (const std::string& l : lines) {
        if (l.find(" failed: Can't contact LDAP server") != std::string::npos) ++lost;
        if (l.rfind("success: replace", 0) == 0 || l.rfind("success: add", 0) == 0) ++applied;
    }
    // The large change and at least one sent behind it were lost; every
    // change is either applied or counted as failed, and one new session
    // was opened.
    EXPECT_GE(lost, 2u) << first.out;
    EXPECT_EQ(applied + lost, 40u) << first.out;
    EXPECT_EQ(testutil::countmessages(
                  first.out, "write: +" + std::to_string(lost) + " online transactions failed"),
              1)
        << first.out;
    EXPECT_EQ(testutil::countmessages(
                  first.out, "warning: connection to the directory lost, opening a new session"),
              1)
        << first.out;
    EXPECT_EQ(testutil::countmessages(first.out, "error: modify of uid=w4," + base + " failed: .*"),
              1)
        << first.out;
    // The changes after the lost ones reached the server on the new session.
    EXPECT_NE(dump(base).find("description: w39"), std::string::npos);

    // The next run sends what is still missing. One change at a time, only
    // the large change fails again.
    auto oneatatime = global;
    oneatatime["writesinflight"] = "1";
    korvanerun again;
    const runresult second = again(target, oneatatime, profile);
    EXPECT_EQ(second.status, 2) << second.out;
    EXPECT_EQ(testutil::countmessages(second.out, "write: +1 online transactions failed"), 1)
        << second.out;
    EXPECT_EQ(dump(base), testutil::sortldif(wanted));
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
