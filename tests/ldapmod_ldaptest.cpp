// Whole runs of the korvane binary against the test directory: the online
// applier, its failure lines and count, the exit statuses 0, 1 and 2, the
// offline files written after the online changes, and value deletions with
// and without an EQUALITY rule.
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::messages;
using testutil::runresult;

// The lines after the last "delta:" line: what the output stage logged.
std::vector<std::string> afterstatistics(const std::vector<std::string>& lines)
{
    // With no "delta:" line at all start stays 0 and the whole log comes back; with one as the
    // very last line the result is empty. A later match overwrites an earlier one, which is what
    // makes the last line count.
    std::size_t start = 0;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind("delta:", 0) == 0) start = i + 1;
    return {lines.begin() + static_cast<std::ptrdiff_t>(start), lines.end()};
}

// The run has to appear as one unbroken block, in order; other lines may stand before and after
// it. An empty run is found in any log that has at least one line.
bool containsrun(const std::vector<std::string>& lines, const std::vector<std::string>& run)
{
    return std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end();
}

// Puts a newline after each line, so that comparing two joined lists prints as readable text when
// a test fails.
std::string join(const std::vector<std::string>& lines)
{
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// The duration differs from run to run, so only the form of the line is checked. It is used with
// regex_match, which wants the whole line to fit.
const std::regex timeline("time: +[0-9]+ seconds");

// A message as the log writes it: cut after 128 characters.
std::string logcut(const std::string& text)
{
    // The size counts bytes. A text of exactly 128 comes back whole; one of 129 becomes its first
    // 128 and the five characters "[...]", 133 in all.
    return text.size() <= 128 ? text : text.substr(0, 128) + "[...]";
}

// A korvane run with basedn = the subtree and the given overrides.
struct korvanerun {
    // dir has to stay the first member: members are initialised in the order they are declared,
    // and both paths below are built from it. The folder lives as long as the object, so a test
    // can look at the files after the run.
    testutil::tempdir dir;
    std::string modfile = dir.file("mod.ldif");
    std::string addfile = dir.file("add.ldif");

    // Writes the configuration and the input into dir and runs the binary on them. A second call
    // on the same object overwrites those two files but keeps modfile and addfile as the run
    // before left them. The maps come by value because defaults are added to them.
    runresult operator()(const std::string& base, const std::string& ldif,
                         std::map<std::string, std::string> global,
                         std::map<std::string, std::string> profile, const std::string& level)
    {
        // emplace leaves a key alone that is already there, so a test can pass its own modfile,
        // addfile or basedn and keep it.
        global.emplace("modfile", modfile);
        global.emplace("addfile", addfile);
        profile.emplace("basedn", base);
        const std::string conf = dir.write("conf", testutil::config(global, profile));
        const std::string input = dir.write("input.ldif", ldif);
        return testutil::korvane({"-c", conf, "-p", "test", "-d", level, "-f", input});
    }
};

// One LDIF record. rest has to end in a newline, because the last "\n" here is the blank line that
// separates records. The same text serves as loaded data, as korvane's input and as the expected
// dump, so attributes are written in the order the comparison needs.
std::string person(const std::string& dn, const std::string& uid, const std::string& rest)
{
    return "dn: " + dn + "\nobjectClass: inetOrgPerson\nuid: " + uid + "\n" + rest + "\n";
}

// The record of the subtree's own top entry, which the dump of a base contains besides the people.
// The base has to begin with "ou=".
std::string oudump(const std::string& base)
{
    // Takes what lies between "ou=" and the first comma: for "ou=t,dc=example" the comma is at 4,
    // so one character from position 3 gives "t".
    const std::string name = base.substr(3, base.find(',') - 3);
    return "dn: " + base + "\nobjectClass: top\nobjectClass: organizationalUnit\nou: " + name +
           "\n\n";
}

// Two runs with the same input on one subtree. The first has a change of each kind to make: a is
// modified, b is missing from the target and gets deleted, c stays the same, d is added. The
// second must then count zero everywhere, which shows that what was written reads back as equal to
// the input.
TEST(OnlineRun, AppliesTheDeltaThenFindsNothingLeft)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string& base = tree.dn;
    const runresult load = testutil::ldapadd(
        person("uid=a," + base, "a",
               "cn: A\nsn: Alpha\nmail: a@example.com\ndescription: old\ntelephoneNumber: 1\n") +
        person("uid=b," + base, "b", "cn: B\nsn: Beta\n") +
        person("uid=c," + base, "c", "cn: C\nsn: Gamma\n"));
    ASSERT_EQ(load.status, 0) << load.err;

    // For a this means a new mail, a second telephoneNumber and no description any more. d brings
    // a base64 value, so a binary attribute takes part in the add and in the comparison of the
    // second run.
    const std::string target =
        person("uid=a," + base, "a",
               "cn: A\nsn: Alpha\nmail: new@example.com\ntelephoneNumber: 1\n"
               "telephoneNumber: 2\n") +
        person("uid=c," + base, "c", "cn: C\nsn: Gamma\n") +
        person("uid=d," + base, "d", "cn: D\nsn: Delta\njpegPhoto:: /9j/4AAQSkZJRgABAQ==\n");

    // One object for both runs, so both use the same folder and the same paths for the offline
    // files.
    korvanerun korvane;
    // Level 0: the applier logs nothing, the status tells the outcome.
    const runresult first = korvane(base, target, {{"onlineupdate", "yes"}}, {}, "0");
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(first.out, "");
    // The expected text goes through sortldif, so the records can be put together here without
    // regard to the order of the dump. The organizational unit is in neither input nor delta and
    // must survive.
    EXPECT_EQ(testutil::ldapdump(base), testutil::sortldif(oudump(base) + target));
    // Offline output is off: its files are not touched.
    EXPECT_FALSE(std::filesystem::exists(korvane.modfile));
    EXPECT_FALSE(std::filesystem::exists(korvane.addfile));

    const runresult second = korvane(base, target, {{"onlineupdate", "yes"}}, {}, "1");
    EXPECT_EQ(second.status, 0) << second.out;
    const auto lines = messages(second.out);
    // Only the block of counts is pinned down; what is logged before it at level 1 is left open.
    // The second "add attributes" line belongs to the added entries, the first to the modified
    // ones.
    EXPECT_TRUE(containsrun(lines,
                            {
                                "delta:           0 modify    entries",
                                "delta:           0 - replace attributes",
                                "delta:           0 - add     attributes",
                                "delta:           0 - delete  attributes",
                                "delta:           0 add       entries",
                                "delta:           0 - add     attributes",
                                "delta:           0 delete    entries",
                            }))
        << second.out;
    // With nothing to do the output stage logs exactly two lines: the failure count, here 0, and
    // the time. The size is asserted first because both elements are then read by index.
    const auto tail = afterstatistics(lines);
    ASSERT_EQ(tail.size(), 2u) << second.out;
    EXPECT_EQ(tail[0], "write:           0 online transactions failed");
    EXPECT_TRUE(std::regex_match(tail[1], timeline)) << tail[1];
}

