// Runs against 389 Directory Server that meet what sets it apart from slapd:
// the limits of an ordinary bind user (2,000 entries per search, a
// look-through limit that pages do not pass), the 2 MiB request limit that
// drops the connection, passwords stored hashed and the 7-bit check of uid.
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "korvaneruns.h"
#include "testutil.h"

namespace {

using namespace korvaneruns;
using testutil::runresult;

constexpr int population = 3000;

std::string uidof(int i)
{
    return "p" + std::to_string(i);
}

// An entry's LDIF as an add record for ldapmodify.
std::string asadd(std::string entry)
{
    return entry.insert(entry.find('\n') + 1, "changetype: add\n");
}

// A subtree of 3,000 people and two bind users of its own, both allowed to
// read and write it: "syncer" with the server's default limits, "capped"
// with a look-through limit of 1,000 entries.
class DirsrvLimits : public ::testing::Test {
protected:
    static inline std::string base;

    static void SetUpTestSuite()
    {
        if (!testutil::dirsrv()) return;
        base = testutil::subtree("DirsrvLimits");
        // One ldapmodify stream: the users, their rights on the subtree,
        // the people.
        std::string stream;
        for (const char* user : {"syncer", "capped"})
            stream += asadd("dn: cn=" + std::string(user) + "," + base +
                            "\nobjectClass: person\ncn: " + user + "\nsn: " + user +
                            "\nuserPassword: pw-" + user + "\n\n");
        stream += "dn: cn=capped," + base +
                  "\nchangetype: modify\nadd: nsLookThroughLimit\nnsLookThroughLimit: 1000\n\n";
        stream += "dn: " + base + "\nchangetype: modify\nadd: aci\naci: (targetattr=\"*\")" +
                  "(version 3.0; acl \"korvane sync\"; allow (all) userdn=\"ldap:///cn=syncer," +
                  base + " || ldap:///cn=capped," + base + "\";)\n\n";
        for (int i = 0; i < population; ++i)
            stream += asadd(person("uid=" + uidof(i) + "," + base, uidof(i)));
        const runresult r = testutil::ldapmodify(stream);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The subtree stays: deleting 3,000 entries one by one takes longer than
    // adding them, and the instance is removed with everything in it at the
    // end of the run (a later run replaces the subtree).

    void SetUp() override
    {
        if (!testutil::dirsrv()) GTEST_SKIP() << "the test server is not 389 Directory Server";
    }

    static std::map<std::string, std::string> as(const std::string& user,
                                                 std::map<std::string, std::string> global)
    {
        global["rootdn"] = "cn=" + user + "," + base;
        global["rootpw"] = "pw-" + user;
        return global;
    }

    // The uids under the subtree, read as the root DN.
    static int people()
    {
        const std::string dump =
            testutil::ldapdump(base, "one", "(objectClass=inetOrgPerson)", {"1.1"});
        int n = 0;
        for (std::size_t pos = dump.find("dn: "); pos != std::string::npos;
             pos = dump.find("dn: ", pos + 4))
            ++n;
        return n;
    }
};

TEST_F(DirsrvLimits, OrdinaryUserReadsPastTheSizeLimitInPages)
{
    const testutil::ldapenv& env = *testutil::ldapenvironment();
    // A plain search of the subtree stops at the server's size limit.
    const runresult plain =
        testutil::run({"ldapsearch", "-x", "-H", env.url, "-D", "cn=syncer," + base, "-w",
                       "pw-syncer", "-b", base, "-LLL", "(objectClass=inetOrgPerson)", "1.1"});
    ASSERT_EQ(plain.status, 4) << plain.err;  // sizeLimitExceeded

    // The target drops the first ten people and changes five more.
    const int before = people();
    ASSERT_GE(before, 2500);
    std::string target;
    for (int i = 10; i < population; ++i)
        target += person("uid=" + uidof(i) + "," + base, uidof(i),
                         i % 600 == 15 ? "description: changed\n" : "");
    // Entries an earlier test removed are added back.
    korvanerun run;
    const runresult r = run(target, as("syncer", online), {{"basedn", base}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::countmessages(r.out, "delta: +10 delete    entries"), 1) << r.out;
    EXPECT_EQ(testutil::countmessages(r.out, "delta: +5 modify    entries"), 1) << r.out;
    EXPECT_EQ(people(), population - 10);

    korvanerun again;
    const runresult second = again(target, as("syncer", online), {{"basedn", base}});
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(deltalines(second.out), nothingleft) << second.out;
}

TEST_F(DirsrvLimits, LookThroughLimitBelowTheSubtreeStaysFatal)
{
    const int before = people();
    // Twenty people only: the deletion pass would remove all the others.
    std::string target;
    for (int i = 100; i < 120; ++i) target += person("uid=" + uidof(i) + "," + base, uidof(i));
    for (const auto& mode : {online, offline}) {
        korvanerun run;
        const runresult r = run(target, as("capped", mode), {{"basedn", base}});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(testutil::countmessages(r.out,
                                          "error: deletion pass cut short by the server's "
                                          "administrative limit after [0-9]+ entries, nothing "
                                          "deleted"),
                  1)
            << r.out;
        EXPECT_EQ(testutil::countmessages(r.out, "delta:.*"), 0) << r.out;
        EXPECT_FALSE(std::ifstream(run.modfile).good());
        EXPECT_FALSE(std::ifstream(run.addfile).good());
        EXPECT_EQ(people(), before);
    }
}

class Dirsrv : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testutil::dirsrv()) GTEST_SKIP() << "the test server is not 389 Directory Server";
    }
};

