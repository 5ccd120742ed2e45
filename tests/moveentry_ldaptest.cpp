// Whole runs that must keep every entry's identity, against a slapd of the
// test's own with the refint overlay on member (a group names its members by
// DN, and the overlay follows renames and deletions): renames with
// moveentry, the default's addition and deletion, a group that matches none
// of the entries, a new filter value at the same DN, an entry standing where
// a rename would go, renames into a new parent and of a parent, and a
// failed rename.
#include <memory>
#include <string>
#include <vector>

#include "korvaneruns.h"
#include "ownslapd.h"
#include "renames.h"
#include "reuseddn.h"
#include "testutil.h"

namespace {

using korvaneruns::korvanerun;
using renames::directory;
using renames::person;
using renames::with;
using testutil::runresult;

class RenameKeepsIdentity : public ::testing::Test {
protected:
    std::unique_ptr<testutil::ownslapd> server;
    directory dir;
    const std::string base = "ou=people,dc=example,dc=com";

    void SetUp() override
    {
        server =
            std::make_unique<testutil::ownslapd>(std::vector<std::string>{"SLAPD_REFINT=member"});
        dir.url = server->get("LDAP_URL");
        dir.rootdn = server->get("LDAP_ROOTDN");
        dir.pwfile = server->rootpwfile();
        dir.global = server->korvaneglobal();
        dir.global["schemabase"] = "cn=Subschema";
        dir.uuidattr = "entryUUID";
    }

    // The whole subtree with every entry's uuid: equal dumps mean nothing
    // was replaced or changed.
    std::string withuuids() const
    {
        const runresult r = dir.tool("ldapsearch", {"-LLL", "-o", "ldif-wrap=no", "-b", base,
                                                    "(objectClass=*)", "*", "entryUUID"});
        EXPECT_EQ(r.status, 0) << r.err;
        return testutil::sortldif(r.out);
    }
    runresult online(korvanerun& run, const std::string& input,
                     std::map<std::string, std::string> profile, const std::string& level = "1",
                     const std::vector<std::string>& options = {})
    {
        profile.emplace("basedn", base);
        return run(input, with(dir.global, korvaneruns::online), profile, level, options);
    }
};

TEST_F(RenameKeepsIdentity, RenamedAndMovedPeopleOnlineAndOffline)
{
    renames::renameseverywhere(dir, base);
}

TEST_F(RenameKeepsIdentity, WithoutMoveentryTheEntriesAreAddedAndDeleted)
{
    renames::addanddelete(dir, base, false);
}

// A group that matches none of the people (a typo, or a class they lack):
// with or without moveentry, nothing is deleted or added, each entry is
// named at level 0, and the run ends with status 2.
TEST_F(RenameKeepsIdentity, GroupThatMatchesNobodyLeavesEveryEntry)
{
    constexpr int n = 50;
    std::string directory, input;
    for (int i = 0; i < n; ++i) {
        const std::string uid = "p" + std::to_string(i);
        directory +=
            person("uid=" + uid + "," + base, uid, uid, uid, "userPassword: pw-" + uid + "\n");
        input += person("uid=" + uid + "," + base, uid, uid, uid, "description: new\n");
    }
    for (const char* moveentry : {"no", "yes"}) {
        SCOPED_TRACE(std::string("moveentry: ") + moveentry);
        ASSERT_NO_FATAL_FAILURE(dir.load(base, directory));
        const std::string before = withuuids();
        korvanerun run;
        const std::string summary = run.dir.file("summary.json");
        const runresult r = online(run, input,
                                   {{"group", "objectClass=posixAccount"},
                                    {"moveentry", moveentry},
                                    {"deleteattribute", "description"}},
                                   "0", {"-j", summary});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(withuuids(), before);
        // Said once first, with the scope's size (the base entry too); then
        // the first 20 entries and a count of the others.
        const std::vector<std::string> lines = testutil::messages(r.out, testutil::shortline::drop);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(),
                  "error: group [objectClass=posixAccount] matches 0 of 51 entries in scope");
        EXPECT_EQ(testutil::countmessages(r.out, "error: \\[uid=p[0-9]+," + base +
                                                     "\\] does not match group "
                                                     "\\[objectClass=posixAccount\\]: left "
                                                     "alone, nothing added"),
                  20)
            << r.out;
        EXPECT_EQ(testutil::countmessages(r.out,
                                          "error: and 30 more entries that do not match "
                                          "group \\[objectClass=posixAccount\\]: left "
                                          "alone"),
                  1)
            << r.out;
        EXPECT_EQ(testutil::countmessages(r.out, "error: 50 LDIF entries left alone"), 1) << r.out;
        const std::string json = testutil::readfile(summary);
        EXPECT_NE(json.find("\"entries_left_alone\": 50,"), std::string::npos) << json;
        EXPECT_NE(json.find("\"exit_status\": 2,"), std::string::npos) << json;
        EXPECT_TRUE(dir.binds("uid=p7," + base, "pw-p7"));
    }
}

