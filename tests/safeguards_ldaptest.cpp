// Whole runs against the test directory for the settings a production run
// needs: the bind password from a file, the limit on entry deletions, the
// base entry that is never deleted, the dry run, and the lock that keeps a
// second run of one configuration away, and file URLs that never read
// outside fileurlbase, whatever is swapped under it meanwhile.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "korvaneruns.h"
#include "testutil.h"

namespace {

using testutil::runresult;

std::string person(const std::string& uid, const std::string& base)
{
    return "dn: uid=" + uid + "," + base + "\nobjectClass: inetOrgPerson\nuid: " + uid +
           "\nsn: " + uid + "\ncn: " + uid + "\n";
}

std::string people(const std::string& base, int first, int last)
{
    std::string ldif;
    for (int i = first; i < last; ++i) ldif += person("p" + std::to_string(i), base) + "\n";
    return ldif;
}

std::string persons(const std::string& base)
{
    return testutil::ldapdump(base, "one", "(objectClass=inetOrgPerson)");
}

// A run of the binary with basedn = base and offline files in dir.
struct korvanerun {
    testutil::tempdir dir;
    std::string modfile = dir.file("mod.ldif");
    std::string addfile = dir.file("add.ldif");

    std::string conf(const std::string& base, std::map<std::string, std::string> global,
                     std::map<std::string, std::string> profile)
    {
        global.emplace("modfile", modfile);
        global.emplace("addfile", addfile);
        global.emplace("offlineupdate", "yes");
        global.emplace("onlineupdate", "yes");
        profile.emplace("basedn", base);
        return dir.write("k.conf", testutil::config(global, profile));
    }
    runresult operator()(const std::string& base, const std::string& ldif,
                         const std::map<std::string, std::string>& global,
                         const std::map<std::string, std::string>& profile,
                         const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args{"-c", conf(base, global, profile), "-p", "test",
                                      "-f", dir.write("in.ldif", ldif)};
        args.insert(args.end(), extra.begin(), extra.end());
        return testutil::korvane(args);
    }
};

TEST(RootPwFile, PasswordWithHashAndBlanksIsTakenAsWritten)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    // A user of its own with a password the configuration file cannot hold.
    const std::string password = "pa# ss word";
    const std::string user = "cn=binder," + tree.dn;
    ASSERT_EQ(testutil::ldapadd(
                  "dn: " + user +
                  "\nobjectClass: person\ncn: binder\nsn: binder\nuserPassword: " + password + "\n")
                  .status,
              0);
    struct pwcase {
        const char* name;
        std::string content;
        int status;
    };
    const pwcase cases[] = {
        {"first line with its line end", password + "\nsecond line\n", 0},
        {"first line without a line end", password, 0},
        {"first line with CR LF", password + "\r\n", 0},
        {"a trailing blank is part of it", password + " \n", 1},
    };
    for (const pwcase& c : cases) {
        SCOPED_TRACE(c.name);
        korvanerun run;
        const std::string pwfile = run.dir.write("pw", c.content);
        const runresult r =
            run(tree.dn, person("p1", tree.dn),
                {{"rootdn", user}, {"rootpw", ""}, {"rootpwfile", pwfile}, {"onlineupdate", "no"}},
                {}, {"-d", "2"});
        EXPECT_EQ(r.status, c.status) << r.out;
        // Neither the password nor a piece of it reaches the log.
        EXPECT_EQ(r.out.find("pa# ss"), std::string::npos) << r.out;
        if (c.status == 0)
            EXPECT_NE(testutil::readfile(run.addfile).find("dn: uid=p1," + tree.dn),
                      std::string::npos);
        else
            EXPECT_GT(testutil::countmessages(r.out, "ldap_sasl_bind_s\\(\\) failed.*"), 0)
                << r.out;
    }
}

