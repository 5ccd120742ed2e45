// What a run tells the ones who watch it: the JSON summary (read with
// Python's json module) against the run's own "delta:" lines, for a run that
// works, one that maxdelete stops and one that cannot bind; the level-0
// lines of a run on standard error when the log goes to a file; and
// an export made by ldapsearch -L read without a warning.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "korvaneruns.h"
#include "testutil.h"

namespace {

using korvaneruns::person;
using testutil::runresult;

// The summary read by Python's json module: its delta counts as the log's
// "delta:" lines, then "key=<JSON value>" for the other keys.
const char* const reader = R"(import json, sys
d = json.load(sys.stdin)
words = [("modify_entries", "modify    entries"),
         ("modify_replace_attributes", "- replace attributes"),
         ("modify_add_attributes", "- add     attributes"),
         ("modify_delete_attributes", "- delete  attributes"),
         ("add_entries", "add       entries"),
         ("add_attributes", "- add     attributes"),
         ("delete_entries", "delete    entries")]
if d["delta"] is not None:
    for key, text in words:
        print("delta:  %10d %s" % (d["delta"][key], text))
for key, value in d.items():
    if key != "delta" or value is None:
        print(key + "=" + json.dumps(value))
)";

// The summary after the Python reader has taken it apart. delta stays empty when the summary's
// delta is null, and keys then holds "delta" with the text null. The values in keys are still JSON
// text: a string keeps its quotes, as in "\"test\"", while numbers, true and null stand bare.
struct parsedsummary {
    std::vector<std::string> delta;
    std::map<std::string, std::string> keys;
};