// Three refused requests (a modify with a value of invalid syntax, an add
// under a missing parent, a delete of an entry with a child) among changes
// that succeed.
// At the default level, a refused change is named: the change, its DN and
// the reason, the server's own in parentheses.
TEST(OnlineRun, ARefusedChangeIsNamedWithItsReasonAtLevel0)
{
    KORVANE_REQUIRE_LDAP();
    // The fixed short name keeps the DN short: the expected error line below is compared uncut, so
    // it has to stay within the log's 128 characters.
    testutil::ldapsubtree tree("refused");
    const std::string a = "uid=a," + tree.dn;
    ASSERT_EQ(testutil::ldapadd(person(a, "a", "cn: A\nsn: Alpha\n")).status, 0);
    korvanerun korvane;
    // mail takes ASCII values only, so the two bytes of the UTF-8 letter make the server refuse
    // it. The letter r after \xbc is no hex digit and therefore ends the escape.
    const runresult r =
        korvane(tree.dn, person(a, "a", "cn: A\nsn: Alpha\nmail: j\xc3\xbcrgen@example.com\n"),
                {{"onlineupdate", "yes"}}, {}, "0");
    EXPECT_EQ(r.status, 2) << r.out;
    // The whole output is compared: at level 0 there is no statistics block and no "time:" line.
    // The count is 1, and no "partly applied" line follows because the entry's only change was the
    // refused one.
    EXPECT_EQ(
        messages(r.out),
        (std::vector<std::string>{
            "error: modify of " + a + " failed: Invalid syntax (mail: value #0 invalid per syntax)",
            "write:           1 online transactions failed"}));
}