TEST(RootPwFile, ConfigurationFaults)
{
    KORVANE_REQUIRE_LDAP();
    korvanerun run;
    const std::string missing = run.dir.file("nopw");
    const std::string empty = run.dir.write("emptypw", "\nsecret\n");
    const std::string good = run.dir.write("pw", testutil::ldapenvironment()->rootpw + "\n");
    struct faultcase {
        std::map<std::string, std::string> global;
        std::string message;
    };
    const faultcase cases[] = {
        {{{"rootpwfile", good}},
         "config error: parameters [global] rootpw and rootpwfile both given"},
        {{{"rootpw", ""}}, "config error: parameter [global] rootpw missing"},
        {{{"rootpw", ""}, {"rootpwfile", missing}},
         "config error: rootpwfile " + missing + " cannot be read: No such file or directory"},
        {{{"rootpw", ""}, {"rootpwfile", run.dir.path}},
         "config error: rootpwfile " + run.dir.path + " cannot be read: Is a directory"},
        {{{"rootpw", ""}, {"rootpwfile", empty}},
         "config error: rootpwfile " + empty + " holds no password"},
    };
    for (const faultcase& c : cases) {
        SCOPED_TRACE(c.message);
        const runresult r = run(testutil::ldapenvironment()->suffix, "", c.global, {});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(testutil::stripstamps(r.out), c.message + "\n");
    }
}

TEST(GroupFilter, WithOrWithoutItsParenthesesGivesTheSameDelta)
{
    KORVANE_REQUIRE_LDAP();
    // Four people in scope and an organizational unit outside the group; the
    // input changes one, drops one and adds one.
    testutil::ldapsubtree tree;
    const std::string unit =
        "dn: ou=unit," + tree.dn + "\nobjectClass: organizationalUnit\nou: unit\n\n";
    ASSERT_EQ(testutil::ldapadd(people(tree.dn, 0, 4) + unit).status, 0);
    const std::string input = people(tree.dn, 0, 2) + person("p2", tree.dn) +
                              "description: changed\n\n" + people(tree.dn, 4, 5);
    const char* groups[] = {
        "objectClass=inetOrgPerson",
        "(objectClass=inetOrgPerson)",
        "(&(objectClass=inetOrgPerson)(objectClass=person))",
        "&(objectClass=inetOrgPerson)(objectClass=person)",
        "(|(objectClass=inetOrgPerson)(uid=nobody\\29))",
    };
    std::string mod, add;
    for (const char* group : groups) {
        SCOPED_TRACE(group);
        korvanerun run;
        const runresult r = run(tree.dn, input, {{"onlineupdate", "no"}},
                                {{"group", group}, {"deleteentry", "yes"}, {"addentry", "yes"}});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        const std::string m = testutil::readfile(run.modfile), a = testutil::readfile(run.addfile);
        EXPECT_NE(m.find("dn: uid=p3," + tree.dn + "\nchangetype: delete\n"), std::string::npos)
            << m;
        EXPECT_NE(m.find("dn: uid=p2," + tree.dn + "\nchangetype: modify\n"), std::string::npos)
            << m;
        EXPECT_EQ(m.find("ou=unit"), std::string::npos) << m;
        EXPECT_NE(a.find("dn: uid=p4," + tree.dn + "\n"), std::string::npos) << a;
        if (mod.empty()) {
            mod = m;
            add = a;
        }
        EXPECT_EQ(m, mod);
        EXPECT_EQ(a, add);
    }
}

TEST(GroupFilter, FilterTheLibraryRefusesEndsTheRunNamingGroup)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    ASSERT_EQ(testutil::ldapadd(people(tree.dn, 0, 2)).status, 0);
    const std::string before = persons(tree.dn);
    const std::pair<const char*, const char*> cases[] = {
        // Two filters side by side are not one filter: wrapped, still wrong.
        {"(objectClass=inetOrgPerson)(uid=p0)", "((objectClass=inetOrgPerson)(uid=p0))"},
        {"objectClass=inetOrgPerson)", "(objectClass=inetOrgPerson))"},
        {"(objectClass=inetOrgPerson", "((objectClass=inetOrgPerson)"},
    };
    for (const auto& [group, filter] : cases) {
        SCOPED_TRACE(group);
        korvanerun run;
        const runresult r =
            run(tree.dn, people(tree.dn, 1, 2), {}, {{"group", group}, {"deleteentry", "yes"}});
        EXPECT_EQ(r.status, 1) << r.out;
        testutil::expectmessages(
            testutil::messages(r.out),
            {"error: [test] group: the filter " + std::string(filter) + " is refused",
             "ldap_err2string(): Bad search filter"});
        EXPECT_EQ(persons(tree.dn), before);
    }
}