// Feeds the JSON to Python on standard input and sorts the printed lines into the two members. A
// text that is not valid JSON makes Python exit with an error, which is recorded as a failure here
// without stopping the caller.
parsedsummary parse(const std::string& json)
{
    const runresult py = testutil::run({"python3", "-c", reader}, json);
    EXPECT_EQ(py.status, 0) << py.err << json;
    parsedsummary p;
    std::size_t pos = 0;
    while (pos < py.out.size()) {
        const auto end = py.out.find('\n', pos);
        // On a last line without a newline, end is npos and the length is huge; substr cuts it to
        // what is there, and the next line moves pos to the end so that the loop stops.
        const std::string line = py.out.substr(pos, end - pos);
        pos = end == std::string::npos ? py.out.size() : end + 1;
        // The colon matters: a null delta is printed as "delta=null" and has to go to keys
        // instead.
        if (line.rfind("delta:", 0) == 0) {
            p.delta.push_back(line);
        } else if (const auto eq = line.find('='); eq != std::string::npos) {
            // The split is at the first "=", since a value such as a DN or an error message may
            // contain more of them.
            p.keys[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return p;
}

// Each case gets its own subtree with a and b, and an input with a changed and c new. A full run
// therefore makes three changes: modify a, add c, delete b. That is where online_applied 3 and
// entries_read 2 come from, and the single deletion of b is what maxdelete 0 refuses.
TEST(Summary, CountsEqualTheRunsDeltaLinesWhateverTheEnd)
{
    KORVANE_REQUIRE_LDAP();
    const auto& env = *testutil::ldapenvironment();
    const struct {
        const char* name;
        std::map<std::string, std::string> global;
        std::map<std::string, std::string> profile;
        int status;
        std::map<std::string, std::string> keys;  // what some keys must hold
    } cases[] = {
        {"applied",
         korvaneruns::online,
         {},
         0,
         {{"exit_status", "0"},
          {"error", "null"},
          {"maxdelete_exceeded", "false"},
          {"online_applied", "3"},
          {"online_failed", "0"},
          {"entries_read", "2"},
          {"read_errors", "0"},
          {"entries_in_scope", "2"},
          {"entries_left_alone", "0"},
          {"dry_run", "false"}}},
        {"stopped by maxdelete",
         korvaneruns::online,
         {{"maxdelete", "0"}},
         1,
         {{"exit_status", "1"},
          {"error", "\"error: 1 entry deletions exceed maxdelete 0, nothing applied online\""},
          {"maxdelete_exceeded", "true"},
          {"online_applied", "0"},
          {"online_failed", "0"}}},
        {"bind refused",
         {{"rootpw", env.rootpw + "x"}},
         {},
         1,
         {{"exit_status", "1"},
          {"delta", "null"},
          {"entries_read", "null"},
          {"entries_in_scope", "null"},
          {"maxdelete_exceeded", "false"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index of the case (0, 1 or 2) goes into the name, which keeps the subtrees of the
        // cases apart.
        testutil::ldapsubtree tree(testutil::uniquename(std::to_string(&c - cases)));
        const std::string a = "uid=a," + tree.dn, b = "uid=b," + tree.dn;
        ASSERT_EQ(testutil::ldapadd(person(a, "a") + person(b, "b")).status, 0);

        korvaneruns::korvanerun korvane;
        const std::string summary = korvane.dir.file("summary.json");
        // The table is const, so the base DN, known only now, goes into a copy.
        auto profile = c.profile;
        profile.emplace("basedn", tree.dn);
        const std::string conf = korvane.dir.write("conf", testutil::config(c.global, profile));
        const std::string input = korvane.dir.write(
            "in.ldif", person(a, "a", "description: new\n") + person("uid=c," + tree.dn, "c"));
        // Level 1 is needed for the "delta:" lines, which are the other half of the comparison.
        const runresult r =
            testutil::korvane({"-c", conf, "-p", "test", "-d", "1", "-f", input, "-j", summary});
        EXPECT_EQ(r.status, c.status) << r.out;

        const parsedsummary p = parse(testutil::readfile(summary));
        // After a refused bind both sides are empty, so this holds for all three cases.
        EXPECT_EQ(p.delta, korvaneruns::deltalines(r.out)) << r.out;
        // at() throws when a key is missing, which also fails the test; operator[] would add an
        // empty value instead.
        for (const auto& [key, value] : c.keys) EXPECT_EQ(p.keys.at(key), value) << key;
        EXPECT_EQ(p.keys.at("profile"), "\"test\"");
        EXPECT_EQ(p.keys.at("input_file"), "\"" + input + "\"");
        // The values of these keys differ between runs or cases, so only their presence is checked
        // here.
        for (const char* key : {"version", "start_time", "end_time", "online_applied"})
            EXPECT_EQ(p.keys.count(key), 1u) << key;
        if (std::string(c.name) == "bind refused") {
            EXPECT_TRUE(korvaneruns::deltalines(r.out).empty()) << r.out;
            EXPECT_NE(p.keys.at("error").find("ldap_err2string(): Invalid credentials"),
                      std::string::npos)
                << p.keys.at("error");
        }
    }
}

TEST(Summary, GoesToStandardErrorWithADash)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    korvaneruns::korvanerun korvane;
    const std::string conf =
        korvane.dir.write("conf", testutil::config(korvaneruns::offline, {{"basedn", tree.dn}}));
    const std::string input = korvane.dir.write("in.ldif", person("uid=new," + tree.dn, "new"));
    const runresult r = testutil::korvane({"-c", conf, "-p", "test", "-n", "-f", input, "-j", "-"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The whole of standard error goes to the JSON parser, so a log line mixed into it would fail
    // the test.
    const parsedsummary p = parse(r.err);
    EXPECT_EQ(p.keys.at("dry_run"), "true");
    // Index 4 is the fifth line of the reader's list, the added entries. Index 5, the attributes
    // of added entries, has no entry word in it.
    EXPECT_EQ(p.delta.at(4), "delta:           1 add       entries");
}

// A summary path that cannot be written is known before anything is done,
// and said once.
TEST(Summary, AnUnwritablePathEndsTheRunBeforeAnyChange)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    korvaneruns::korvanerun korvane;
    const std::string conf =
        korvane.dir.write("conf", testutil::config(korvaneruns::online, {{"basedn", tree.dn}}));
    const std::string input = korvane.dir.write("in.ldif", person("uid=new," + tree.dn, "new"));
    // The directory "missing" is never created, so opening the file for writing must fail.
    const std::string path = korvane.dir.file("missing/summary.json");
    const runresult r = testutil::korvane({"-c", conf, "-p", "test", "-f", input, "-j", path});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(testutil::countmessages(r.out, "fopen\\(\\) of " + path + " failed: .*"), 1) << r.out;
    // The configuration applies changes online, so an empty dump shows that the run ended before
    // it could add the entry.
    EXPECT_EQ(testutil::ldapdump("uid=new," + tree.dn, "base"), "");
}

// With the log in a file, cron sees nothing on the terminal: every run that
// logged a level-0 line repeats them on standard error, whatever its status
// (a failed bind, a change the server refused, an empty export); a quiet run
// writes nothing there.
TEST(Summary, LevelZeroLinesReachStandardErrorWhenTheLogGoesElsewhere)
{
    KORVANE_REQUIRE_LDAP();
    const auto& env = *testutil::ldapenvironment();
    testutil::ldapsubtree tree;
    korvaneruns::korvanerun korvane;
    const std::string good = person("uid=new," + tree.dn, "new");
    // uidNumber needs posixAccount: the server refuses the addition.
    const std::string refused = "dn: uid=bad," + tree.dn +
                                "\nobjectClass: inetOrgPerson\nuid: bad\ncn: bad\nsn: bad\n"
                                "uidNumber: 7\n\n";
    struct row {
        const char* name;
        std::string ldif;
        bool wrongpassword;
        int status;
        const char* errline;  // a level-0 line standard error must hold; none: empty
    };
    // The order of the rows matters, as they share one subtree. The first three leave it empty:
    // the bind fails, the server refuses the entry, or there is no input. So the empty export
    // finds nothing to delete. Only the last row adds uid=new, and its second pass, with syslog,
    // finds the entry already there.
    const std::vector<row> rows{
        {"wrong password", good, true, 1, "ldap_err2string\\(\\): Invalid credentials"},
        {"a change the server refuses", refused, false, 2, "error: add of uid=bad,.* failed: .*"},
        {"an empty export", "", false, 0, "warning: no LDIF entries in the input: .*"},
        {"a quiet run", good, false, 0, nullptr},
    };
    const std::string log = korvane.dir.file("log");
    for (const row& c : rows)
        for (const bool tosyslog : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (tosyslog ? ", syslog" : ", log file"));
            // Standard error is compared with the whole log file below, so the file must hold the
            // lines of this run alone.
            std::remove(log.c_str());
            const std::string conf = korvane.dir.write(
                "conf",
                testutil::config({{"rootpw", c.wrongpassword ? env.rootpw + "x" : env.rootpw},
                                  {"onlineupdate", "yes"}},
                                 {{"basedn", tree.dn}}));
            const std::string input = korvane.dir.write("in.ldif", c.ldif);
            std::vector<std::string> args{"-c", conf, "-p", "test", "-f", input};
            // The option and its argument change together: -s takes the syslog facility, -l the
            // path of the log file.
            args.insert(args.end(), {tosyslog ? "-s" : "-l", tosyslog ? "local0" : log});
            const runresult r = testutil::korvane(args);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.status, c.status) << r.err;
            if (c.errline == nullptr) {
                EXPECT_EQ(r.err, "");
                // A null errline means total silence, and it must not reach countmessages as a
                // pattern.
                continue;
            }
            EXPECT_EQ(testutil::countmessages(r.err, c.errline), 1) << r.err;
            // The password must not leak into the messages. The wrong one is the right one with an
            // "x" added, so this search finds either.
            EXPECT_EQ(r.err.find(env.rootpw), std::string::npos);
            // The same lines as in the log file, time stamps and all.
            if (!tosyslog) {
                EXPECT_EQ(r.err, testutil::readfile(log));
            }
        }
}

// A dry run's plan for a night with a modify, a rename, an add and a
// delete: one "plan:" line per changed entry at level 1, after the counts,
// and the same list (names and counts, no values) in the summary.
TEST(Summary, DryRunPlanInTheLogAndInTheSummary)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string t = tree.dn;
    // The description carries an id that stays the same when cn, and with it the DN, changes. That
    // lets r in the directory and r2 in the input be taken for one entry. The text in more must be
    // empty or end with a newline, as the blank line that closes the entry follows it directly.
    auto entry = [&](const std::string& cn, const std::string& id, const std::string& more) {
        return "dn: cn=" + cn + "," + t + "\nobjectClass: inetOrgPerson\ncn: " + cn +
               "\nsn: s\ndescription: " + id + "\n" + more + "\n";
    };
    auto group = [&](const std::string& members) {
        return "dn: cn=g," + t + "\nobjectClass: groupOfNames\ncn: g\ndescription: id-g\n" +
               members + "\n";
    };
    ASSERT_EQ(testutil::ldapadd(entry("a", "id-a", "mail: old@x\n") + entry("r", "id-r", "") +
                                entry("d", "id-d", "") +
                                group("member: cn=a," + t + "\nmember: cn=d," + t + "\n"))
                  .status,
              0);
    // Taken before the run, to prove afterwards that the dry run changed nothing.
    const std::string before = testutil::ldapdump(t);
    // Against the directory, a has a new mail, r has become r2, n is new with two mail values, d
    // is gone, and the group has n in place of d.
    const std::string input = entry("a", "id-a", "mail: new@x\n") + entry("r2", "id-r", "") +
                              entry("n", "id-n", "mail: n1@x\nmail: n2@x\n") +
                              group("member: cn=a," + t + "\nmember: cn=n," + t + "\n");
    korvaneruns::korvanerun korvane;
    const std::string summary = korvane.dir.file("summary.json");
    const std::map<std::string, std::string> profile{
        {"basedn", t},
        {"filter", "description"},
        {"moveentry", "yes"},
        {"group", "(|(objectClass=inetOrgPerson)(objectClass=groupOfNames))"}};
    // Long DNs: the lines are not cut.
    auto global = korvaneruns::online;
    global.emplace("logwidth", "0");
    const runresult r = korvane(input, global, profile, "1", {"-n", "-j", summary});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::ldapdump(t), before);
    // A number after an attribute appears only when more than one value is involved: "mail +2" for
    // two added values, "member =2" for a replacement with two values, and plain "mail" for a
    // replacement with one. The group's member shows 2 although only one of its members differs,
    // because the full new set is counted.
    const std::vector<std::string> want{
        "plan: modify cn=a," + t + ": mail",
        "plan: rename cn=r," + t + " -> cn=r2," + t,
        "plan: add cn=n," + t + ": objectClass, cn, sn, description, mail +2",
        "plan: modify cn=g," + t + ": member =2",
        "plan: delete cn=d," + t,
    };
    std::vector<std::string> got;
    // firstplan starts at the largest value so that min() takes the first real index. With no plan
    // line at all the order check would pass, and the size check after it catches that case.
    std::size_t lastdelta = 0, firstplan = SIZE_MAX;
    const std::vector<std::string> lines = testutil::messages(r.out, testutil::shortline::drop);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("delta:", 0) == 0) lastdelta = i;
        if (lines[i].rfind("plan: ", 0) != 0) continue;
        firstplan = std::min(firstplan, i);
        got.push_back(lines[i]);
    }
    EXPECT_LT(lastdelta, firstplan) << r.out;
    // The size together with one match for each wanted line rules out missing, extra and repeated
    // lines, while the order among them stays free.
    EXPECT_EQ(got.size(), want.size()) << r.out;
    for (const std::string& line : want)
        EXPECT_EQ(std::count(got.begin(), got.end(), line), 1) << line << "\n" << r.out;

    // The summary's list, as Python reads it: one line per entry.
    const char* const planreader = R"(import json, sys
for e in json.load(sys.stdin)["plan"]:
    attrs = ["%s=%d/%d/%d" % (a["name"], a["replace"], a["add"], a["delete"]) for a in e["attributes"]]
    print(" ".join([e["op"], e["dn"], e.get("new_dn", "-")] + attrs))
)";
    const runresult py = testutil::run({"python3", "-c", planreader}, testutil::readfile(summary));
    ASSERT_EQ(py.status, 0) << py.err;
    // The three numbers are replaced, added and deleted values, so the two mail values of n read
    // 0/2/0. The "-" after the DN means that the entry has no new_dn.
    const std::vector<std::string> wantjson{
        "modify cn=a," + t + " - mail=1/0/0",
        "rename cn=r," + t + " cn=r2," + t,
        "add cn=n," + t + " - objectClass=0/1/0 cn=0/1/0 sn=0/1/0 description=0/1/0 mail=0/2/0",
        "modify cn=g," + t + " - member=2/0/0",
        "delete cn=d," + t + " -",
    };
    for (const std::string& line : wantjson)
        EXPECT_NE(py.out.find(line + "\n"), std::string::npos) << line << "\n" << py.out;
    // With the five lines found above, a count of five leaves no room for others.
    EXPECT_EQ(std::count(py.out.begin(), py.out.end(), '\n'), 5) << py.out;
    // Without -n, no plan: neither in the log nor in the summary.
    const runresult real = korvane(input, korvaneruns::offline, profile, "1", {"-j", summary});
    EXPECT_EQ(real.status, 0) << real.out;
    EXPECT_EQ(testutil::countmessages(real.out, "plan: .*"), 0) << real.out;
    // The second run writes to the same path, so this reads its summary and not that of the dry
    // run.
    EXPECT_EQ(testutil::readfile(summary).find("\"plan\""), std::string::npos);
}

