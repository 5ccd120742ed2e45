// Whole runs against the test directory on the roads where a run could
// lose an entry that its LDIF input names: a deletion whose replacing
// addition fails or is never sent, a DN the server writes otherwise, a
// record outside the profile's scope, and damaged input (a cut last line,
// a record skipped while reading, a byte order mark).
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "korvaneruns.h"
#include "testutil.h"

namespace {

using korvaneruns::korvanerun;
using testutil::runresult;

// The entries below base as the server keeps them, with their entryUUID
// when asked: an entry deleted and added again then shows as a different
// dump.
std::string kept(const std::string& base, bool withuuid = true)
{
    return testutil::ldapdump(
        base, "sub", "(objectClass=*)",
        withuuid ? std::vector<std::string>{"*", "entryUUID"} : std::vector<std::string>{});
}

// A short subtree name per case, so that logged DNs stay within a log
// line's 128 characters.
std::string shortname(const std::string& name)
{
    return "k" + std::to_string(std::hash<std::string>{}(name) % 1000000);
}

std::string inetperson(const std::string& dn, const std::string& cn, const std::string& rest)
{
    return "dn: " + dn + "\nobjectClass: inetOrgPerson\ncn: " + cn + "\nsn: " + cn + "\n" + rest +
           "\n";
}

struct replacecase {
    const char* name;
    // What the directory holds below the test's subtree ("<T>" stands for
    // its DN), and the input.
    std::string directory;
    std::string input;
    std::map<std::string, std::string> profile;
    int status;
    // DNs that must still hold their entry, as it was, after the run (the
    // same entry, or one added back with the same values); and the one the
    // run leaves at the LDIF DN, when it must exist.
    std::vector<std::string> unchanged;
    bool sameentry;
    std::string present;
    std::vector<std::string> messages;  // each logged once
};

void PrintTo(const replacecase& c, std::ostream* os)
{
    *os << c.name;
}

class NeverDeleteWithoutItsAdd : public ::testing::TestWithParam<replacecase> {};

TEST_P(NeverDeleteWithoutItsAdd, OnlineRun)
{
    const replacecase& c = GetParam();
    const testutil::ldapsubtree tree(shortname(c.name));
    auto at = [&](const std::string& text) {
        return korvaneruns::replaceall(text, "<T>", tree.dn);
    };
    if (!c.directory.empty()) {
        const runresult made = testutil::ldapadd(at(c.directory));
        ASSERT_EQ(made.status, 0) << made.err;
    }
    std::map<std::string, std::string> before;
    for (const std::string& dn : c.unchanged) before[at(dn)] = kept(at(dn), c.sameentry);

    korvanerun run;
    auto profile = c.profile;
    profile["basedn"] = tree.dn;
    const runresult r = run(at(c.input), korvaneruns::online, profile, "1");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const auto& [dn, dump] : before) {
        EXPECT_NE(dump, "") << dn;
        EXPECT_EQ(kept(dn, c.sameentry), dump) << dn << "\n" << r.out;
    }
    if (!c.present.empty()) {
        EXPECT_NE(testutil::ldapdump(at(c.present), "base"), "") << r.out;
    }
    for (const std::string& m : c.messages)
        EXPECT_EQ(testutil::countmessages(r.out, at(m)), 1) << m << "\n" << r.out;
}