// A group that matches none of the scope (a typo) is said once, first, with
// the size of the scope; then the first 20 entries it leaves alone and a
// count of the rest. A group that matches some entries names each entry it
// leaves alone, as before.
TEST(GroupFilter, AGroupThatMatchesNothingIsSaidOnceThenTwentyEntries)
{
    KORVANE_REQUIRE_LDAP();
    struct row {
        const char* group;
        int people;        // in the directory and in the input
        int summary;       // "matches 0 of N" lines
        int named;         // entries named one by one
        const char* more;  // the count line of the rest; none: no such line
    };
    const row rows[] = {
        {"objectClass=inetOrgPersn", 25, 1, 20,
         "error: and 5 more entries that do not match group \\[objectClass=inetOrgPersn\\]: left "
         "alone"},
        {"objectClass=inetOrgPersn", 3, 1, 3, nullptr},
        {"(|(uid=p1)(uid=p3))", 5, 0, 3, nullptr},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(std::string(c.group) + ", " + std::to_string(c.people));
        testutil::ldapsubtree tree;
        ASSERT_EQ(testutil::ldapadd(people(tree.dn, 0, c.people)).status, 0);
        const std::string before = persons(tree.dn);
        korvanerun run;
        const runresult r = run(tree.dn, people(tree.dn, 0, c.people), {}, {{"group", c.group}});
        EXPECT_EQ(r.status, 2) << r.out;
        const std::vector<std::string> lines = testutil::messages(r.out, testutil::shortline::fail);
        ASSERT_FALSE(lines.empty());
        // The base entry is in scope too.
        const std::string summary = "error: group \\[" + std::string(c.group) +
                                    "\\] matches 0 of " + std::to_string(c.people + 1) +
                                    " entries in scope";
        EXPECT_EQ(testutil::countmessages(r.out, summary), c.summary) << r.out;
        if (c.summary != 0) {
            EXPECT_TRUE(std::regex_match(lines.front(), std::regex(summary))) << r.out;
        }
        // Long DNs cut the lines short of their end.
        EXPECT_EQ(
            testutil::countmessages(r.out, "error: \\[uid=p[0-9]+,.* does not match group .*"),
            c.named)
            << r.out;
        EXPECT_EQ(testutil::countmessages(r.out, "error: and .* more entries .*"), c.more ? 1 : 0);
        if (c.more) {
            EXPECT_EQ(testutil::countmessages(r.out, c.more), 1) << r.out;
        }
        const int leftalone = c.summary != 0 ? c.people : c.people - 2;
        EXPECT_EQ(testutil::countmessages(
                      r.out, "error: " + std::to_string(leftalone) + " LDIF entries left alone"),
                  1)
            << r.out;
        EXPECT_EQ(persons(tree.dn), before);
    }
}