// An export as ldapsearch -L writes it starts with "version: 1": read
// without a word at level 0.
TEST(Summary, AnExportOfLdapsearchIsReadQuietly)
{
    KORVANE_REQUIRE_LDAP();
    const auto& env = *testutil::ldapenvironment();
    testutil::ldapsubtree tree;
    ASSERT_EQ(
        testutil::ldapadd(person("uid=a," + tree.dn, "a") + person("uid=b," + tree.dn, "b")).status,
        0);
    korvaneruns::korvanerun korvane;
    // ldapsearch -y takes the whole content of the file as the password, so no newline may follow
    // it.
    const std::string pw = korvane.dir.write("pw", env.rootpw);
    const runresult dump = testutil::run({"ldapsearch", "-x", "-L", "-H", env.url, "-D", env.rootdn,
                                          "-y", pw, "-b", tree.dn, "(objectClass=inetOrgPerson)"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    // Without this line at the top of the export the rest of the test would prove nothing.
    ASSERT_EQ(dump.out.rfind("version: 1\n", 0), 0u) << dump.out;

    const runresult r = korvane(dump.out, korvaneruns::offline, {{"basedn", tree.dn}}, "0");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    // The export matches the directory it came from, so no change may be left over. The log of
    // this run, more detailed than level 0, also shows that the version line was not counted as a
    // read error.
    const runresult detail = korvane(dump.out, korvaneruns::offline, {{"basedn", tree.dn}});
    EXPECT_EQ(korvaneruns::deltalines(detail.out), korvaneruns::nothingleft) << detail.out;
    EXPECT_EQ(testutil::countmessages(detail.out, "read: +0 errors +proceesed"), 1) << detail.out;
}

}  // namespace