// One row of the test below: the onlineerrfatal setting and the log level go in, the exit status
// comes out. The two settings are passed on to korvane as text.
struct failcase {
    const char* name;
    const char* onlineerrfatal;
    const char* level;
    int status;
};

TEST(OnlineRun, RefusedChangesAreLoggedCountedAndTheRestApplied)
{
    KORVANE_REQUIRE_LDAP();
    // The same three failures in each row. With onlineerrfatal off the run goes on to its end and
    // exits with 2; with it on the exit status is 1. The level changes what is logged, not the
    // status.
    const failcase cases[] = {
        {"failures survived", "no", "1", 2},
        {"failures survived, silent at level 0", "no", "0", 2},
        {"failures fatal", "yes", "1", 1},
    };
    for (const failcase& c : cases) {
        SCOPED_TRACE(c.name);
        // Level and setting go into the name, as "-1no", "-0no" and "-1yes", so each row works on
        // a subtree of its own.
        testutil::ldapsubtree tree(
            testutil::uniquename(std::string("-") + c.level + c.onlineerrfatal));
        const std::string& base = tree.dn;
        const std::string a = "uid=a," + base, b = "uid=b," + base, c3 = "uid=c," + base;
        const std::string d = "uid=d," + base, orphan = "uid=o,ou=missing," + base;
        // The child under b is what makes the server refuse b's deletion. The role itself is not
        // in the target either, yet it is no part of the delta: the offline file further down
        // lists a deletion for b alone.
        const std::string role = "dn: cn=role," + b +
                                 "\nobjectClass: organizationalRole\n"
                                 "cn: role\n\n";
        // Parents come before children here, b before its role, because the server refuses an add
        // whose parent does not exist yet.
        const runresult load = testutil::ldapadd(
            person(a, "a",
                   "cn: A\nsn: Alpha\nmail: a@example.com\ndescription: old one\n"
                   "telephoneNumber: 1\n") +
            person(b, "b", "cn: B\nsn: Beta\n") + role + person(c3, "c", "cn: C\nsn: Gamma\n"));
        ASSERT_EQ(load.status, 0) << load.err;

        // a gets one change the server refuses, its mail, among three it accepts: sn,
        // telephoneNumber and the removed description. c is unchanged, d is a plain add, and
        // orphan fails because ou=missing was never created. b is left out, which asks for its
        // deletion.
        const std::string target =
            person(a, "a",
                   "cn: A\nsn: Alpha2\nmail: j\xc3\xbcrgen@example.com\ntelephoneNumber: 1\n"
                   "telephoneNumber: 2\n") +
            person(c3, "c", "cn: C\nsn: Gamma\n") + person(d, "d", "cn: D\nsn: Delta\n") +
            person(orphan, "o", "cn: O\nsn: Orphan\n");

        // Made anew for each row, so its folder starts empty and the check that no offline file
        // exists cannot be upset by an earlier row.
        korvanerun korvane;
        const runresult r = korvane(base, target,
                                    {{"onlineupdate", "yes"},
                                     {"offlineupdate", "yes"},
                                     {"onlineerrfatal", c.onlineerrfatal}},
                                    {}, c.level);
        EXPECT_EQ(r.status, c.status) << r.out;

        // Each failure by name at level 0: the change, the DN and the
        // reason, the server's own in parentheses.
        const std::string modfailed = logcut("error: modify of " + a +
                                             " failed: Invalid syntax (mail: value #0 invalid "
                                             "per syntax)");
        const std::string addfailed = logcut("error: add of " + orphan + " failed: No such object");
        const std::string delfailed =
            logcut("error: delete of " + b +
                   " failed: Operation not allowed on non-leaf (subordinate objects must be "
                   "deleted first)");
        // level is a plain pointer; the std::string makes this a comparison of text instead of
        // addresses.
        if (std::string(c.level) == "0") {
            // The failures and their count, so that cron has something to mail.
            // a's sn and telephoneNumber went through, its mail did not.
            EXPECT_EQ(messages(r.out),
                      (std::vector<std::string>{modfailed, addfailed, delfailed,
                                                "write:           3 online transactions failed",
                                                "write:           1 of them partly applied"}));
        } else {
            // At level 1 other stages log too, so only what follows the statistics is compared.
            const auto tail = afterstatistics(messages(r.out));
            // Failures appear in the order modify, add, delete, and each is first reported in
            // detail and then by its one-line summary. Bytes outside ASCII are logged in octal:
            // \xc3 is 303 and \xbc is 274. The add has no "additional info" line, and its summary
            // has no reason in parentheses.
            const std::vector<std::string> expected = {
                "error: onlinemodify of " + a,
                "                 mail: j[303][274]rgen@example.com",
                "ldap_err2string(): Invalid syntax",
                // The server's own reason follows the library's text.
                "additional info: mail: value #0 invalid per syntax",
                modfailed,
                "error:   onlineadd    of " + orphan,
                "ldap_err2string(): No such object",
                addfailed,
                "error: onlinedelete of " + b,
                "ldap_err2string(): Operation not allowed on non-leaf",
                "additional info: subordinate objects must be deleted first",
                delfailed,
                "write:           3 online transactions failed",
                "write:           1 of them partly applied",
            };
            // Has to be an ASSERT: the next line takes expected.size() elements from tail, which
            // would run past its end if the log were shorter.
            ASSERT_GE(tail.size(), expected.size()) << r.out;
            EXPECT_EQ(join({tail.begin(), tail.begin() + expected.size()}), join(expected));
            // The fatal row stops after the same failure lines and counts as the surviving one.
            // onlineerrfatal therefore takes effect once all online changes have been tried, not
            // at the first refusal.
            if (c.status == 2) {
                ASSERT_EQ(tail.size(), expected.size() + 1) << r.out;
                EXPECT_TRUE(std::regex_match(tail.back(), timeline)) << tail.back();
            } else {
                // The run ends at the count line: no "time:" line.
                EXPECT_EQ(tail.size(), expected.size()) << r.out;
            }
        }

        // Every change the server accepted was applied, whatever came after.
        EXPECT_EQ(
            testutil::ldapdump(base),
            testutil::sortldif(oudump(base) +
                               person(a, "a",
                                      "cn: A\nsn: Alpha2\nmail: a@example.com\ntelephoneNumber: 1\n"
                                      "telephoneNumber: 2\n") +
                               person(b, "b", "cn: B\nsn: Beta\n") + role +
                               person(c3, "c", "cn: C\nsn: Gamma\n") +
                               person(d, "d", "cn: D\nsn: Delta\n")));

        // The offline files are written after the online changes, so a run that ends there leaves
        // none behind, although offlineupdate is on.
        if (c.status == 1) {
            EXPECT_FALSE(std::filesystem::exists(korvane.modfile));
            EXPECT_FALSE(std::filesystem::exists(korvane.addfile));
            continue;
        }
        // The offline files hold the whole delta, failed changes included.
        EXPECT_EQ(testutil::readfile(korvane.modfile), "dn: " + a +
                                                           "\n"
                                                           "changetype: modify\n"
                                                           "replace: sn\n"
                                                           "sn: Alpha2\n"
                                                           "-\n"
                                                           "replace: mail\n"
                                                           "mail: j\xc3\xbcrgen@example.com\n"
                                                           "-\n"
                                                           "replace: telephoneNumber\n"
                                                           "telephoneNumber: 1\n"
                                                           "telephoneNumber: 2\n"
                                                           "-\n"
                                                           "delete: description\n"
                                                           "description: old one\n"
                                                           "-\n"
                                                           "\n"
                                                           "dn: " +
                                                           b +
                                                           "\n"
                                                           "changetype: delete\n"
                                                           "\n");
        // orphan is listed although the server refused it. Both entries stand in the order of the
        // input and in the form they had there.
        EXPECT_EQ(
            testutil::readfile(korvane.addfile),
            person(d, "d", "cn: D\nsn: Delta\n") + person(orphan, "o", "cn: O\nsn: Orphan\n"));
    }
}

