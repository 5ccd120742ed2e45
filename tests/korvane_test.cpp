// The driver: options, version banner, usage text, exit statuses and the
// start-up lines of a run.
#include "korvane.h"

#include <syslog.h>

#include <cctype>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::korvane;
using testutil::normalize;
using testutil::runresult;

// Compared with the whole of standard output, so any edit to the program's text or version must be
// made here too. The run table further down also uses this string to recognise the case that must
// exit with 0.
const std::string banner =
    "korvane 1.0.0 Copyright (C) 2026 The korvane developers <korvane@example.org>\n"
    "This program comes with ABSOLUTELY NO WARRANTY.\n"
    "This is free software, and you are welcome to redistribute it\n"
    "under certain conditions; see the file LICENSE that comes with\n"
    "the program for the licence terms (MIT).\n";

// Follows the banner with nothing between them. The list ends in a newline like the banner,
// because the comparison is exact to the last character.
const std::string usage =
    "usage: korvane [options] -p profile\n"
    "                 options: -c configfile\n"
    "                 options: -d loglevel 0|1|2\n"
    "                 options: -f ldiffile\n"
    "                 options: -j summaryfile (JSON run summary, - for standard error)\n"
    "                 options: -l logfile\n"
    "                 options: -n (dry run: apply nothing online)\n"
    "                 options: -s local[0-7] (syslog facility)\n"
    "                 options: -v (print version and exit)\n"
    "                 options: -w seconds (wait for another run's lock)\n";

// ---- command lines that end with the banner ----

struct bannercase {
    std::vector<std::string> args;
    int status;
    // True expects banner plus usage on stdout, false the banner alone. It is independent of
    // status: -h prints the usage with 0, a wrong command line prints it with 1.
    bool withusage;
    std::string err;  // what stderr must contain ("" : stderr is empty)
};

TEST(DriverOptions, BannerUsageAndStatus)
{
    // Any configuration read would log to stdout: this path does not exist.
    const std::string c = "/nonexistent/korvane.conf";
    // The first -v or -h reached decides: "-h -v" still prints the usage, and "-x -v" exits with 0
    // although the complaint about x is already on stderr. Without either, one bad value is enough
    // to fail: a later "-s local0" does not make up for "-s local8". For -w, 86401 is one second
    // more than a day, and the twenty nines do not fit in 64 bits.
    const bannercase cases[] = {
        {{}, 1, true, ""},
        {{"-v"}, 0, false, ""},
        {{"-h"}, 0, true, ""},
        {{"-h", "-p", "p", "-c", c}, 0, true, ""},
        {{"-p", "p", "-c", c, "-h"}, 0, true, ""},
        {{"-v", "-d", "2"}, 0, false, ""},
        {{"-h", "-v"}, 0, true, ""},
        {{"-v", "-x"}, 0, false, ""},  // nothing after -v is looked at
        {{"-x", "-v"}, 0, false, "invalid option -- 'x'"},
        {{"-s", "local8", "-v"}, 0, false, ""},  // errors before -v do not matter
        {{"-x", "-p", "p", "-c", c}, 1, true, "invalid option -- 'x'"},
        {{"-c", c, "-p"}, 1, true, "option requires an argument -- 'p'"},
        {{"-d", "1", "-c", c}, 1, true, ""},  // no profile
        {{"-s", "LOCAL0", "-p", "p", "-c", c}, 1, true, ""},
        {{"-s", "local8", "-p", "p", "-c", c}, 1, true, ""},
        {{"-s", "local", "-p", "p", "-c", c}, 1, true, ""},
        {{"-s", "local8", "-s", "local0", "-p", "p", "-c", c}, 1, true, ""},
        {{"-c", c, "file", "-p", "p"}, 1, true, ""},  // parsing stops at "file"
        {{"-c", c, "--", "-p", "p"}, 1, true, ""},
        // An argument left over (a file name without -f) is a wrong command
        // line, not a run that reads standard input.
        {{"-p", "p", "-c", c, "in.ldif"}, 1, true, ""},
        {{"-p", "p", "-c", c, "--", "-v"}, 1, true, ""},
        {{"-p", "p", "-c", c, "file", "-v"}, 1, true, ""},
        {{"--version", "-p", "p"}, 0, false, ""},
        {{"--help"}, 0, true, ""},
        {{"-p", "p", "--help", "-c", c}, 0, true, ""},
        {{"--bogus", "-p", "p", "-c", c}, 1, true, "unrecognized option"},
        // The wait for the lock: whole seconds from 0 to a day.
        {{"-w", "10s", "-p", "p", "-c", c}, 1, true, ""},
        {{"-w", "-1", "-p", "p", "-c", c}, 1, true, ""},
        {{"-w", "", "-p", "p", "-c", c}, 1, true, ""},
        {{"-w", "86401", "-p", "p", "-c", c}, 1, true, ""},
        {{"-w", "99999999999999999999", "-p", "p", "-c", c}, 1, true, ""},
        {{"-p", "p", "-c", c, "-w"}, 1, true, "option requires an argument -- 'w'"},
    };
    for (const auto& tc : cases) {
        std::string line;
        for (const auto& a : tc.args) line += a + " ";
        SCOPED_TRACE(line);
        const runresult r = korvane(tc.args);
        EXPECT_EQ(r.status, tc.status);
        // Equality, not a search: a single log line from a run that got as far as opening the
        // configuration would fail the case.
        EXPECT_EQ(r.out, tc.withusage ? banner + usage : banner);
        // An empty string is found in any text, so the search below would pass whatever stderr
        // held; silence needs its own check.
        if (tc.err.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(tc.err), std::string::npos) << r.err;
    }
}