const std::string dora = "uid: dora\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, NeverDeleteWithoutItsAdd,
    ::testing::Values(
        // The server finds the LDIF DN, though it writes the entry's DN
        // otherwise: the entry there is replaced, never deleted twice.
        replacecase{"DnWithTwoSpaces",
                    inetperson("cn=Dora  Lind,<T>", "Dora Lind", ""),
                    inetperson("cn=Dora Lind,<T>", "Dora Lind", dora),
                    {},
                    0,
                    {},
                    true,
                    "cn=Dora Lind,<T>",
                    {"delta: +1 add +entries", "delta: +1 delete +entries"}},
        replacecase{"DnWithAnAlias",
                    inetperson("commonName=Dora Lind,<T>", "Dora Lind", ""),
                    inetperson("cn=Dora Lind,<T>", "Dora Lind", dora),
                    {},
                    0,
                    {},
                    true,
                    "cn=Dora Lind,<T>",
                    {"delta: +1 delete +entries"}},
        replacecase{"DnInAnotherCase",
                    inetperson("cn=\xc3\x84sa Lind,<T>", "\xc3\x84sa Lind", ""),
                    inetperson("cn=\xc3\xa4sa Lind,<T>", "\xc3\xa4sa Lind", dora),
                    {},
                    0,
                    {},
                    true,
                    "cn=\xc3\xa4sa Lind,<T>",
                    {"delta: +1 delete +entries"}},
        // Without additions, the entry whose filter value changed stays.
        replacecase{"NoAdditionsKeepsTheEntryAtTheDn",
                    inetperson("uid=dora,<T>", "dora", "uid: dora\n"),
                    inetperson("uid=dora,<T>", "dora", "uid: dorothea\n"),
                    {{"addentry", "no"}},
                    0,
                    {"uid=dora,<T>"},
                    true,
                    "",
                    {"warning: addition disabled, not replacing \\[uid=dora,<T>\\]",
                     "delta: +0 delete +entries"}},
        // Without additions, a moved entry stays at its old DN.
        replacecase{"NoAdditionsKeepsAMovedEntry",
                    "dn: ou=old,<T>\nobjectClass: organizationalUnit\nou: old\n\n" +
                        inetperson("uid=dora,ou=old,<T>", "dora", dora),
                    inetperson("uid=dora,<T>", "dora", dora),
                    {{"addentry", "no"}},
                    0,
                    {"uid=dora,ou=old,<T>"},
                    true,
                    "",
                    {"warning: addition disabled, keeping moved entry \\[uid=dora,ou=old,<T>\\]",
                     "delta: +0 delete +entries"}},
        // Delete and add: the server refuses the new entry (a value its
        // classes do not allow), and the old one goes back as it was read.
        replacecase{"RefusedAdditionPutsTheOldEntryBack",
                    inetperson("uid=dora,<T>", "dora", "uid: dora\ndescription: old\n"),
                    inetperson("uid=dora,<T>", "dora", "uid: dora\nuidNumber: 7\n"),
                    {{"modifybydeladd", "yes"}},
                    2,
                    {"uid=dora,<T>"},
                    false,
                    "uid=dora,<T>",
                    {"warning: replacement failed, entry added back as it was read: "
                     "uid=dora,<T>",
                     "write: +1 online transactions failed"}},
        // A move into a parent that is never added: the old DN stays.
        replacecase{"MoveWhoseAdditionFailsKeepsTheOldDn",
                    "dn: ou=old,<T>\nobjectClass: organizationalUnit\nou: old\n\n" +
                        inetperson("uid=dora,ou=old,<T>", "dora", dora),
                    inetperson("uid=dora,ou=new,<T>", "dora", dora),
                    {},
                    2,
                    {"uid=dora,ou=old,<T>"},
                    true,
                    "",
                    {"error: onlinedelete of uid=dora,ou=old,<T> not sent: its entry was not "
                     "added at uid=dora,ou=.*",
                     "write: +2 online transactions failed"}},
        // A record below a one-level scope cannot be found by the profile's
        // search: it is skipped, not deleted and added again.
        replacecase{"RecordBelowTheScopeIsSkipped",
                    "dn: ou=deep,<T>\nobjectClass: organizationalUnit\nou: deep\n\n" +
                        inetperson("uid=dora,ou=deep,<T>", "dora", dora) +
                        inetperson("uid=ann,<T>", "ann", "uid: ann\n"),
                    inetperson("uid=dora,ou=deep,<T>", "dora", dora) +
                        inetperson("uid=ann,<T>", "ann", "uid: ann\n"),
                    {{"scope", "one"}},
                    0,
                    {"uid=dora,ou=deep,<T>", "uid=ann,<T>"},
                    true,
                    "",
                    {"read: warning: outside the scope ignored [0-9]+:",
                     "delta: +0 delete +entries", "delta: +0 add +entries"}}),
    [](const ::testing::TestParamInfo<replacecase>& info) { return info.param.name; });

// A dump of the subtree without entryUUID, for damaged input that must
// change nothing at all.
struct damagedcase {
    const char* name;
    std::string input;  // "<T>" stands for the subtree
    int status;
    bool changesnothing;  // the directory is left exactly as it was
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::vector<std::string> messages;
    std::map<std::string, std::string> profile = {};  // settings beside basedn
};

void PrintTo(const damagedcase& c, std::ostream* os)
{
    *os << c.name;
}

class DamagedInput : public ::testing::TestWithParam<damagedcase> {};

TEST_P(DamagedInput, DeletesNothingItNames)
{
    const damagedcase& c = GetParam();
    const testutil::ldapsubtree tree(shortname(c.name));
    auto at = [&](const std::string& text) {
        return korvaneruns::replaceall(text, "<T>", tree.dn);
    };
    std::string directory;
    for (const char* uid : {"ann", "bob", "cat", "dan"})
        directory += inetperson(std::string("uid=") + uid + ",<T>", uid,
                                std::string("uid: ") + uid + "\nmail: " + uid + "@example.com\n");
    const runresult made = testutil::ldapadd(at(directory));
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string before = kept(tree.dn);

    korvanerun run;
    std::map<std::string, std::string> profile = c.profile;
    profile.emplace("basedn", tree.dn);
    const runresult r = run(at(c.input), korvaneruns::online, profile, "1");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.changesnothing) {
        EXPECT_EQ(kept(tree.dn), before) << r.out;
    }
    for (const std::string& dn : c.present)
        EXPECT_NE(testutil::ldapdump(at(dn), "base"), "") << dn << "\n" << r.out;
    for (const std::string& dn : c.absent)
        EXPECT_EQ(testutil::ldapdump(at(dn), "base"), "") << dn << "\n" << r.out;
    for (const std::string& m : c.messages)
        EXPECT_EQ(testutil::countmessages(r.out, at(m)), 1) << m << "\n" << r.out;
}

