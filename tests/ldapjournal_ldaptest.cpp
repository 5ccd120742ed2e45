// The journal against the test directory: what a run changed replays with
// ldapmodify from the old state to the new one, a deleted entry comes back
// from its commented record with ldapadd, a dry run records what it would
// have done, and the file is only ever appended to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "korvaneruns.h"
#include "testutil.h"

namespace {

using korvaneruns::person;
using testutil::runresult;

// The add record of dn as the journal keeps it before the deletion: the
// commented lines from "# dn: <dn>" up to the lone "#", uncommented.
std::string restorerecord(const std::string& journal, const std::string& dn,
                          const std::string& prefix = "# ")
{
    const std::string start = "\n" + prefix + "dn: " + dn + "\n";
    const auto at = journal.rfind(start);
    if (at == std::string::npos) return "";
    std::string record;
    std::size_t pos = at + 1;
    while (pos < journal.size()) {
        const auto end = journal.find('\n', pos);
        const std::string line = journal.substr(pos, end - pos);
        if (line == "#" || line.rfind(prefix, 0) != 0) break;
        record += line.substr(prefix.size()) + "\n";
        pos = end + 1;
    }
    return record;
}

// Gives dn's commented record in the journal text to ldapadd: the entry
// must come back as it was (dump: its ldapdump before).
void expectrestored(const std::string& journal, const std::string& dn, const std::string& dump,
                    const std::string& prefix = "# ")
{
    const std::string record = restorerecord(journal, dn, prefix);
    ASSERT_NE(record, "") << journal;
    const runresult restore = testutil::ldapadd(record);
    ASSERT_EQ(restore.status, 0) << restore.err << record;
    EXPECT_EQ(testutil::ldapdump(dn, "base"), dump);
}

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// The old state of the tree: a is changed, b deleted, c left, d added.
struct oldstate {
    std::string base, a, b, c, d;
    std::string ldif() const
    {
        // b holds what must survive a restore: a password, a value that is
        // not ASCII, one long enough to be folded, and several values.
        return person(a, "a", "mail: a@example.com\ndescription: old\n") +
               person(b, "b",
                      "userPassword: secret\ndescription: j\xc3\xbcrgen\ndescription: " +
                          std::string(150, 'x') + "\ntelephoneNumber: 1\ntelephoneNumber: 2\n") +
               person(c, "c");
    }
    std::string target() const
    {
        return person(a, "a", "description: new\n") + person(c, "c") +
               person(d, "d", "mail: d@example.com\n");
    }
};

oldstate makeold(const std::string& base)
{
    return {base, "uid=a," + base, "uid=b," + base, "uid=c," + base, "uid=d," + base};
}

// The old state loaded into a subtree of the test's own, with its dumps.
class JournalOfChanges : public ::testing::Test {
protected:
    void SetUp() override
    {
        KORVANE_REQUIRE_LDAP();
        tree.emplace(name);
        s = makeold(tree->dn);
        ASSERT_EQ(testutil::ldapadd(s.ldif()).status, 0);
        before = testutil::ldapdump(tree->dn);
        bbefore = testutil::ldapdump(s.b, "base");
    }
    const std::string name = testutil::uniquename();
    std::optional<testutil::ldapsubtree> tree;
    oldstate s;
    std::string before;   // the tree
    std::string bbefore;  // the entry the runs delete
    korvaneruns::korvanerun korvane;
    const std::string journal = korvane.dir.file("journal");
};

TEST_F(JournalOfChanges, ReplayFromTheOldStateToTheNewAndRestoreADeletedEntry)
{
    auto global = korvaneruns::online;
    global.emplace("journal", journal);
    const runresult r = korvane(s.target(), global, {{"basedn", tree->dn}});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string after = testutil::ldapdump(tree->dn);
    ASSERT_NE(after, before);

    const std::string text = testutil::readfile(journal);
    // One record for each change, each with its outcome.
    EXPECT_EQ(count(text, "\nchangetype: "), 3) << text;
    EXPECT_EQ(count(text, "\n# outcome: success\n"), 3) << text;
    EXPECT_NE(text.find("dn: " + s.a + "\nchangetype: modify\n"), std::string::npos) << text;
    EXPECT_NE(text.find("dn: " + s.b + "\nchangetype: delete\n"), std::string::npos) << text;
    EXPECT_NE(text.find("dn: " + s.d + "\nchangetype: add\n"), std::string::npos) << text;
    // The footer repeats the run's delta lines and gives the status.
    for (const std::string& line : korvaneruns::deltalines(r.out))
        EXPECT_NE(text.find("# " + line + "\n"), std::string::npos) << line << "\n" << text;
    EXPECT_NE(text.find("\n# exit status: 0\n"), std::string::npos) << text;
    struct stat st;
    ASSERT_EQ(stat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The old state again, then the journal: the new state.
    testutil::ldapdelete_tree(tree->dn);
    testutil::subtree(name);
    ASSERT_EQ(testutil::ldapadd(s.ldif()).status, 0);
    ASSERT_EQ(testutil::ldapdump(tree->dn), before);
    const runresult replay = testutil::ldapmodify_file(journal);
    ASSERT_EQ(replay.status, 0) << replay.err << replay.out;
    EXPECT_EQ(testutil::ldapdump(tree->dn), after);

    // The deleted entry, from its commented record: all its attributes back.
    expectrestored(text, s.b, bbefore);
}

TEST_F(JournalOfChanges, DryRunsAppendWhatTheyWouldHaveDone)
{
    // Whatever stood in the file stays: the journal is never truncated.
    testutil::writefile(journal, "# an older night\n\n");
    const struct {
        const char* name;
        std::map<std::string, std::string> global;
        const char* mode;
        const char* outcome;
    } cases[] = {
        {"-n", korvaneruns::online, "# dry run: yes (-n)", "# outcome: not applied (dry run)"},
        {"onlineupdate off", korvaneruns::offline, "# dry run: no, but onlineupdate is off",
         "# outcome: not applied (onlineupdate is off)"},
    };
    std::size_t size = testutil::readfile(journal).size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto global = c.global;
        global.emplace("journal", journal);
        const std::string conf =
            korvane.dir.write("conf", testutil::config(global, {{"basedn", tree->dn}}));
        const std::string input = korvane.dir.write("input.ldif", s.target());
        std::vector<std::string> args{"-c", conf, "-p", "test", "-f", input};
        if (std::string(c.name) == "-n") args.push_back("-n");
        const runresult r = testutil::korvane(args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(testutil::ldapdump(tree->dn), before);

        const std::string text = testutil::readfile(journal);
        ASSERT_GT(text.size(), size);
        EXPECT_EQ(text.substr(0, 18), "# an older night\n\n");
        const std::string run = text.substr(size);
        size = text.size();
        EXPECT_EQ(run.rfind("# korvane ", 0), 0u) << run;
        EXPECT_NE(run.find("\n# profile: test\n"), std::string::npos) << run;
        EXPECT_NE(run.find("\n# input file: " + input + "\n"), std::string::npos) << run;
        EXPECT_NE(run.find("\n# configuration file: " + conf + "\n"), std::string::npos) << run;
        EXPECT_NE(run.find("\n" + std::string(c.mode)), std::string::npos) << run;
        EXPECT_EQ(count(run, "\n" + std::string(c.outcome) + "\n"), 3) << run;
        // The entry that would have been deleted, as it stands: deleted
        // by hand, its record brings it back as it was. It is marked apart
        // from the records of runs that deleted, which the recipe finds.
        EXPECT_EQ(restorerecord(run, s.b), "") << run;
        testutil::ldapdelete_tree(s.b);
        expectrestored(run, s.b, bbefore, "#n ");
    }
}

// The restore recipe of the README, after a dry run and then the real run:
// the person comes back from the real run's record, and the commented
// modify records put it back into the groups that named it. A replace
// carries the values before it.
TEST_F(JournalOfChanges, RecipeAfterADryRunRestoresThePersonAndItsGroups)
{
    const std::string g1 = "cn=g1," + tree->dn, g2 = "cn=g2," + tree->dn;
    const std::string groups = "dn: " + g1 + "\nobjectClass: groupOfNames\ncn: g1\nmember: " + s.b +
                               "\nmember: " + s.c + "\n\ndn: " + g2 +
                               "\nobjectClass: groupOfNames\ncn: g2\nmember: " + s.b +
                               "\nmember: " + s.a + "\n\n";
    ASSERT_EQ(testutil::ldapadd(groups).status, 0);
    const std::string groupsbefore =
        testutil::ldapdump(g1, "base") + testutil::ldapdump(g2, "base");
    auto global = korvaneruns::online;
    global.emplace("journal", journal);
    const runresult dry = korvane(s.target(), global, {{"basedn", tree->dn}}, "1", {"-n"});
    ASSERT_EQ(dry.status, 0) << dry.out;
    const runresult r = korvane(s.target(), global, {{"basedn", tree->dn}});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(testutil::ldapdump(s.b, "base"), "");
    const std::string text = testutil::readfile(journal);
    // The replace of a's description says what it held.
    EXPECT_NE(text.find("## values before the change:\n# description: old\ndn: " + s.a +
                        "\nchangetype: modify\nreplace: description\n"),
              std::string::npos)
        << text;
    // A server without referential integrity keeps the member values of a
    // deleted entry: taken out here, as a server that follows deletions does.
    for (const std::string& g : {g1, g2}) {
        const runresult taken = testutil::ldapmodify(
            "dn: " + g + "\nchangetype: modify\ndelete: member\nmember: " + s.b + "\n");
        EXPECT_TRUE(taken.status == 0 || taken.status == 16) << taken.err;
    }

    // The recipe, word for word.
    const std::string person =
        testutil::run({"sed", "-n", "/^# dn: " + s.b + "$/,/^#$/s/^# //p", journal}).out;
    const runresult added = testutil::ldapadd(person);
    ASSERT_EQ(added.status, 0) << added.err << person;
    EXPECT_EQ(testutil::ldapdump(s.b, "base"), bbefore);
    const std::string memberships =
        testutil::run({"sed", "-n", "/^## entries that name " + s.b + ":/,/^#$/s/^# //p", journal})
            .out;
    const runresult back = testutil::ldapmodify(memberships);
    ASSERT_EQ(back.status, 0) << back.err << memberships;
    EXPECT_EQ(testutil::ldapdump(g1, "base") + testutil::ldapdump(g2, "base"), groupsbefore);
}

// A raw Latin-1 byte in a text value (an export read with iconv: no) is
// written in base64, and every record begins with "dn" whatever the input
// called it: the whole journal reads with the real ldapmodify.
TEST(Journal, ValidLdifWhateverTheInputHeld)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string a = "uid=a," + tree.dn, b = "uid=b," + tree.dn;
    ASSERT_EQ(testutil::ldapadd(person(a, "a") + person(b, "b")).status, 0);
    korvaneruns::korvanerun korvane;
    const std::string journal = korvane.dir.file("journal");
    auto global = korvaneruns::online;
    global.emplace("journal", journal);
    const std::string input = "DN: " + a +
                              "\nobjectClass: inetOrgPerson\nuid: a\ncn: a\nsn: a\n"
                              "description: J\xfcrgen\n\n";
    const runresult r = korvane(input, global, {{"basedn", tree.dn}}, "1", {"-n"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string text = testutil::readfile(journal);
    EXPECT_NE(text.find("\ndn: " + a +
                        "\nchangetype: modify\nadd: description\n"
                        "description:: SvxyZ2Vu\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\ndn: " + b + "\nchangetype: delete\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nDN: "), std::string::npos) << text;
    EXPECT_EQ(text.find("J\xfcrgen"), std::string::npos) << text;
    const runresult check =
        testutil::run({"ldapmodify", "-n", "-H", "ldap://127.0.0.1:1", "-f", journal});
    EXPECT_EQ(check.status, 0) << check.err << text;
}

TEST(Journal, FailuresAreRecordedAndALinkIsRefused)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string a = "uid=a," + tree.dn;
    ASSERT_EQ(testutil::ldapadd(person(a, "a")).status, 0);
    korvaneruns::korvanerun korvane;
    const std::string journal = korvane.dir.file("journal");
    auto global = korvaneruns::online;
    global.emplace("journal", journal);
    // The server refuses the value: the outcome says why.
    const runresult r =
        korvane(person(a, "a", "mail: j\xc3\xbcrgen@example.com\n"), global, {{"basedn", tree.dn}});
    EXPECT_EQ(r.status, 2) << r.out;
    const std::string text = testutil::readfile(journal);
    EXPECT_NE(text.find("\n# outcome: failed: add mail: Invalid syntax (mail: value #0 invalid "
                        "per syntax)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n# exit status: 2\n"), std::string::npos) << text;

    // A symbolic link is refused before anything is done; its target stays.
    const std::string target = korvane.dir.write("target", "keep\n");
    const std::string link = korvane.dir.file("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    global["journal"] = link;
    const runresult refused =
        korvane(person(a, "a", "description: x\n"), global, {{"basedn", tree.dn}});
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_EQ(testutil::countmessages(refused.out, "error: " + link +
                                                       " is a symbolic link, not written: file: "
                                                       "ldapwrite, line: [0-9]+"),
              1)
        << refused.out;
    EXPECT_EQ(testutil::readfile(target), "keep\n");
    EXPECT_EQ(testutil::ldapdump(a, "base", "(objectClass=*)", {"description"}),
              "dn: " + a + "\n\n");
}

// The number in a JSON summary line "key": N, or -1.
long summarycount(const std::string& json, const std::string& key)
{
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\": ([0-9]+)"))) return -1;
    return std::stol(m[1]);
}

