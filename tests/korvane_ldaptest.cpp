// The driver against the test server: a run whose profile section is missing
// ends normally when the input holds no entry, and fails at the first
// profile lookup when it holds one.
#include <string>

#include "testutil.h"

namespace {

using testutil::korvane;
using testutil::runresult;
using testutil::stripstamps;

TEST(DriverRun, MissingProfileSectionWithEmptyInputEndsWithStatus0)
{
    KORVANE_REQUIRE_LDAP();
    testutil::tempdir dir;
    // Only the profile "other" exists; "test" is asked for.
    const std::string conf = dir.write("k.conf", testutil::config({{"offlineupdate", "yes"}}, {}, "other"));
    const std::string empty = dir.write("empty.ldif", "\n# no entry\n\n");

    // From a file and from standard input, silent at level 0.
    runresult r = korvane({"-c", conf, "-p", "test", "-f", empty});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    r = korvane({"-c", conf, "-p", "test"}, "");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");

    r = korvane({"-d", "1", "-c", conf, "-p", "test", "-f", empty});
    EXPECT_EQ(r.status, 0) << r.out;
    // The start-up lines, the reader's own summary, then the normal end.
    const std::string out = stripstamps(r.out);
    const std::string head = "korvane 1.0.0 <korvane@example.org>\n\n"
                             "profile:           [test]\n"
                             "config file:       [" + conf + "]\n";
    const std::string tail = "\nno ldif entries found, normal exit...\n";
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
        std::vector<std::string> args{"-c", dir.write("k.conf", testutil::config(c.global)), "-p",
                                      "test", "-f", empty};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const runresult r = korvane(args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(stripstamps(r.out), c.said ? notice : "");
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
    EXPECT_EQ(stripstamps(r.out), "error: requested variable [TEST]:basedn not found\n");
}

}  // namespace
