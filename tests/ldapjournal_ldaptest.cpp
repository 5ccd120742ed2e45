// The journal against the test directory: what a run changed replays with
// ldapmodify from the old state to the new one, a deleted entry comes back
// from its commented record with ldapadd, a dry run records what it would
// have done, and the file is only ever appended to.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvaneruns.h"
#include "testutil.h"

namespace {

using korvaneruns::person;
using testutil::runresult;

// The add record of dn as the journal keeps it before the deletion: the
// commented lines from "# dn: <dn>" up to the lone "#", uncommented.
std::string restorerecord(const std::string& journal, const std::string& dn)
{
    const std::string start = "\n# dn: " + dn + "\n";
    const auto at = journal.rfind(start);
    if (at == std::string::npos) return "";
    std::string record;
    std::size_t pos = at + 1;
    while (pos < journal.size()) {
        const auto end = journal.find('\n', pos);
        const std::string line = journal.substr(pos, end - pos);
        if (line == "#" || line.rfind("# ", 0) != 0) break;
        record += line.substr(2) + "\n";
        pos = end + 1;
    }
    return record;
}

// Gives dn's commented record in the journal text to ldapadd: the entry
// must come back as it was (dump: its ldapdump before).
void expectrestored(const std::string& journal, const std::string& dn, const std::string& dump)
{
    const std::string record = restorerecord(journal, dn);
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
        // by hand, its record brings it back as it was.
        testutil::ldapdelete_tree(s.b);
        expectrestored(run, s.b, bbefore);
    }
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

}  // namespace
