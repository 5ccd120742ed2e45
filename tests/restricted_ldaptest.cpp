// Runs against a slapd of the test's own, with other limits and access rules
// than the shared one: a connection dropped in the middle of the online run,
// a password the bind may write but not read, and a bind whose size limit
// keeps it from listing a scope.
#include <map>
#include <string>
#include <vector>

#include "korvaneruns.h"
#include "ldapconnect.h"
#include "ldapdnlisting.h"
#include "ldapschema.h"
#include "testutil.h"

namespace {

using namespace korvaneruns;
using testutil::runresult;

// A server of its own for the tests that need other limits and access
// rules than the shared one: requests from a bound session above 200 kB
// drop the connection, cn=writer may write but not read userPassword, and
// cn=lister gets at most 5 entries from any search.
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
                 suffix + " write by * read",
             "SLAPD_DB_EXTRA=olcLimits: dn.exact=\"cn=lister," + suffix + "\" size=5"});
        if (r.status != 0) {
            ADD_FAILURE() << r.out << r.err;
            return;
        }
        env = testutil::readenvfile(dir->file("env"));
        const runresult w =
            tool("ldapadd", "dn: cn=writer," + suffix +
                                "\nobjectClass: person\ncn: writer\nsn: w\n"
                                "userPassword: writerpw\n\n"
                                "dn: cn=lister," +
                                suffix +
                                "\nobjectClass: person\ncn: lister\nsn: l\n"
                                "userPassword: listerpw\n\n"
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

// A bind that may read every entry at its DN and the few entries of the
// group, but whose size limit stops a listing of the whole scope, finds what
// stands at the new entries' DNs by a search at each: its run gives the same
// files and lines as the root DN's, which lists the scope (40 new entries,
// more than are asked at their DNs before the listing is taken), with the
// entry at a device's DN left alone.
TEST_F(RestrictedServer, BindThatCannotListTheScopeAsksAtEachDn)
{
    const std::string base = "ou=t,dc=example,dc=com";
    const std::string lister = "cn=lister,dc=example,dc=com";
    std::string before, target;
    for (const std::string u : {"a", "b", "c"}) {
        before += person("uid=" + u + "," + base, u);
        target += person("uid=" + u + "," + base, u, "description: kept\n");
    }
    for (int i = 0; i < 6; ++i) {
        const std::string n = "dev" + std::to_string(i);
        before += "dn: cn=" + n + "," + base + "\nobjectClass: device\ncn: " + n + "\n\n";
    }
    for (int i = 0; i < 40; ++i) {
        const std::string n = "n" + std::to_string(i);
        target += person("uid=" + n + "," + base, n);
    }
    target += person("cn=dev3," + base, "dev3");
    ASSERT_EQ(tool("ldapadd", before).status, 0);

    // The listing of the scope is what the limit stops, paged or not.
    for (const std::vector<std::string>& paging :
         {std::vector<std::string>{}, std::vector<std::string>{"-E", "pr=1000/noprompt"}}) {
        std::vector<std::string> argv = {
            "ldapsearch", "-x", "-H",  env["LDAP_URL"],   "-D", lister, "-w", "listerpw", "-b",
            base,         "-s", "sub", "(objectClass=*)", "1.1"};
        argv.insert(argv.end(), paging.begin(), paging.end());
        EXPECT_EQ(testutil::run(argv).status, LDAP_SIZELIMIT_EXCEEDED);
        argv[5] = env["LDAP_ROOTDN"];
        argv[7] = env["LDAP_ROOTPW"];
        EXPECT_EQ(testutil::run(argv).status, 0);
    }
    const std::map<std::string, std::string> profile{{"basedn", base},
                                                     {"group", "objectClass=inetOrgPerson"}};
    // Which road each bind takes.
    for (const auto& [dn, pw, lists] :
         {std::tuple<std::string, std::string, bool>{env["LDAP_ROOTDN"], env["LDAP_ROOTPW"], true},
          std::tuple<std::string, std::string, bool>{lister, "listerpw", false}}) {
        SCOPED_TRACE(dn);
        testutil::tempdir confdir;
        testutil::logreset logreset;
        const testutil::loadedconfig conf =
            testutil::loadconfig(confdir, 0, server(dn, pw), profile);
        ldapsession ld = ldifconnect(conf.global().connect);
        schemalist schema;
        ldifschemaread(ld.get(), schema, conf.global().schema);
        dnlisting listing(conf.rules, schema);
        EXPECT_EQ(listing.list(ld.get()), lists);
        EXPECT_EQ(listing.free("uid=n0," + base), lists);
        EXPECT_FALSE(listing.free("cn=DEV3," + base));
    }

    std::vector<std::string> files, lines;
    for (const auto& [dn, pw] :
         {std::pair<std::string, std::string>{env["LDAP_ROOTDN"], env["LDAP_ROOTPW"]},
          std::pair<std::string, std::string>{lister, "listerpw"}}) {
        SCOPED_TRACE(dn);
        auto global = server(dn, pw);
        global["onlineupdate"] = "no";
        global["offlineupdate"] = "yes";
        korvanerun run;
        const runresult r = run(target, global, profile, "2");
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_EQ(testutil::countmessages(
                      r.out, "error: \\[cn=dev3," + base + "\\] does not match group .*"),
                  1)
            << r.out;
        const std::string add = testutil::readfile(run.addfile);
        int added = 0;
        for (std::size_t p = 0; (p = add.find("dn: uid=n", p)) != std::string::npos; ++p) ++added;
        EXPECT_EQ(added, 40) << add;
        files.push_back(testutil::readfile(run.modfile) + "\n----\n" + add);
        std::string text;
        // The lines but for the run's own folder, the bind DN and the time.
        for (const std::string& l : testutil::messages(r.out, testutil::shortline::drop))
            if (l.find(dn) == std::string::npos && l.find(run.dir.path) == std::string::npos &&
                l.rfind("time:", 0) != 0)
                text += l + "\n";
        lines.push_back(text);
    }
    EXPECT_EQ(files[0], files[1]);
    EXPECT_EQ(lines[0], lines[1]);
    tool("ldapdelete", "", {"-r", base});
    tool("ldapadd", "dn: " + base + "\nobjectClass: organizationalUnit\nou: t\n");
}

}  // namespace