// ---- command lines that start a run ----

struct runcase {
    std::vector<std::string> args;
    std::string out;  // normalised stdout; "{P}" stands for the missing path
};

// Neither path is ever created, so each run that gets past its options stops at opening the
// configuration, and the path in that message shows which -c won.
TEST(DriverOptions, RunStartsWithTheLastSettings)
{
    testutil::tempdir dir;
    const std::string missing = dir.file("none.conf");
    const std::string other = dir.file("other.conf");
    const std::string fail =
        "T: fopen() of {P} failed: file: ldapconf, line: N\n"
        "T: strerror(): No such file or directory\n";
    // Expected only where the last -d is 1. The case "-d 2 -d 0" expects the failure lines alone,
    // which shows that the later level replaces the earlier one.
    const std::string start = "T: korvane 1.0.0 <korvane@example.org>\n\n";
    const runcase cases[] = {
        {{"-c", missing, "-p", "p"}, fail},
        {{"-d", "1", "-p", "first", "-c", missing, "-p", "second"},
         start + "T: profile:           [second]\nT: config file:       [{P}]\n" + fail},
        {{"-c", other, "-c", missing, "-p", "p"}, fail},
        {{"-d", "2", "-d", "0", "-c", missing, "-p", "p"}, fail},
        {{"-s", "LOCAL0", "-s", "local0", "-s", "x", "-c", missing, "-p", "p", "-v"}, banner},
        // "--" with nothing after it ends the options.
        {{"-p", "p", "-c", missing, "--"}, fail},
    };
    for (const auto& tc : cases) {
        std::string line;
        for (const auto& a : tc.args) line += a + " ";
        SCOPED_TRACE(line);
        const runresult r = korvane(tc.args);
        std::string expected = tc.out;
        // Each pass searches from the start again, so the loop ends only because the path itself
        // holds no "{P}". The "second" case takes two passes, one for the config file line and one
        // for the fopen() line; the banner takes none.
        for (auto at = expected.find("{P}"); at != std::string::npos; at = expected.find("{P}"))
            expected.replace(at, 3, missing);
        EXPECT_EQ(normalize(r.out), expected);
        // The status is derived from the expected text, so a new case that prints the banner but
        // exits with 1 would need a field of its own.
        EXPECT_EQ(r.status, tc.out == banner ? 0 : 1);
        EXPECT_EQ(r.err, "");
    }
}

// An empty -c does not fall back to the default path: the message has two spaces where the name
// would stand.
TEST(DriverOptions, EmptyConfigPathIsUsedAsGiven)
{
    const runresult r = korvane({"-c", "", "-p", "p"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(normalize(r.out),
              "T: fopen() of  failed: file: ldapconf, line: N\n"
              "T: strerror(): No such file or directory\n");
}

TEST(DriverOptions, DefaultConfigPath)
{
    const std::string path = ldifdefaultconfig();
    const std::string tail = "/share/korvane/korvane.conf";
    // Must stop the test here: with a shorter path the unsigned subtraction below would wrap round
    // and substr() would throw.
    ASSERT_GT(path.size(), tail.size());
    EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
    EXPECT_EQ(path[0], '/');
    // Without -c the run reads that path.
    const runresult r = korvane({"-d", "1", "-p", "p", "-f", "/dev/null"});
    // Level 1 is needed for the start-up lines. The exit status is left unchecked, since it
    // depends on whether a configuration is installed at that path.
    const std::string out = normalize(r.out);
    EXPECT_NE(out.find("T: profile:           [p]\nT: config file:       [" + path + "]\n"),
              std::string::npos)
        << out;
}

TEST(DriverFacility, NamesAreComparedExactly)
{
    const int codes[] = {LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2, LOG_LOCAL3,
                         LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7};
    for (int i = 0; i < 8; ++i) {
        const std::string name = "local" + std::to_string(i);
        EXPECT_EQ(ldiffacility(name.c_str()), codes[i]) << name;
        // The same code as a number: local3 is 128 + 24 = 152.
        EXPECT_EQ(ldiffacility(name.c_str()), 128 + 8 * i) << name;
    }
    // Case, blanks and a missing digit all count, and "user" is refused although syslog has a
    // facility of that name.
    for (const char* bad :
         {"LOCAL0", "Local1", "local8", "local", "local0 ", " local0", "", "user"})
        EXPECT_EQ(ldiffacility(bad), -1) << bad;
}

}  // namespace