// One change the server refuses whole, one it applies in part (the sn
// replaced and the password deleted one attribute at a time, the mail
// refused): the journal's uncommented records are what the server did, so
// ldapmodify without -c takes the old state to the new one, and the log's
// failure count and the summary's agree, each counting changes.
TEST(Journal, PartlyAppliedAndFailedChangesReplayToTheServersState)
{
    KORVANE_REQUIRE_LDAP();
    const std::string name = testutil::uniquename();
    testutil::ldapsubtree tree(name);
    const std::string p = "uid=p," + tree.dn, f = "uid=f," + tree.dn, k = "uid=k," + tree.dn;
    const std::string old = person(p, "p", "mail: p@example.com\nuserPassword: secret\n") +
                            person(f, "f") + person(k, "k", "description: one\n");
    ASSERT_EQ(testutil::ldapadd(old).status, 0);
    const std::string before = testutil::ldapdump(tree.dn);
    const std::string target = "dn: " + p + "\n" + testutil::personclasses +
                               "uid: p\ncn: p\nsn: changed\nmail: p\xc3\xa4@example.com\n\n" +
                               person(f, "f", "mail: f\xc3\xa4@example.com\n") +
                               person(k, "k", "description: two\n");

    korvaneruns::korvanerun korvane;
    const std::string journal = korvane.dir.file("journal");
    const std::string summary = korvane.dir.file("summary.json");
    auto global = korvaneruns::online;
    global.emplace("journal", journal);
    // deleteattribute keeps passwords unless its list names them.
    const runresult r =
        korvane(target, global, {{"basedn", tree.dn}, {"deleteattribute", "yes, userPassword"}},
                "1", {"-j", summary});
    ASSERT_EQ(r.status, 2) << r.out;
    const std::string after = testutil::ldapdump(tree.dn);
    // What the server did: p's sn replaced and its password deleted, its
    // mail kept; f as it was; k changed.
    const std::string pafter = testutil::ldapdump(p, "base");
    EXPECT_NE(pafter.find("\nsn: changed\n"), std::string::npos) << pafter;
    EXPECT_NE(pafter.find("\nmail: p@example.com\n"), std::string::npos) << pafter;
    EXPECT_EQ(pafter.find("userPassword"), std::string::npos) << pafter;
    EXPECT_EQ(testutil::ldapdump(f, "base"), testutil::sortldif(person(f, "f")));

    const std::string json = testutil::readfile(summary);
    EXPECT_EQ(summarycount(json, "online_applied"), 1) << json;
    EXPECT_EQ(summarycount(json, "online_failed"), 2) << json;
    EXPECT_EQ(summarycount(json, "online_partial"), 1) << json;
    EXPECT_NE(json.find("\"exit_status\": 2"), std::string::npos) << json;
    EXPECT_EQ(testutil::countmessages(r.out, "write: +2 online transactions failed"), 1) << r.out;
    EXPECT_EQ(testutil::countmessages(r.out, "write: +1 of them partly applied"), 1) << r.out;

    const std::string text = testutil::readfile(journal);
    // The refused parts are there, commented out, with their reasons.
    EXPECT_NE(text.find("\n# not applied: dn: " + f + "\n# not applied: changetype: modify\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n# not applied: replace: mail\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n# outcome: partly applied; not applied: replace mail: Invalid syntax"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n# outcome: failed: add mail: Invalid syntax"), std::string::npos)
        << text;

    // The old state again, then the journal without -c: the server's state.
    testutil::ldapdelete_tree(tree.dn);
    testutil::subtree(name);
    ASSERT_EQ(testutil::ldapadd(old).status, 0);
    ASSERT_EQ(testutil::ldapdump(tree.dn), before);
    const runresult replay = testutil::ldapmodify_file(journal);
    ASSERT_EQ(replay.status, 0) << replay.err << replay.out << text;
    EXPECT_EQ(testutil::ldapdump(tree.dn), after);
}

// The runs a journal holds, in the order of its lines: "start" for a
// header, "end" for a footer. Runs that never mixed alternate.
std::vector<std::string> journalblocks(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto end = text.find('\n', pos);
        const std::string line = text.substr(pos, end == std::string::npos ? end : end - pos);
        if (line.rfind("# korvane ", 0) == 0 && line.find(": run started ") != std::string::npos)
            out.push_back("start");
        if (line.rfind("# exit status: ", 0) == 0) out.push_back("end");
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return out;
}

// Two configurations that name one journal: a run holds it from its
// header to its footer. A second run ends at once naming the journal, or
// waits with -w; the records of two runs never mix.
TEST(Journal, TwoRunsOnOneJournalNeverMix)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    testutil::tempdir dir;
    const std::string journal = dir.file("journal");
    auto conf = [&](const std::string& name) {
        auto global = korvaneruns::online;
        global.emplace("journal", journal);
        global.emplace("modfile", dir.file(name + ".mod"));
        global.emplace("addfile", dir.file(name + ".add"));
        return dir.write(name + ".conf", testutil::config(global, {{"basedn", tree.dn}}));
    };
    const std::string first = conf("first"), second = conf("second");
    const std::string fifo = dir.file("in.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string a = person("uid=a," + tree.dn, "a");
    const std::string both = a + person("uid=b," + tree.dn, "b");

    // The first run takes the journal, then waits for its input on the FIFO:
    // opening the FIFO for writing returns once it reads.
    auto holder = [&] {
        return std::async(std::launch::async, [&] {
            return testutil::korvane({"-c", first, "-p", "test", "-f", fifo});
        });
    };
    auto feed = [&](int writer) {
        EXPECT_EQ(::write(writer, a.data(), a.size()), static_cast<ssize_t>(a.size()));
        ::close(writer);
    };
    auto running = holder();
    int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const runresult refused =
        testutil::korvane({"-c", second, "-p", "test", "-f", dir.write("both.ldif", both)});
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_EQ(testutil::stripstamps(refused.out),
              "error: another run holds the lock on " + journal + ", exiting\n");
    feed(writer);
    const runresult r1 = running.get();
    EXPECT_EQ(r1.status, 0) << r1.out;
    EXPECT_EQ(journalblocks(testutil::readfile(journal)),
              (std::vector<std::string>{"start", "end"}));

    // With -w the second run waits for the first one's end, then does its
    // whole job: three runs, one after the other.
    running = holder();
    writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    auto waiting = std::async(std::launch::async, [&] {
        return testutil::korvane(
            {"-c", second, "-p", "test", "-d", "1", "-w", "30", "-f", dir.file("both.ldif")});
    });
    // The second run's wait is seen in its output only at its end: it is
    // given time to start waiting before the first run goes on.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    feed(writer);
    EXPECT_EQ(running.get().status, 0);
    const runresult r2 = waiting.get();
    EXPECT_EQ(r2.status, 0) << r2.out;
    EXPECT_EQ(
        testutil::countmessages(r2.out, "waiting up to 30 seconds for the lock on " + journal), 1)
        << r2.out;
    EXPECT_EQ(testutil::countmessages(r2.out, "delta: +1 add +entries"), 1) << r2.out;
    const std::string text = testutil::readfile(journal);
    EXPECT_EQ(journalblocks(text),
              (std::vector<std::string>{"start", "end", "start", "end", "start", "end"}))
        << text;
    // The addition of b is in the last block, the one of the run that made it.
    const auto lastrun = text.rfind(": run started ");
    EXPECT_NE(text.find("dn: uid=b," + tree.dn + "\nchangetype: add\n", lastrun), std::string::npos)
        << text;
}

}  // namespace
