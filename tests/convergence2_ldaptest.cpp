// Runs that must bring the directory in line at once and keep every entry
// that is still wanted: subtrees dropped and added, an object class gained
// with its required attributes, DNs the server writes differently, a
// compound group, a DN given twice and a value under an attribute option.
// They run against slapd and against 389 Directory Server.
#include <algorithm>
#include <string>
#include <vector>

#include "korvaneruns.h"
#include "testutil.h"

namespace {

using namespace korvaneruns;
using testutil::runresult;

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
    const std::string target = "dn: " + dn + "\n" + testutil::personclasses +
                               "objectClass: posixAccount\n"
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

    struct namecase {
        const char* name;
        std::string ldif;
    };
    std::vector<namecase> cases = {
        // The library keeps the two blanks; the server's matching does not.
        {"spaces", person("cn=John  Smith," + base, "js", "cn: John Smith\ndescription: old\n")},
    };
    // 389 Directory Server does not take an attribute's other name in a DN
    // for the same entry (userid=al is another DN than uid=al there).
    const bool aliases = !testutil::dirsrv();
    if (aliases)
        cases.push_back({"alias", person("userid=al," + base, "al", "description: old\n")});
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

    // A change in such an entry modifies it where it stands, under the DN
    // the server wrote.
    const std::string changed =
        person("cn=John  Smith," + base, "js", "cn: John Smith\ndescription: new\n") +
        person(aliases ? "userid=al," + base : "uid=al," + base, "al", "description: new\n");
    korvanerun offrun;
    const runresult off = offrun(changed, offline, {{"basedn", base}});
    EXPECT_EQ(off.status, 0) << off.out;
    const std::string mods = testutil::readfile(offrun.modfile);
    EXPECT_NE(mods.find("dn: cn=John Smith," + base + "\nchangetype: modify\n"), std::string::npos)
        << mods;
    EXPECT_NE(mods.find("dn: uid=al," + base + "\nchangetype: modify\n"), std::string::npos)
        << mods;
    EXPECT_EQ(mods.find("John  Smith"), std::string::npos) << mods;
    EXPECT_EQ(mods.find("userid"), std::string::npos) << mods;
    korvanerun run;
    const runresult r = run(changed, online, {{"basedn", base}});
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
    // The second record starts after the first one's lines; it is said
    // once, on its DN line, and its attribute lines are skipped quietly.
    const int start = static_cast<int>(std::count(first.begin(), first.end(), '\n')) + 1;
    const std::vector<std::string> want = {"read: warning: duplicate dn ignored in line " +
                                               std::to_string(start) + ", first in line 1:",
                                           "read: [dn: UID=d," + tree.dn + "]"};
    testutil::expectmessages(testutil::messages(r.out), want);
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
    EXPECT_EQ(testutil::readfile(offrun.modfile),
              "dn: " + dn + "\nchangetype: modify\ndelete: cn;lang-de\ncn;lang-de: Johann\n-\n\n");

    korvanerun run;
    const runresult r = run(target, online, {{"basedn", tree.dn}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::ldapdump(tree.dn, "one"), testutil::sortldif(target));
}

}  // namespace