TEST_F(Dirsrv, ValueAboveTheRequestLimitFailsAndTheRestIsApplied)
{
    testutil::ldapsubtree tree;
    const std::string& base = tree.dn;
    ASSERT_EQ(testutil::ldapadd(person("uid=a," + base, "a") + person("uid=b," + base, "b") +
                                person("uid=c," + base, "c"))
                  .status,
              0);
    // Above the server's 2 MiB limit of one request: it drops the connection.
    const std::string big(3 << 20, 'x');
    const std::string target = person("uid=a," + base, "a", "description: one\n") +
                               person("uid=b," + base, "b", "description: " + big + "\n") +
                               person("uid=c," + base, "c", "description: three\n") +
                               person("uid=d," + base, "d");
    // One change at a time: the lost connection takes no other change with
    // it (with many in flight, those on it fail too).
    auto global = online;
    global["writesinflight"] = "1";
    korvanerun run;
    const runresult r = run(target, global, {{"basedn", base}});
    EXPECT_EQ(r.status, 2) << r.out.substr(0, 4000);
    EXPECT_EQ(testutil::countmessages(r.out, "write:           1 online transactions failed"), 1);
    EXPECT_EQ(testutil::countmessages(r.out, "error: onlinemodify of uid=b," + base), 1);
    EXPECT_EQ(testutil::ldapdump(base, "one"),
              testutil::sortldif(person("uid=a," + base, "a", "description: one\n") +
                                 person("uid=b," + base, "b") +
                                 person("uid=c," + base, "c", "description: three\n") +
                                 person("uid=d," + base, "d")));
}

TEST_F(Dirsrv, CleartextPasswordIsStoredHashed)
{
    testutil::ldapsubtree tree;
    const std::string& base = tree.dn;
    const std::string dn = "uid=pw," + base;
    ASSERT_EQ(testutil::ldapadd(person(dn, "pw")).status, 0);
    const std::string target = person(dn, "pw", "userPassword: s3cret-value\n");

    korvanerun first;
    const runresult r = first(target, online, {{"basedn", base}});
    EXPECT_EQ(r.status, 0) << r.out;
    // The password works, but what the server holds is its hash.
    const testutil::ldapenv& env = *testutil::ldapenvironment();
    EXPECT_EQ(testutil::run({"ldapsearch", "-x", "-H", env.url, "-D", dn, "-w", "s3cret-value",
                             "-b", dn, "-s", "base", "-LLL", "1.1"})
                  .status,
              0);
    EXPECT_EQ(
        testutil::ldapdump(base, "one", "(objectClass=*)", {"userPassword"}).find("s3cret-value"),
        std::string::npos);

    // The cleartext is checked against that hash: the next run leaves it.
    korvanerun second;
    const runresult again = second(target, online, {{"basedn", base}});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(deltalines(again.out), nothingleft) << again.out;
}

TEST_F(Dirsrv, SevenBitCheckRefusalShowsTheServersReason)
{
    testutil::ldapsubtree tree;
    const std::string& base = tree.dn;
    // uid "Jürgen" in UTF-8, which the server's 7-bit check refuses.
    const std::string target = person("cn=juergen," + base,
                                      "J\xc3\xbc"
                                      "rgen") +
                               person("uid=plain," + base, "plain");
    korvanerun run;
    const runresult r = run(target, online, {{"basedn", base}});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(testutil::countmessages(r.out, "additional info: .*7-bit.*"), 1) << r.out;
    EXPECT_EQ(testutil::countmessages(r.out, "write:           1 online transactions failed"), 1)
        << r.out;
    // The entry after the refused one is added all the same.
    EXPECT_NE(testutil::ldapdump(base, "one").find("dn: uid=plain," + base), std::string::npos);
}

}  // namespace