// Two profiles with files of their own: each run writes its own modfile and
// addfile, and neither touches the global ones nor the other's.
TEST(ProfileOutput, EachProfileWritesItsOwnFiles)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    ASSERT_EQ(testutil::ldapadd(people(tree.dn, 0, 2)).status, 0);
    testutil::tempdir dir;
    auto files = [&](const std::string& name) {
        return std::map<std::string, std::string>{{"basedn", tree.dn},
                                                  {"modfile", dir.file(name + "-mod.ldif")},
                                                  {"addfile", dir.file(name + "-add.ldif")}};
    };
    const std::map<std::string, std::string> global{{"onlineupdate", "no"},
                                                    {"offlineupdate", "yes"},
                                                    {"modfile", dir.file("global-mod.ldif")},
                                                    {"addfile", dir.file("global-add.ldif")}};
    const std::string a = testutil::config(global, files("a"), "a");
    const std::string b = testutil::config(global, files("b"), "b");
    const std::string conf = dir.write("k.conf", a + "\n" + b.substr(b.find("[b]")));
    // a: p0 changes its sn, p1 goes; b: p5 is new.
    const std::string changed =
        "dn: uid=p0," + tree.dn + "\nobjectClass: inetOrgPerson\nuid: p0\nsn: other\ncn: p0\n\n";
    const std::pair<const char*, std::string> runs[] = {
        {"a", changed}, {"b", people(tree.dn, 0, 2) + person("p5", tree.dn)}};
    for (const auto& [name, ldif] : runs) {
        const runresult r = testutil::korvane(
            {"-c", conf, "-p", name, "-f", dir.write(std::string(name) + ".ldif", ldif)});
        EXPECT_EQ(r.status, 0) << r.out;
    }
    const std::string amod = testutil::readfile(dir.file("a-mod.ldif"));
    EXPECT_NE(amod.find("dn: uid=p0," + tree.dn + "\nchangetype: modify\nreplace: sn\n"),
              std::string::npos)
        << amod;
    EXPECT_NE(amod.find("dn: uid=p1," + tree.dn + "\nchangetype: delete\n"), std::string::npos)
        << amod;
    EXPECT_EQ(testutil::readfile(dir.file("a-add.ldif")), "");
    EXPECT_EQ(testutil::readfile(dir.file("b-mod.ldif")), "");
    EXPECT_EQ(testutil::readfile(dir.file("b-add.ldif")).rfind("dn: uid=p5," + tree.dn + "\n", 0),
              0u);
    struct stat st {};
    for (const char* untouched : {"global-mod.ldif", "global-add.ldif"})
        EXPECT_NE(::stat(dir.file(untouched).c_str(), &st), 0) << untouched;
}

TEST(MaxDelete, NumberAndPercentageJustUnderAndJustOver)
{
    KORVANE_REQUIRE_LDAP();
    // Ten people in scope, the input names six: four deletions.
    struct limitcase {
        const char* maxdelete;
        bool applied;
        const char* message;
    };
    const limitcase cases[] = {
        {"4", true, ""},
        {"3", false, "error: 4 entry deletions exceed maxdelete 3, nothing applied online"},
        {"40%", true, ""},
        {"39%", false,
         "error: 4 entry deletions exceed maxdelete 39% of 10 entries in scope, nothing applied "
         "online"},
    };
    for (const limitcase& c : cases) {
        SCOPED_TRACE(c.maxdelete);
        testutil::ldapsubtree tree(testutil::uniquename(c.applied ? "under" : "over") +
                                   std::to_string(std::string(c.maxdelete).size()));
        ASSERT_EQ(testutil::ldapadd(people(tree.dn, 0, 10)).status, 0);
        const std::string before = persons(tree.dn);
        korvanerun run;
        const runresult r = run(tree.dn, people(tree.dn, 0, 6), {}, {{"maxdelete", c.maxdelete}});
        EXPECT_EQ(r.status, c.applied ? 0 : 1) << r.out;
        EXPECT_EQ(testutil::stripstamps(r.out), c.message[0] ? std::string(c.message) + "\n" : "");
        // The files show the four deletions either way.
        const std::string mod = testutil::readfile(run.modfile);
        for (int i = 6; i < 10; ++i)
            EXPECT_NE(mod.find("dn: uid=p" + std::to_string(i) + "," + tree.dn +
                               "\nchangetype: delete\n"),
                      std::string::npos)
                << mod;
        if (c.applied) {
            EXPECT_EQ(persons(tree.dn), testutil::sortldif(people(tree.dn, 0, 6)));
        } else {
            EXPECT_EQ(persons(tree.dn), before);
            // What would have happened, applied by hand.
            const runresult applied = testutil::ldapmodify_file(run.modfile);
            EXPECT_EQ(applied.status, 0) << applied.err;
            EXPECT_EQ(persons(tree.dn), testutil::sortldif(people(tree.dn, 0, 6)));
        }
    }
}

