// Runs that must bring the directory in line at once and keep every entry
// that is still wanted: subtrees dropped and added, an object class gained
// with its required attributes, DNs the server writes differently, a
// compound group, a connection dropped in the middle of the online run, a
// DN given twice, a password the bind cannot read and a value under an
// attribute option.
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::runresult;

const std::vector<std::string> nothingleft = {
    "delta:           0 modify    entries",    "delta:           0 - replace attributes",
    "delta:           0 - add     attributes", "delta:           0 - delete  attributes",
    "delta:           0 add       entries",    "delta:           0 - add     attributes",
    "delta:           0 delete    entries",
};

std::vector<std::string> deltalines(const std::string& out)
{
    std::vector<std::string> lines;
    for (const std::string& m : testutil::messages(out, testutil::shortline::drop))
        if (m.rfind("delta:", 0) == 0) lines.push_back(m);
    return lines;
}

std::string replaceall(std::string text, const std::string& from, const std::string& to)
{
    for (auto pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// One korvane run in a folder of its own: configuration, input and the two
// offline files.
struct korvanerun {
    testutil::tempdir dir;
    std::string modfile = dir.file("mod.ldif");
    std::string addfile = dir.file("add.ldif");

    runresult operator()(const std::string& ldif, std::map<std::string, std::string> global,
                         std::map<std::string, std::string> profile, const std::string& level = "1")
    {
        global.emplace("modfile", modfile);
        global.emplace("addfile", addfile);
        const std::string conf = dir.write("conf", testutil::config(global, profile));
        const std::string input = dir.write("input.ldif", ldif);
        return testutil::korvane({"-c", conf, "-p", "test", "-d", level, "-f", input});
    }
};

const std::map<std::string, std::string> online = {{"onlineupdate", "yes"},
                                                   {"offlineupdate", "no"}};
const std::map<std::string, std::string> offline = {{"onlineupdate", "no"},
                                                    {"offlineupdate", "yes"}};

std::string ou(const std::string& dn, const std::string& name, const std::string& id)
{
    return "dn: " + dn + "\nobjectClass: top\nobjectClass: organizationalUnit\nou: " + name +
           "\ndescription: " + id + "\n\n";
}

std::string person(const std::string& dn, const std::string& uid, const std::string& rest = "")
{
    return "dn: " + dn + "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + uid +
           "\nsn: " + uid + "\n" + rest + "\n";
}

// The directory before and after, under base: the subtree ou=old of three
// levels goes, the subtree ou=new of three levels comes. The group is
// compound (people and units), the entries are found by description.
std::string subtreesbefore(const std::string& base, const std::string& basename)
{
    return ou(base, basename, "id-base") + ou("ou=old," + base, "old", "id-old") +
           ou("ou=mid,ou=old," + base, "mid", "id-mid") +
           person("uid=p1,ou=mid,ou=old," + base, "p1", "description: id-p1\n") +
           person("uid=p0,ou=old," + base, "p0", "description: id-p0\n") +
           person("uid=keep," + base, "keep", "description: id-keep\n");
}
std::string subtreesafter(const std::string& base, const std::string& basename)
{
    return ou(base, basename, "id-base") +
           person("uid=keep," + base, "keep", "description: id-keep\n") +
           ou("ou=new," + base, "new", "id-new") + ou("ou=sub,ou=new," + base, "sub", "id-sub") +
           person("uid=p2,ou=sub,ou=new," + base, "p2", "description: id-p2\n");
}
const std::map<std::string, std::string> compound = {
    {"filter", "description"},
    {"group", "|(objectClass=inetOrgPerson)(objectClass=organizationalUnit)"}};

std::map<std::string, std::string> withbase(std::map<std::string, std::string> profile,
                                            const std::string& base)
{
    profile["basedn"] = base;
    return profile;
}

std::string basename(const std::string& dn)
{
    return dn.substr(3, dn.find(',') - 3);
}

TEST(Convergence2, SubtreesDroppedAndAddedInOneOnlineRun)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string& base = tree.dn;
    // The base entry is part of the data: it gets its description first.
    ASSERT_EQ(testutil::ldapmodify("dn: " + base +
                                   "\nchangetype: modify\nadd: description\ndescription: id-base\n")
                  .status,
              0);
    const std::string before = subtreesbefore(base, basename(base));
    ASSERT_EQ(testutil::ldapadd(before.substr(before.find("\n\n") + 2)).status, 0);
    const std::string after = subtreesafter(base, basename(base));

    korvanerun run;
    const runresult first = run(after, online, withbase(compound, base), "2");
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(testutil::ldapdump(base), testutil::sortldif(after));
    // Children went before their parents.
    const auto lines = testutil::messages(first.out, testutil::shortline::drop);
    std::vector<std::string> deletes;
    for (const auto& l : lines)
        if (l.rfind("success: delete  ", 0) == 0) deletes.push_back(l.substr(17));
    EXPECT_EQ(deletes,
              (std::vector<std::string>{"uid=p1,ou=mid,ou=old," + base, "ou=mid,ou=old," + base,
                                        "uid=p0,ou=old," + base, "ou=old," + base}))
        << first.out;

    const runresult second = run(after, online, withbase(compound, base));
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(deltalines(second.out), nothingleft) << second.out;
}

TEST(Convergence2, SubtreesDroppedAndAddedThroughTheOfflineFiles)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string& base = tree.dn;
    const std::string before = subtreesbefore(base, basename(base));
    ASSERT_EQ(testutil::ldapmodify("dn: " + base +
                                   "\nchangetype: modify\nadd: description\ndescription: id-base\n")
                  .status,
              0);
    ASSERT_EQ(testutil::ldapadd(before.substr(before.find("\n\n") + 2)).status, 0);
    const std::string after = subtreesafter(base, basename(base));

    korvanerun run;
    const runresult r = run(after, offline, withbase(compound, base));
    ASSERT_EQ(r.status, 0) << r.out;
    // ldapmodify stops at the first refused record: every one must pass.
    const runresult mod = testutil::ldapmodify_file(run.modfile);
    EXPECT_EQ(mod.status, 0) << mod.err << testutil::readfile(run.modfile);
    const runresult add = testutil::ldapadd(testutil::readfile(run.addfile));
    EXPECT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(testutil::ldapdump(base), testutil::sortldif(after));

    const runresult again = run(after, offline, withbase(compound, base));
    EXPECT_EQ(deltalines(again.out), nothingleft) << again.out;
}