// A new filter value at the same DN: with moveentry one modification of
// that value, the entry and its password kept.
TEST_F(RenameKeepsIdentity, NewFilterValueAtTheSameDnIsModifiedInPlace)
{
    const std::string dora = "cn=Dora Lind," + base;
    ASSERT_NO_FATAL_FAILURE(
        dir.load(base, person(dora, "Dora Lind", "Lind", "dora", "userPassword: pw-dora\n")));
    const std::string uuid = dir.uuid(dora);
    korvanerun run;
    const runresult r = online(run, person(dora, "Dora Lind", "Lind", "dlind"),
                               {{"moveentry", "yes"}, {"deleteattribute", "description"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> counts = korvaneruns::nothingleft;
    counts[0] = "delta:           1 modify    entries";
    counts[1] = "delta:           1 - replace attributes";
    counts.push_back("delta:           0 rename    entries");
    EXPECT_EQ(korvaneruns::deltalines(r.out), counts) << r.out;
    EXPECT_EQ(dir.uuid(dora), uuid);
    EXPECT_EQ(dir.values(dora, "uid"), std::vector<std::string>{"dlind"});
    EXPECT_TRUE(dir.binds(dora, "pw-dora"));
}

// Another entry already stands at the DN a rename would take: neither
// entry is touched, a level-0 line names both DNs, status 2.
TEST_F(RenameKeepsIdentity, EntryAtTheNewDnStopsTheRename)
{
    const std::string dora = "cn=Dora Lind," + base;
    const std::string other = "cn=Dora Berg," + base;
    ASSERT_NO_FATAL_FAILURE(dir.load(base, person(dora, "Dora Lind", "Lind", "dora") +
                                               person(other, "Dora Berg", "Berg", "dberg")));
    const std::string before = withuuids();
    korvanerun run;
    const runresult r =
        online(run, person(other, "Dora Berg", "Berg", "dora"), {{"moveentry", "yes"}}, "0");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(withuuids(), before);
    EXPECT_EQ(testutil::countmessages(r.out, "error: \\[" + dora + "\\] not renamed to \\[" +
                                                 other + "\\]: an entry is there"),
              1)
        << r.out;
}

// The new parent is added by the same run, after the entry in the input:
// the rename waits for it. The parent's own parent moves the other way
// round: a renamed entry takes its children along, and the one the input
// no longer names is deleted where the rename took it.
TEST_F(RenameKeepsIdentity, RenamesIntoANewParentAndOfAParent)
{
    const std::string dora = "cn=Dora Lind," + base;
    const std::string boss = "cn=Boss," + base;
    const std::string kid = "cn=Kid," + boss;
    const std::string gone = "cn=Gone," + boss;
    ASSERT_NO_FATAL_FAILURE(dir.load(
        base, person(dora, "Dora Lind", "Lind", "dora") + person(boss, "Boss", "Boss", "boss") +
                  person(kid, "Kid", "Kid", "kid") + person(gone, "Gone", "Gone", "gone")));
    const std::string chief = "cn=Chief," + base;
    const std::string newdora = "cn=Dora Lind,cn=Lead," + base;
    const std::string input = person(newdora, "Dora Lind", "Lind", "dora") +
                              person("cn=Lead," + base, "Lead", "Lead", "lead") +
                              person("cn=Kid," + chief, "Kid", "Kid", "kid") +
                              person(chief, "Chief", "Boss", "boss");
    const std::string uuiddora = dir.uuid(dora), uuidboss = dir.uuid(boss), uuidkid = dir.uuid(kid);

    korvanerun run;
    const runresult r = online(run, input, {{"moveentry", "yes"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> counts = korvaneruns::nothingleft;
    counts[4] = "delta:           1 add       entries";
    counts[5] = "delta:           4 - add     attributes";
    counts[6] = "delta:           1 delete    entries";
    counts.push_back("delta:           2 rename    entries");
    EXPECT_EQ(korvaneruns::deltalines(r.out), counts) << r.out;
    EXPECT_EQ(dir.uuid(newdora), uuiddora);
    EXPECT_EQ(dir.uuid(chief), uuidboss);
    EXPECT_EQ(dir.uuid("cn=Kid," + chief), uuidkid);
    EXPECT_EQ(dir.uuid(boss), "");
    EXPECT_EQ(dir.uuid("cn=Gone," + chief), "");

    const runresult again = online(run, input, {{"moveentry", "yes"}});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    counts = korvaneruns::nothingleft;
    counts.push_back("delta:           0 rename    entries");
    EXPECT_EQ(korvaneruns::deltalines(again.out), counts) << again.out;
}

// A rename the server refuses (its new parent is nowhere): the
// modification at the new DN is not sent, the entry stays where it was.
TEST_F(RenameKeepsIdentity, FailedRenameHoldsBackTheChangesAtTheNewDn)
{
    const std::string dora = "cn=Dora Lind," + base;
    const std::string nowhere = "cn=Dora Lind,ou=nowhere," + base;
    ASSERT_NO_FATAL_FAILURE(dir.load(base, person(dora, "Dora Lind", "Lind", "dora")));
    const std::string before = withuuids();
    korvanerun run;
    const std::string summary = run.dir.file("summary.json");
    const runresult r = online(run, person(nowhere, "Dora Lind", "Berg", "dora"),
                               {{"moveentry", "yes"}}, "0", {"-j", summary});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(withuuids(), before);
    EXPECT_EQ(testutil::countmessages(r.out, "error: rename of " + dora + " failed: .*"), 1)
        << r.out;
    EXPECT_EQ(testutil::countmessages(
                  r.out, "error: change of " + nowhere + " not sent: its rename failed"),
              1)
        << r.out;
    EXPECT_EQ(testutil::countmessages(r.out, "write: +2 online transactions failed"), 1) << r.out;
    // The summary counts the held-back change with the failed rename.
    const std::string json = testutil::readfile(summary);
    EXPECT_NE(json.find("\"online_applied\": 0,\n  \"online_failed\": 2,"), std::string::npos)
        << json;
}

// Names that move between people (a newcomer at a leaver's old DN, a
// chain, a swap, a cycle of three): with moveentry every person keeps
// their own entry, online and through the offline files; without it
// nobody is handed another's entry and a swap or a cycle is left alone.
TEST_F(RenameKeepsIdentity, NamesThatMoveBetweenPeople)
{
    {
        SCOPED_TRACE("moveentry: yes");
        reuseddn::withmoveentry(dir, base);
    }
    {
        SCOPED_TRACE("moveentry absent");
        reuseddn::withoutmoveentry(dir, base, false);
    }
}

TEST_F(RenameKeepsIdentity, SwapStoppedAfterItsFirstStepIsEndedByTheNextRun)
{
    reuseddn::interruptedswap(dir, base);
}

}  // namespace