TEST(MaxDelete, BadValueIsAConfigurationError)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    for (const char* value : {"ten", "10 %", "%", "-1", "1.5%"}) {
        SCOPED_TRACE(value);
        korvanerun run;
        const runresult r = run(tree.dn, person("p1", tree.dn), {}, {{"maxdelete", value}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(testutil::stripstamps(r.out),
                  "config error: maxdelete should be a number or a percentage : " +
                      std::string(value) + "\n");
    }
}

TEST(DeletionPass, BaseEntryIsNeverDeleted)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    ASSERT_EQ(testutil::ldapadd(people(tree.dn, 0, 2)).status, 0);
    korvanerun run;
    // The group matches the base entry (an organizationalUnit) too.
    const runresult r = run(tree.dn, person("p0", tree.dn), {}, {{"group", "objectClass=*"}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::readfile(run.modfile),
              "dn: uid=p1," + tree.dn + "\nchangetype: delete\n\n");
    EXPECT_NE(testutil::ldapdump(tree.dn, "base"), "");
    EXPECT_EQ(persons(tree.dn), testutil::sortldif(people(tree.dn, 0, 1)));
}

TEST(DryRun, ChangesNothingOnlineAndWritesTheFiles)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    ASSERT_EQ(testutil::ldapadd(people(tree.dn, 0, 2)).status, 0);
    const std::string before = testutil::ldapdump(tree.dn);
    korvanerun run;
    const runresult r = run(tree.dn, people(tree.dn, 1, 3), {}, {}, {"-n", "-d", "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::countmessages(r.out, "dry run: +nothing is applied online"), 1) << r.out;
    EXPECT_EQ(testutil::countmessages(r.out, "write: .*online.*"), 0) << r.out;
    EXPECT_EQ(testutil::ldapdump(tree.dn), before);
    EXPECT_EQ(testutil::readfile(run.modfile),
              "dn: uid=p0," + tree.dn + "\nchangetype: delete\n\n");
    EXPECT_EQ(testutil::readfile(run.addfile), person("p2", tree.dn) + "\n");

    // The same run without -n applies the changes.
    const runresult again = run(tree.dn, people(tree.dn, 1, 3), {}, {});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(persons(tree.dn), testutil::sortldif(people(tree.dn, 1, 3)));
}

TEST(RunLock, SecondRunOfOneConfigurationEndsAtOnce)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    korvanerun run;
    const std::string conf = run.conf(tree.dn, {}, {});
    // The first run reads its input from a FIFO: it holds the lock while it
    // waits for the writer, and opening the FIFO for writing returns only
    // once that run has opened it (after taking the lock).
    const std::string fifo = run.dir.file("in.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto first = std::async(std::launch::async, [&] {
        return testutil::korvane({"-c", conf, "-p", "test", "-f", fifo});
    });
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);

    const runresult second =
        testutil::korvane({"-c", conf, "-p", "test", "-f", run.dir.write("x.ldif", "")});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(testutil::stripstamps(second.out),
              "error: another run holds the lock on " + conf + ", exiting\n");

    const std::string ldif = person("p0", tree.dn);
    EXPECT_EQ(::write(writer, ldif.data(), ldif.size()), static_cast<ssize_t>(ldif.size()));
    ::close(writer);
    const runresult r = first.get();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(persons(tree.dn), testutil::sortldif(ldif + "\n"));

    // Once the first run has ended, the lock is free again.
    const runresult third =
        testutil::korvane({"-c", conf, "-p", "test", "-f", run.dir.write("y.ldif", ldif)});
    EXPECT_EQ(third.status, 0) << third.out;
}