TEST(Convergence2, ObjectClassWithItsRequiredAttributesInOneRun)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string dn = "uid=px," + tree.dn;
    ASSERT_EQ(testutil::ldapadd(person(dn, "px", "mail: px@example.com\n")).status, 0);
    // posixAccount requires uidNumber, gidNumber and homeDirectory: neither
    // the class nor the attributes are accepted alone.
    const std::string target = "dn: " + dn +
                               "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n"
                               "uid: px\ncn: px\nsn: px\nuidNumber: 1001\ngidNumber: 100\n"
                               "homeDirectory: /home/px\n\n";
    korvanerun run;
    const runresult first = run(target, online, {{"basedn", tree.dn}}, "2");
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(testutil::countmessages(first.out, "error: .*"), 0) << first.out;
    // The success lines are those of the single requests, in their order.
    EXPECT_EQ(testutil::countmessages(first.out, "success: (replace|add    |delete ) " + dn), 5)
        << first.out;
    EXPECT_EQ(testutil::ldapdump(tree.dn, "one"), testutil::sortldif(target));
    const runresult second = run(target, online, {{"basedn", tree.dn}});
    EXPECT_EQ(deltalines(second.out), nothingleft) << second.out;
}

TEST(Convergence2, DnsTheServerWritesDifferentlyNameTheSameEntry)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string& base = tree.dn;
    ASSERT_EQ(testutil::ldapadd(
                  person("cn=John Smith," + base, "js", "cn: John Smith\ndescription: old\n") +
                  person("uid=al," + base, "al", "description: old\n"))
                  .status,
              0);
    const std::string dump = testutil::ldapdump(base, "one");

    struct {
        const char* name;
        std::string ldif;
    } cases[] = {
        // The library keeps the two blanks; the server's matching does not.
        {"spaces", person("cn=John  Smith," + base, "js", "cn: John Smith\ndescription: old\n")},
        {"alias", person("userid=al," + base, "al", "description: old\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& mode : {online, offline}) {
            korvanerun run;
            // Both entries are in the input, so only pass 1 decides.
            const std::string other =
                c.ldif.find("userid") != std::string::npos
                    ? person("cn=John Smith," + base, "js", "cn: John Smith\ndescription: old\n")
                    : person("uid=al," + base, "al", "description: old\n");
            const runresult r = run(c.ldif + other, mode, {{"basedn", base}}, "2");
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(deltalines(r.out), nothingleft) << r.out;
            EXPECT_EQ(testutil::countmessages(r.out, "same   entry: .*"), 1) << r.out;
            EXPECT_EQ(testutil::ldapdump(base, "one"), dump);
        }
    }

    // A change in such an entry modifies it where it stands.
    korvanerun run;
    const runresult r =
        run(person("cn=John  Smith," + base, "js", "cn: John Smith\ndescription: new\n") +
                person("userid=al," + base, "al", "description: new\n"),
            online, {{"basedn", base}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::ldapdump(base, "one"),
              replaceall(dump, "description: old", "description: new"));
}

TEST(Convergence2, SecondRecordOfOneDnIsIgnored)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string dn = "uid=d," + tree.dn;
    ASSERT_EQ(testutil::ldapadd(person(dn, "d", "description: old\nmail: d@example.com\n")).status,
              0);
    const std::string first = person(dn, "d", "description: first\n");
    const std::string second = person("UID=d," + tree.dn, "d", "telephoneNumber: 1\n");
    korvanerun run;
    const runresult r = run(first + second, online, {{"basedn", tree.dn}}, "0");
    EXPECT_EQ(r.status, 0) << r.out;
    testutil::expectmessages(
        testutil::messages(r.out),
        {"read: warning: duplicate dn ignored in line 8, first in line 1:",
         "read: [dn: UID=d," + tree.dn + "]",
         "fread: warning, unexpected attribute in line 9:", "read: [objectClass: inetOrgPerson]",
         "fread: warning, unexpected attribute in line 10:", "read: [uid: d]",
         "fread: warning, unexpected attribute in line 11:", "read: [cn: d]",
         "fread: warning, unexpected attribute in line 12:", "read: [sn: d]",
         "fread: warning, unexpected attribute in line 13:", "read: [telephoneNumber: 1]"});
    EXPECT_EQ(testutil::ldapdump(tree.dn, "one"), testutil::sortldif(first));
}

TEST(Convergence2, ValueUnderAnAttributeOptionIsDeleted)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string dn = "uid=j," + tree.dn;
    const std::string target = person(dn, "j", "description: d\n");
    ASSERT_EQ(testutil::ldapadd(person(dn, "j", "description: d\ncn;lang-de: Johann\n")).status, 0);

    korvanerun offrun;
    const runresult off = offrun(target, offline, {{"basedn", tree.dn}});
    ASSERT_EQ(off.status, 0) << off.out;
    EXPECT_EQ(
        testutil::readfile(offrun.modfile),
        "dn: " + dn + "\nchangetype: modify\ndelete: cn;lang-de\ncn;lang-de:: Sm9oYW5u\n-\n\n");

    korvanerun run;
    const runresult r = run(target, online, {{"basedn", tree.dn}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::ldapdump(tree.dn, "one"), testutil::sortldif(target));
}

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