std::string dump4(const std::string& last)
{
    std::string ldif;
    for (const char* uid : {"ann", "bob"})
        ldif += inetperson(std::string("uid=") + uid + ",<T>", uid,
                           std::string("uid: ") + uid + "\nmail: " + uid + "@example.com\n");
    return ldif + last;
}

// rdn, then 1,999 levels of "ou=x," down from the subtree.
std::string deepdn(const std::string& rdn)
{
    std::string dn = rdn + ",";
    for (int i = 0; i < 1999; ++i) dn += "ou=x,";
    return dn;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DamagedInput,
    ::testing::Values(
        // A cut file: its last value is cut, the people after it missing.
        damagedcase{"LastLineWithoutItsEnd",
                    dump4("dn: uid=cat,<T>\nobjectClass: inetOrgPerson\ncn: cat\nsn: cat\n"
                          "uid: cat\nmail: cat@exa"),
                    1,
                    true,
                    {},
                    {},
                    {"read: line 20 has no line end: the input is cut short"}},
        // A typo puts cat's record outside the base: cat stays, dan (named
        // by no record) goes, and a record outside the base on purpose (a
        // combined export) changes nothing.
        damagedcase{"RecordSkippedForItsDn",
                    dump4(inetperson("uid=cat,ou=typo,dc=exmaple,dc=com", "cat", "uid: cat\n") +
                          inetperson("uid=zoe,ou=other,dc=example,dc=org", "zoe", "uid: zoe\n")),
                    0,
                    false,
                    {"uid=ann,<T>", "uid=bob,<T>", "uid=cat,<T>"},
                    {"uid=dan,<T>"},
                    {"warning: not deleting \\[uid=cat,<T>\\]: a skipped record holds its uid",
                     "delta: +1 delete +entries"}},
        // The same with the group written as a parenthesised filter.
        damagedcase{"RecordSkippedForItsDnParenthesisedGroup",
                    dump4(inetperson("uid=cat,ou=typo,dc=exmaple,dc=com", "cat", "uid: cat\n")),
                    0,
                    false,
                    {"uid=ann,<T>", "uid=bob,<T>", "uid=cat,<T>"},
                    {"uid=dan,<T>"},
                    {"warning: not deleting \\[uid=cat,<T>\\]: a skipped record holds its uid",
                     "delta: +1 delete +entries"},
                    {{"group", "(objectClass=inetOrgPerson)"}}},
        // Lines outside any record (after a DN read before) still name
        // their person.
        damagedcase{"RecordSkippedAsADuplicate",
                    dump4(inetperson("uid=bob,<T>", "cat", "uid: cat\n") +
                          inetperson("uid=dan,<T>", "dan", "uid: dan\nmail: dan@example.com\n")),
                    0,
                    false,
                    {"uid=ann,<T>", "uid=bob,<T>", "uid=cat,<T>", "uid=dan,<T>"},
                    {},
                    {"warning: not deleting \\[uid=cat,<T>\\]: a skipped record holds its uid",
                     "delta: +0 delete +entries"}},
        // DNs the client takes but the server refuses (2,000 RDNs deep):
        // those records are skipped, cat's entry (found by its uid) stays,
        // zed (found nowhere) is not added, and the run goes on.
        damagedcase{
            "RecordWhoseDnTheServerRefuses",
            dump4(inetperson(deepdn("uid=cat") + "<T>", "cat", "uid: cat\n") +
                  inetperson("uid=dan,<T>", "dan", "uid: dan\nmail: dan@example.com\n") +
                  inetperson(deepdn("uid=zed") + "<T>", "zed", "uid: zed\n")),
            0,
            true,
            {"uid=ann,<T>", "uid=bob,<T>", "uid=cat,<T>", "uid=dan,<T>"},
            {"uid=zed,<T>"},
            {"warning: the server refuses the dn, record ignored: \\[uid=cat,ou=x,.*",
             "warning: the server refuses the dn, record ignored: \\[uid=zed,ou=x,.*",
             "delta: +0 delete +entries", "delta: +0 add +entries", "read: +0 errors +proceesed"}},
        // A byte order mark before the first record.
        damagedcase{
            "ByteOrderMark",
            "\xef\xbb\xbf" +
                dump4(inetperson("uid=cat,<T>", "cat", "uid: cat\nmail: cat@example.com\n") +
                      inetperson("uid=dan,<T>", "dan", "uid: dan\nmail: dan@example.com\n")),
            0,
            true,
            {},
            {},
            {"read: +0 errors +proceesed", "delta: +0 delete +entries"}}),
    [](const ::testing::TestParamInfo<damagedcase>& info) { return info.param.name; });

}  // namespace