TEST(RunLock, SecondRunWaitsForTheLockWithW)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    korvanerun run;
    const std::string conf = run.conf(tree.dn, {}, {});
    const std::string fifo = run.dir.file("in.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The first run holds the lock while it waits for its input, which comes
    // 2 s after the second run has started.
    auto first = std::async(std::launch::async, [&] {
        return testutil::korvane({"-c", conf, "-p", "test", "-f", fifo});
    });
    // Not inherited by the second run, which would keep the FIFO open.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string ldif = person("p0", tree.dn) + "\n" + person("p1", tree.dn);
    auto second = std::async(std::launch::async, [&] {
        return testutil::korvane({"-c", conf, "-p", "test", "-d", "1", "-w", "10", "-f",
                                  run.dir.write("second.ldif", ldif)});
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string firstldif = person("p0", tree.dn);
    EXPECT_EQ(::write(writer, firstldif.data(), firstldif.size()),
              static_cast<ssize_t>(firstldif.size()));
    ::close(writer);
    const runresult r1 = first.get();
    const runresult r2 = second.get();
    EXPECT_EQ(r1.status, 0) << r1.out;
    EXPECT_EQ(r2.status, 0) << r2.out;
    // The second run waited, then did its whole job after the first.
    EXPECT_EQ(testutil::countmessages(r2.out, "waiting up to 10 seconds for the lock on .*"), 1)
        << r2.out;
    EXPECT_EQ(r2.out.find("another run holds the lock"), std::string::npos) << r2.out;
    EXPECT_EQ(testutil::countmessages(r2.out, "delta: +1 add +entries"), 1) << r2.out;
    EXPECT_EQ(persons(tree.dn), testutil::sortldif(ldif + "\n"));

    // A wait that is too short ends as a run without -w does.
    const int holder = ::open(conf.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const runresult late =
        testutil::korvane({"-c", conf, "-p", "test", "-w", "1", "-f", run.dir.write("x.ldif", "")});
    ::close(holder);
    EXPECT_EQ(late.status, 1);
    EXPECT_EQ(testutil::stripstamps(late.out),
              "error: another run holds the lock on " + conf + ", exiting\n");
}

// 50 whole runs whose records read a file under fileurlbase while a folder
// on its path is swapped, over and over, with a link to a folder outside:
// a run reads the file in the base or ends refusing the URL, and nothing
// outside the base reaches the offline files or the log.
TEST(FileUrlBase, SwappedFolderNeverLeadsOutsideDuringRuns)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    korvaneruns::korvanerun run;
    const std::string base = run.dir.path + "/files";
    const std::string outside = run.dir.path + "/outside";
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((base + "/sub").c_str(), 0700), 0);
    run.dir.write("files/sub/photo", "inside");
    const std::string secret = "outside the base";
    run.dir.write("outside/photo", secret);
    ASSERT_EQ(::symlink(outside.c_str(), (base + "/swap").c_str()), 0);
    std::string ldif;
    for (int i = 0; i < 200; ++i)
        ldif += korvaneruns::person("uid=p" + std::to_string(i) + "," + tree.dn,
                                    "p" + std::to_string(i),
                                    "description:< file://" + base + "/sub/photo\n");

    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        while (!stop)
            ::renameat2(AT_FDCWD, (base + "/sub").c_str(), AT_FDCWD, (base + "/swap").c_str(),
                        RENAME_EXCHANGE);
    });
    const std::string secret64 = "b3V0c2lkZSB0aGUgYmFzZQ==";  // base64 of the secret
    int read = 0, refused = 0;
    for (int i = 0; i < 50; ++i) {
        std::remove(run.addfile.c_str());
        const runresult r =
            run(ldif, {{"onlineupdate", "no"}, {"offlineupdate", "yes"}, {"fileurlbase", base}},
                {{"basedn", tree.dn}});
        const std::string add = r.status == 0 ? testutil::readfile(run.addfile) : "";
        for (const std::string& text : {r.out, r.err, add}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
            EXPECT_EQ(text.find(secret64), std::string::npos) << text;
        }
        if (r.status == 0) {
            ++read;
            // Every record's value is the file in the base.
            EXPECT_EQ(korvaneruns::deltalines(r.out).size(), 7u) << r.out;
            EXPECT_NE(add.find("description:: aW5zaWRl\n"), std::string::npos) << add;
        } else {
            ++refused;
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(testutil::countmessages(r.out, "error: file URL of " + base +
                                                         "/sub/photo refused: a symbolic link "
                                                         "under fileurlbase"),
                      1)
                << r.out;
        }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(read + refused, 50);
}

// How many lines of an LDIF text begin with prefix.
int countlines(const std::string& ldif, const std::string& prefix)
{
    int n = 0;
    for (std::size_t pos = 0; pos < ldif.size();) {
        const std::size_t end = std::min(ldif.find('\n', pos), ldif.size());
        n += ldif.compare(pos, prefix.size(), prefix) == 0 ? 1 : 0;
        pos = end + 1;
    }
    return n;
}

