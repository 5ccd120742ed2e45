// The driver against the test server: a run whose profile section is missing
// ends normally when the input holds no entry, and fails at the first
// profile lookup when it holds one.
#include <string>

#include "testutil.h"

namespace {

using testutil::korvane;
using testutil::runresult;
using testutil::stripstamps;

// An input without entries is most often an upstream failure: the one line
// of such a run at level 0.
const std::string noentries =
    "warning: no LDIF entries in the input: nothing compared, nothing deleted\n";

TEST(DriverRun, MissingProfileSectionWithEmptyInputEndsWithStatus0)
{
    KORVANE_REQUIRE_LDAP();
    testutil::tempdir dir;
    // Only the profile "other" exists; "test" is asked for.
    const std::string conf =
        dir.write("k.conf", testutil::config({{"offlineupdate", "yes"}}, {}, "other"));
    const std::string empty = dir.write("empty.ldif", "\n# no entry\n\n");

    // From a file and from standard input, one warning at level 0 and the
    // status of a normal run.
    runresult r = korvane({"-c", conf, "-p", "test", "-f", empty});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(stripstamps(r.out), noentries);
    r = korvane({"-c", conf, "-p", "test"}, "");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(stripstamps(r.out), noentries);

    r = korvane({"-d", "1", "-c", conf, "-p", "test", "-f", empty});
    EXPECT_EQ(r.status, 0) << r.out;
    // The start-up lines, the reader's own summary, then the normal end.
    const std::string out = stripstamps(r.out);
    const std::string head =
        "korvane 1.0.0 <korvane@example.org>\n\n"
        "profile:           [test]\n"
        "config file:       [" +
        conf + "]\n";
    const std::string tail = "\n" + noentries + "no ldif entries found, normal exit...\n";
    EXPECT_EQ(out.substr(0, head.size()), head) << out;
    ASSERT_GT(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    EXPECT_EQ(r.err, "");
}

TEST(DriverRun, ARunThatCanChangeNothingSaysSo)
{
    KORVANE_REQUIRE_LDAP();
    testutil::tempdir dir;
    const std::string empty = dir.write("empty.ldif", "\n");
    const std::string notice =
        "warning: onlineupdate and offlineupdate are both off: this run changes nothing\n";
    const struct {
        std::map<std::string, std::string> global;
        std::vector<std::string> extra;
        bool said;
    } cases[] = {
        {{}, {}, true},
        {{{"offlineupdate", "yes"}}, {}, false},
        {{{"onlineupdate", "yes"}}, {}, false},
        {{}, {"-n"}, false},  // a dry run says so itself, at level 1
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{
            "-c", dir.write("k.conf", testutil::config(c.global)), "-p", "test", "-f", empty};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const runresult r = korvane(args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(stripstamps(r.out), (c.said ? notice : "") + noentries);
    }
}

TEST(DriverRun, ProfileInOtherLetterCaseIsNotFound)
{
    KORVANE_REQUIRE_LDAP();
    testutil::tempdir dir;
    const std::string conf = dir.write("k.conf", testutil::config({{"offlineupdate", "yes"}}));
    const std::string ldif =
        dir.write("one.ldif", "dn: uid=a," + testutil::ldapenvironment()->suffix +
                                  "\nobjectClass: inetOrgPerson\nuid: a\nsn: a\ncn: a\n");
    const runresult r = korvane({"-c", conf, "-p", "TEST", "-f", ldif});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(stripstamps(r.out),
              "error: requested variable [TEST]:basedn not found\nno profile "
              "[TEST] in " +
                  conf + " (profiles: test)\n");
}

}  // namespace

namespace {

// The progress line goes to standard error when it is a terminal, and only
// then; the log lines stay as they are.
TEST(DriverRun, ProgressLineOnlyOnATerminal)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    testutil::tempdir dir;
    // One entry in the directory for pass 2 to find.
    ASSERT_EQ(testutil::ldapadd("dn: uid=gone," + tree.dn +
                                "\nobjectClass: inetOrgPerson\nuid: gone\ncn: g\nsn: g\n")
                  .status,
              0);
    std::string input;
    for (int i = 0; i < 600; ++i) {
        const std::string uid = "p" + std::to_string(i);
        input += "dn: uid=" + uid + "," + tree.dn + "\nobjectClass: inetOrgPerson\nuid: " + uid +
                 "\ncn: " + uid + "\nsn: " + uid + "\n\n";
    }
    const std::string ldif = dir.write("in.ldif", input);
    const std::string conf =
        dir.write("k.conf", testutil::config({{"offlineupdate", "yes"},
                                              {"modfile", dir.file("mod.ldif")},
                                              {"addfile", dir.file("add.ldif")}},
                                             {{"basedn", tree.dn}}));
    const std::vector<std::string> args{
        testutil::korvanebin(), "-c", conf, "-p", "test", "-f", ldif};

    // Through a pipe: nothing on standard error.
    const runresult piped = testutil::run(args);
    EXPECT_EQ(piped.status, 0) << piped.out;
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out, "");

    // On a pseudo-terminal (script gives the run one): the lines of the
    // read and of both passes, each cleared again.
    std::string command;
    for (const auto& a : args) command += "'" + a + "' ";
    const runresult tty = testutil::run({"script", "-qfec", command, "/dev/null"});
    EXPECT_EQ(tty.status, 0) << tty.out << tty.err;
    for (const char* phase : {"reading: ", "pass 1: ", "pass 2: "})
        EXPECT_NE(tty.out.find(std::string("\r\033[K") + phase), std::string::npos) << phase << "\n"
                                                                                    << tty.out;
    EXPECT_NE(tty.out.find("of 600 entries"), std::string::npos) << tty.out;
    // The line is cleared at the end: the output ends with the clearing.
    EXPECT_EQ(tty.out.substr(tty.out.size() - 4), "\r\033[K") << tty.out;
}

}  // namespace