// A value deletion sends its values only when the attribute has an EQUALITY
// rule in force; otherwise the whole attribute is deleted. audio has none in
// the schema; with the schema cache off the noequality list decides.
struct deletioncase {
    // One row: the settings added to the global and profile parts of the configuration, the log
    // lines expected for each of the two attributes, the exit status, and whether audio is still
    // on the server afterwards. In the log lines %s stands for the entry's DN, known only once the
    // subtree exists.
    const char* name;
    std::map<std::string, std::string> global;
    std::map<std::string, std::string> profile;
    std::vector<std::string> description;  // log lines of the description deletion
    std::vector<std::string> audio;        // log lines of the audio deletion
    int status;
    bool audioremains;
};

TEST(OnlineRun, ValueDeletionSendsValuesOnlyWithAnEqualityRule)
{
    KORVANE_REQUIRE_LDAP();
    // The first row leaves the decision to the schema: description is deleted by its two values,
    // audio as a whole. In the second the list names description as well, and it too is deleted
    // whole. In the third audio is not listed, so its value is sent, and the server cannot match
    // it without a rule.
    const deletioncase cases[] = {
        {"schema cache",
         {},
         {},
         {"success: delete  %s", "                 description: old one",
          "                 description: other"},
         {"success: delete  %s", "                 audio: [no deletion value]"},
         0,
         false},
        {"noequality list names both",
         {{"schemacheck", "no"}},
         {{"noequality", "description, audio"}},
         {"success: delete  %s", "                 description: [no deletion value]"},
         {"success: delete  %s", "                 audio: [no deletion value]"},
         0,
         false},
        {"noequality list misses audio: the server refuses the values",
         {{"schemacheck", "no"}},
         {{"noequality", "nonexistingattr"}},
         {"success: delete  %s", "                 description: old one",
          "                 description: other"},
         {"error: onlinemodify of %s", "                 audio: sound",
          "ldap_err2string(): Inappropriate matching"},
         2,
         true},
    };
    // c has to be a reference into the array: the subtraction below turns its address into the
    // row's index, 0 to 2, for the name of the subtree.
    for (const deletioncase& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::ldapsubtree tree(testutil::uniquename("-" + std::to_string(&c - cases)));
        const std::string a = "uid=a," + tree.dn;
        const runresult load = testutil::ldapadd(person(
            a, "a", "cn: A\nsn: Alpha\ndescription: old one\ndescription: other\naudio: sound\n"));
        ASSERT_EQ(load.status, 0) << load.err;

        korvanerun korvane;
        // The target lacks both description and audio, so the delta consists of just these two
        // deletions.
        const std::string target = person(a, "a", "cn: A\nsn: Alpha\n");
        // The row is const, so the setting shared by all rows is added to a copy.
        auto global = c.global;
        global.emplace("onlineupdate", "yes");
        // Level 2, because the rows look for the "success:" lines with the values that were sent.
        const runresult r = korvane(tree.dn, target, global, c.profile, "2");
        EXPECT_EQ(r.status, c.status) << r.out;

        const auto lines = messages(r.out);
        // The two blocks are looked for separately, so their order in the log does not matter.
        // Within a block the lines must follow each other directly.
        for (const auto* expect : {&c.description, &c.audio}) {
            std::vector<std::string> run = *expect;
            // Only the first line of a block names the DN; the others are compared as they stand
            // in the row.
            run[0] = std::regex_replace(run[0], std::regex("%s"), a);
            EXPECT_TRUE(containsrun(lines, run)) << join(run) << "---\n" << r.out;
        }
        // Only the two attributes are asked for, so an entry that has lost both dumps as its dn
        // line and a blank one. description is gone in the third row too: the refused audio
        // deletion does not take the accepted one back.
        EXPECT_EQ(testutil::ldapdump(a, "base", "(objectClass=*)", {"description", "audio"}),
                  c.audioremains ? "dn: " + a + "\naudio: sound\n\n" : "dn: " + a + "\n\n");
    }
}

}  // namespace
