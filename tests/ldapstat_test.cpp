// The change statistics: seven "delta:" lines at level 1 counting changes
// and attributes (deltamod records, not values).
#include "ldapstat.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "ldapcmp.h"
#include "ldapjournal.h"
#include "ldaplog.h"
#include "testutil.h"

namespace {

// One row holds one value of one attribute, so an attribute with three values takes three rows
// with the same DN. The test turns each row into one ldifdeltaadd call, and the statistics have to
// bring the rows back together by entry and attribute.
struct change {
    std::string dn;
    const char* attr;  // null: only the change itself
    const char* value;
    std::uint32_t changetype;
    std::uint32_t modop;
};

struct statcase {
    const char* name;
    std::vector<change> changes;
    // Expected counts in the order of the formats in statlines: modified entries, then replaced,
    // added and deleted attributes in them, added entries, attributes in those, deleted entries.
    std::array<unsigned, 7> counts;
};

// The last case adds up like this: uid=a and uid=b are 2 modified entries; mail is 1 replacement;
// telephoneNumber, seeAlso (two values, one attribute) and cn of uid=b are 3 additions;
// description is 1 deletion. uid=c counts both as deleted and as added with 2 attributes, and
// uid=e makes 2 deletions. The audio row with modop 9 and the uid=f row with changetype 5 add
// nothing.
const statcase statcases[] = {
    {"empty change list", {}, {0, 0, 0, 0, 0, 0, 0}},
    {"one modify entry replacing cn (two values) and deleting description",
     {
         {"uid=a,dc=x", "cn", "A", CHANGE_MODIFY, MOD_REPLACE},
         {"uid=a,dc=x", "cn", "Aa", CHANGE_MODIFY, MOD_REPLACE},
         {"uid=a,dc=x", "description", "old", CHANGE_MODIFY, MOD_DELETE},
     },
     {1, 1, 0, 1, 0, 0, 0}},
    {"one new entry with objectClass (three values), cn and sn",
     {
         {"uid=n,dc=x", "objectClass", "top", CHANGE_ADD, MOD_ADD},
         {"uid=n,dc=x", "objectClass", "person", CHANGE_ADD, MOD_ADD},
         {"uid=n,dc=x", "objectClass", "inetOrgPerson", CHANGE_ADD, MOD_ADD},
         {"uid=n,dc=x", "cn", "N", CHANGE_ADD, MOD_ADD},
         {"uid=n,dc=x", "sn", "N", CHANGE_ADD, MOD_ADD},
     },
     {0, 0, 0, 0, 1, 3, 0}},
    {"one delete-entry change",
     {{"uid=d,dc=x", nullptr, nullptr, CHANGE_DELETE, MOD_DELETE}},
     {0, 0, 0, 0, 0, 0, 1}},
    {"every kind at once; other change and modification kinds count nowhere",
     {
         {"uid=a,dc=x", "mail", "a@x", CHANGE_MODIFY, MOD_REPLACE},
         {"uid=a,dc=x", "telephoneNumber", "1", CHANGE_MODIFY, MOD_ADD},
         {"uid=a,dc=x", "seeAlso", "cn=s", CHANGE_MODIFY, MOD_ADD},
         {"uid=a,dc=x", "seeAlso", "cn=t", CHANGE_MODIFY, MOD_ADD},
         {"uid=a,dc=x", "audio", "x", CHANGE_MODIFY, 9},
         {"uid=b,dc=x", "description", "d", CHANGE_MODIFY, MOD_DELETE},
         {"uid=b,dc=x", "cn", "B", CHANGE_MODIFY, MOD_ADD},
         {"uid=c,dc=x", nullptr, nullptr, CHANGE_DELETE, MOD_DELETE},
         {"uid=c,dc=x", "cn", "C", CHANGE_ADD, MOD_ADD},
         {"uid=c,dc=x", "sn", "C", CHANGE_ADD, MOD_ADD},
         {"uid=e,dc=x", nullptr, nullptr, CHANGE_DELETE, MOD_DELETE},
         {"uid=f,dc=x", "cn", "F", 5, MOD_ADD},
     },
     {2, 1, 3, 1, 1, 2, 2}},
};

std::string statlines(const std::array<unsigned, 7>& n)
{
    // Position i here belongs to n[i], so the order must match the counts in statcases. The two
    // "add attributes" lines have the same wording and differ only by position: the third belongs
    // to modified entries, the sixth to added ones.
    const char* formats[] = {
        "delta:  %10u modify    entries\n",    "delta:  %10u - replace attributes\n",
        "delta:  %10u - add     attributes\n", "delta:  %10u - delete  attributes\n",
        "delta:  %10u add       entries\n",    "delta:  %10u - add     attributes\n",
        "delta:  %10u delete    entries\n",
    };
    std::string out;
    for (std::size_t i = 0; i < n.size(); ++i) {
        char buf[128];
        std::snprintf(buf, sizeof buf, formats[i], n[i]);
        out += buf;
    }
    return out;
}

// The log file without the time stamps, one message a line.
std::string messages(const std::string& path)
{
    std::string out;
    for (const auto& m : testutil::logmessages(path, testutil::shortline::fail)) out += m + "\n";
    return out;
}

TEST(ChangeStatistics, SevenLinesAtLevel1)
{
    testutil::logreset logreset;
    testutil::tempdir dir;
    for (const statcase& c : statcases) {
        SCOPED_TRACE(c.name);
        // A fresh list for each case, or the counts of earlier cases would be added in.
        changelist changes;
        for (const change& ch : c.changes) {
            if (ch.attr == nullptr || ch.value == nullptr)
                ldifdeltaadd(changes, {"dn", ch.dn, ch.changetype});
            else
                ldifdeltaadd(changes, {"dn", ch.dn, ch.changetype},
                             {ch.attr, ch.value, VAL_TEXT, ch.modop});
        }
        // The same list is counted three times, so the test also requires that ldifdeltastat
        // leaves it as it found it. Level 2 must give exactly the text of level 1.
        for (unsigned level : {0u, 1u, 2u}) {
            const std::string log = dir.file("log" + std::to_string(level));
            ldiflogsetup({level, log, -1});
            ldifdeltastat(changes);
            EXPECT_EQ(messages(log), level == 0 ? "" : statlines(c.counts)) << "level " << level;
            // The next case uses the same three names and must not find the lines of this one.
            std::remove(log.c_str());
        }
    }
}

// The exact text of one line, independent of the formats above.
TEST(ChangeStatistics, LineLayout)
{
    testutil::logreset logreset;
    testutil::tempdir dir;
    ldiflogsetup({1, dir.file("log"), -1});
    changelist changes;
    // The steps run from 0 to 1234000, which makes 1235 deletions, each with its own DN so that
    // none can merge with another.
    for (int i = 0; i < 1234567; i += 1000)
        ldifdeltaadd(changes, {"dn", "uid=" + std::to_string(i), CHANGE_DELETE});
    ldifdeltastat(changes);
    const std::string text = messages(dir.file("log"));
    // The leading newline proves that this is not the first line. The number is padded to ten
    // columns, so 1235 follows two fixed blanks and six of padding.
    EXPECT_NE(text.find("\ndelta:        1235 delete    entries\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(0, text.find('\n')), "delta:           0 modify    entries");
}

// Renames count on a line of their own after the seven, and only when the
// profile renames at all: the seven lines stay as scripts read them.
TEST(ChangeStatistics, RenameLineOnlyWhenAsked)
{
    testutil::logreset logreset;
    testutil::tempdir dir;
    changelist changes;
    ldifdeltaadd(changes, {"dn", "uid=a,dc=x", CHANGE_RENAME});
    ldifdeltaadd(changes, {"dn", "uid=b,dc=x", CHANGE_RENAME});
    ldifdeltaadd(changes, {"dn", "uid=c,dc=x", CHANGE_DELETE});
    for (const bool renames : {false, true}) {
        SCOPED_TRACE(renames ? "with renames" : "without renames");
        const std::string log = dir.file(renames ? "log1" : "log0");
        ldiflogsetup({1, log, -1});
        // The returned counts hold both renames even when no line for them is asked for; the flag
        // decides only what is printed.
        const deltacounts n = ldifdeltastat(changes, renames);
        EXPECT_EQ(n.renames, 2u);
        EXPECT_EQ(n.delentries, 1u);
        EXPECT_EQ(messages(log), statlines({0, 0, 0, 0, 0, 0, 1}) +
                                     (renames ? "delta:           2 rename    entries\n" : ""));
        // The journal's footer shows the same lines, as comments.
        const std::string path = dir.file(renames ? "journal1" : "journal0");
        {
            runjournal journal(path, 0);
            // The journal object ends with this block, before the file is read back below.
            journal.footer(0, n, 0);
        }
        std::string expected;
        // ldifdeltalines gives the lines without a newline and takes only n, so the choice to show
        // renames has to travel inside the counts.
        for (const std::string& line : ldifdeltalines(n)) expected += "# " + line + "\n";
        expected += "# exit status: 0\n\n";
        const std::string text = testutil::readfile(path);
        ASSERT_EQ(text.rfind("# run ended ", 0), 0u) << text;
        // Only the start of the first line is fixed, so the comparison begins after its newline.
        EXPECT_EQ(text.substr(text.find('\n') + 1), expected);
        EXPECT_EQ(ldifdeltalines(n).size(), renames ? 8u : 7u);
    }
}

}  // namespace