// The example configuration as shipped, pointed at the test server: the
// lines that name a key of keys get its value instead, the others stay.
std::string exampleconfig(const std::map<std::string, std::string>& keys)
{
    const std::string example =
        testutil::readfile(std::string(KORVANE_SOURCE_DIR) + "/examples/korvane.conf");
    std::string out;
    std::size_t pos = 0;
    std::map<std::string, std::string> left = keys;
    while (pos < example.size()) {
        const std::size_t end = example.find('\n', pos);
        std::string line = example.substr(pos, end - pos);
        pos = end == std::string::npos ? example.size() : end + 1;
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && line[0] != '#') {
            auto it = left.find(line.substr(0, colon));
            if (it != left.end()) {
                line = it->second.empty() ? "" : it->first + ": " + it->second;
                left.erase(it);
            }
        }
        out += line + "\n";
    }
    EXPECT_TRUE(left.empty()) << "not in the example: " << left.begin()->first;
    return out;
}

// An export without passwords, the usual case, under the example
// configuration: descriptions the export dropped go, passwords stay; with
// addonly taken out, deleteattribute: yes still keeps them, and only a list
// that names userPassword deletes them, which a dry run says at level 0.
TEST(Passwords, AnExportWithoutPasswordsWipesNone)
{
    KORVANE_REQUIRE_LDAP();
    const auto& env = *testutil::ldapenvironment();
    testutil::ldapsubtree tree;
    auto withpassword = [&](const std::string& uid) {
        return "dn: uid=" + uid + "," + tree.dn + "\nobjectClass: inetOrgPerson\nuid: " + uid +
               "\nsn: " + uid + "\ncn: " + uid + "\nuserPassword: pw-" + uid +
               "\ndescription: d\n\n";
    };
    const std::string export_ = person("a", tree.dn) + "\n" + person("b", tree.dn) + "\n";
    struct row {
        const char* name;
        std::map<std::string, std::string> profile;
        bool dryrun;
        int passwordsleft;
        const char* warning;  // the dry run's level-0 line; none: no level-0 line
    };
    const std::vector<row> rows{
        {"the example as shipped", {}, false, 2, nullptr},
        {"without addonly", {{"addonly", ""}}, false, 2, nullptr},
        {"a list that names userPassword, dry run",
         {{"addonly", ""}, {"deleteattribute", "yes, userPassword"}},
         true,
         2,
         "warning: dry run: 2 entries would lose a password attribute \\(delete\\)"},
        {"a list that names userPassword",
         {{"addonly", ""}, {"deleteattribute", "yes, userPassword"}},
         false,
         0,
         nullptr},
    };
    testutil::tempdir dir;
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(testutil::ldapadd(withpassword("a") + withpassword("b")).status, 0);
        std::map<std::string, std::string> keys{
            {"ldaphost", env.host},  {"ldapport", env.port},         {"rootdn", env.rootdn},
            {"rootpw", env.rootpw},  {"schemabase", env.schemabase}, {"onlineupdate", "yes"},
            {"offlineupdate", "no"}, {"fileurlbase", dir.path},      {"basedn", tree.dn},
        };
        keys.insert(c.profile.begin(), c.profile.end());
        const std::string conf = dir.write("k.conf", exampleconfig(keys));
        ::chmod(conf.c_str(), 0600);
        std::vector<std::string> args{"-c",     conf, "-p",
                                      "people", "-f", dir.write("in.ldif", export_)};
        if (c.dryrun) args.push_back("-n");
        const runresult r = testutil::korvane(args);
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string now = persons(tree.dn);
        EXPECT_EQ(countlines(now, "userPassword:"), c.passwordsleft) << now;
        // The descriptions go unless nothing is applied.
        EXPECT_EQ(countlines(now, "description: d"), c.dryrun ? 2 : 0) << now;
        if (c.warning) {
            EXPECT_EQ(testutil::messages(r.out, testutil::shortline::fail).size(), 1u) << r.out;
            EXPECT_EQ(testutil::countmessages(r.out, c.warning), 1) << r.out;
        } else {
            EXPECT_EQ(r.out, "");
        }
        for (const char* uid : {"a", "b"})
            testutil::ldapmodify("dn: uid=" + std::string(uid) + "," + tree.dn +
                                 "\nchangetype: delete\n");
    }
}

}  // namespace
