// Multi-valued attributes changed value by value (modifybyvalue: yes)
// against a real server: a large group that loses one member and gains
// one, offline and replayed with ldapmodify; a group too large for one
// replace under the server's request limit; and the attributes that are
// still replaced. They run against slapd and against 389 Directory Server.
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "korvaneruns.h"
#include "ldaptext.h"
#include "ownslapd.h"
#include "testutil.h"

namespace {

using namespace korvaneruns;
using testutil::runresult;

const std::map<std::string, std::string> byvalue = {{"modifybyvalue", "yes"}};

std::string member(int i, const std::string& base)
{
    return "uid=m" + std::to_string(i) + "," + base;
}

// A value line of an offline file: the value in chunks of 64 bytes, each
// further one on a line of its own after a blank.
std::string valueline(const std::string& name, const std::string& value)
{
    std::string out = name + ": " + value.substr(0, 64) + "\n";
    for (std::size_t at = 64; at < value.size(); at += 64) out += " " + value.substr(at, 64) + "\n";
    return out;
}

std::string upper(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The profile's settings with more of them.
std::map<std::string, std::string> with(std::map<std::string, std::string> settings,
                                        const std::map<std::string, std::string>& more)
{
    settings.insert(more.begin(), more.end());
    return settings;
}

// A group as a content record, or as an add record for ldapmodify.
std::string groupentry(const std::string& dn, const std::vector<std::string>& members,
                       bool addrecord = false)
{
    std::string text =
        "dn: " + dn + (addrecord ? "\nchangetype: add" : "") +
        "\nobjectClass: top\nobjectClass: groupOfNames\ncn: " + dn.substr(3, dn.find(',') - 3) +
        "\n";
    for (const std::string& m : members) text += "member: " + m + "\n";
    return text + "\n";
}

// The group's creation in requests of at most 500 members each, so that
// it passes under a small request limit: the entry with the first ones,
// then modifications that add the others.
std::vector<std::string> growgroup(const std::string& dn, const std::vector<std::string>& members)
{
    const std::size_t chunk = 500;
    std::vector<std::string> requests;
    for (std::size_t at = 0; at < members.size(); at += chunk) {
        const auto from = members.begin() + static_cast<std::ptrdiff_t>(at);
        const auto to =
            members.begin() + static_cast<std::ptrdiff_t>(std::min(at + chunk, members.size()));
        if (at == 0) {
            requests.push_back(groupentry(dn, std::vector<std::string>(from, to), true));
            continue;
        }
        std::string text = "dn: " + dn + "\nchangetype: modify\nadd: member\n";
        for (auto m = from; m != to; ++m) text += "member: " + *m + "\n";
        requests.push_back(text + "-\n\n");
    }
    return requests;
}

// The member values of a search's output, sorted, as the server wrote them.
std::vector<std::string> memberlines(const std::string& ldif)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < ldif.size()) {
        std::size_t end = ldif.find('\n', pos);
        if (end == std::string::npos) end = ldif.size();
        const std::string line = ldif.substr(pos, end - pos);
        if (line.rfind("member: ", 0) == 0) out.push_back(line.substr(8));
        pos = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> values)
{
    std::sort(values.begin(), values.end());
    return values;
}

std::vector<std::string> sharedmembers(const std::string& dn)
{
    return memberlines(testutil::ldapdump(dn, "base", "(objectClass=*)", {"member"}));
}

std::map<std::string, std::string> groups(const std::string& base)
{
    return {{"basedn", base}, {"filter", "cn"}, {"group", "objectClass=groupOfNames"}};
}

TEST(ModifyByValue, OneMemberOutOneInOfALargeGroup)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string& base = tree.dn;
    const std::string dn = "cn=big," + base;
    std::vector<std::string> before, after, input;
    for (int i = 0; i < 2000; ++i) before.push_back(member(i, base));
    for (int i = 1; i <= 2000; ++i) after.push_back(member(i, base));
    // Every seventh member written in capitals: equal as a DN, left alone.
    for (int i = 1; i <= 2000; ++i)
        input.push_back(i % 7 == 0 ? upper(member(i, base)) : member(i, base));
    // In small requests: the request limit test may have lowered the
    // shared server's limit meanwhile.
    for (const std::string& request : growgroup(dn, before))
        ASSERT_EQ(testutil::ldapmodify(request).status, 0);
    const std::string ldif = groupentry(dn, input);

    // Without the setting: the whole list replaced, as before.
    korvanerun plain;
    const runresult replaced = plain(ldif, offline, groups(base));
    ASSERT_EQ(replaced.status, 0) << replaced.out;
    const std::string replacefile = testutil::readfile(plain.modfile);
    EXPECT_EQ(replacefile.rfind("dn: " + dn + "\nchangetype: modify\nreplace: member\n", 0), 0u)
        << replacefile.substr(0, 400);
    EXPECT_EQ(memberlines(replacefile).size(), 2000u);

    // With it: one modification, one value out and one in.
    korvanerun run;
    const runresult first = run(ldif, offline, with(groups(base), byvalue));
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(
        deltalines(first.out),
        (std::vector<std::string>{
            "delta:           1 modify    entries", "delta:           1 - replace attributes",
            "delta:           0 - add     attributes", "delta:           0 - delete  attributes",
            "delta:           0 add       entries", "delta:           0 - add     attributes",
            "delta:           0 delete    entries"}))
        << first.out;
    EXPECT_EQ(testutil::readfile(run.modfile),
              "dn: " + dn + "\nchangetype: modify\ndelete: member\n" +
                  valueline("member", member(0, base)) + "-\nadd: member\n" +
                  valueline("member", member(2000, base)) + "-\n\n");
    EXPECT_EQ(testutil::readfile(run.addfile), "");

    // ldapmodify replays it; the members in capitals keep the directory's form.
    const runresult replay = testutil::ldapmodify_file(run.modfile);
    ASSERT_EQ(replay.status, 0) << replay.out << replay.err;
    EXPECT_EQ(sharedmembers(dn), sorted(after));

    const runresult second = run(ldif, online, with(groups(base), byvalue));
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(deltalines(second.out), nothingleft) << second.out;
}

// The journal keeps what was sent: the two parts, which replay, and which
// undo the change with delete and add swapped; no values before it needed.
TEST(ModifyByValue, JournalRecordReplaysAndSwappedUndoes)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string& base = tree.dn;
    const std::string dn = "cn=small," + base;
    std::vector<std::string> before, after;
    for (int i = 0; i < 10; ++i) before.push_back(member(i, base));
    for (int i = 1; i <= 10; ++i) after.push_back(member(i, base));
    ASSERT_EQ(testutil::ldapadd(groupentry(dn, before)).status, 0);

    korvanerun run;
    const std::string journal = run.dir.file("journal");
    const runresult r = run(groupentry(dn, after), with(online, {{"journal", journal}}),
                            with(groups(base), byvalue));
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(sharedmembers(dn), sorted(after));
    const std::string text = testutil::readfile(journal);
    const std::string record = "dn: " + dn + "\nchangetype: modify\ndelete: member\n" +
                               valueline("member", member(0, base)) + "-\nadd: member\n" +
                               valueline("member", member(10, base)) + "-\n";
    EXPECT_NE(text.find(record + "# outcome: success\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("values before the change"), std::string::npos) << text;

    std::string undo = replaceall(record, "\ndelete: member\n", "\nSWAP\n");
    undo = replaceall(undo, "\nadd: member\n", "\ndelete: member\n");
    undo = replaceall(undo, "\nSWAP\n", "\nadd: member\n");
    const runresult undone = testutil::ldapmodify(undo);
    ASSERT_EQ(undone.status, 0) << undone.err;
    EXPECT_EQ(sharedmembers(dn), sorted(before));
    const runresult replay = testutil::ldapmodify_file(journal);
    ASSERT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(sharedmembers(dn), sorted(after));
}

// Where a change by value would not be safe or smaller, the replace stays.
TEST(ModifyByValue, SingleValuedPasswordsAndSmallListsAreReplaced)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string& base = tree.dn;
    const std::string dn = "uid=p," + base;
    std::string mails, newmails;
    for (const char* name : {"alice", "bob", "carol", "dave", "erin", "frank", "grace"})
        mails += std::string("mail: ") + name + ".example@mail.example.com\n";
    newmails = replaceall(mails, "carol.", "heidi.");
    ASSERT_EQ(testutil::ldapadd(person(dn, "p",
                                       "displayName: Old Name\ndescription: old\n" + mails +
                                           "userPassword: old-secret\n"))
                  .status,
              0);
    const std::string ldif = person(
        dn, "p",
        "displayName: New Name\ndescription: new\n" + newmails + "userPassword: new-secret\n");

    // The test's own subtree only: the server is shared with other tests.
    const std::map<std::string, std::string> profile = with({{"basedn", base}}, byvalue);
    korvanerun run;
    const runresult first = run(ldif, offline, profile);
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(testutil::readfile(run.modfile),
              "dn: " + dn +
                  "\nchangetype: modify\n"
                  "replace: displayName\ndisplayName: New Name\n-\n"
                  "replace: description\ndescription: new\n-\n"
                  "delete: mail\nmail: carol.example@mail.example.com\n-\n"
                  "add: mail\nmail: heidi.example@mail.example.com\n-\n"
                  "replace: userPassword\nuserPassword: new-secret\n-\n\n");
    const runresult replay = testutil::ldapmodify_file(run.modfile);
    ASSERT_EQ(replay.status, 0) << replay.out << replay.err;

    const runresult second = run(ldif, online, profile);
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(deltalines(second.out), nothingleft) << second.out;
}

// A server with a request limit of 64 KiB: the slapd of the test's own, or
// the shared 389 Directory Server with its limit lowered for the test.
class limitedserver {
public:
    static constexpr int limit = 64 * 1024;

    limitedserver()
    {
        if (testutil::dirsrv()) {
            const std::string config =
                testutil::ldapdump("cn=config", "base", "(objectClass=*)", {"nsslapd-maxbersize"});
            const std::string key = "nsslapd-maxbersize: ";
            const auto at = config.find(key);
            if (at != std::string::npos)
                old_ = config.substr(at + key.size(), config.find('\n', at) - at - key.size());
            setlimit(std::to_string(limit));
            tree_ = std::make_unique<testutil::ldapsubtree>();
            base_ = tree_->dn;
            return;
        }
        own_ = std::make_unique<testutil::ownslapd>(std::vector<std::string>{
            "SLAPD_GLOBAL_EXTRA=olcSockbufMaxIncomingAuth: " + std::to_string(limit)});
        base_ = "ou=groups," + own_->get("LDAP_SUFFIX");
        const runresult r = modify(
            "dn: " + base_ + "\nchangetype: add\nobjectClass: organizationalUnit\nou: groups\n");
        if (r.status != 0) throw std::runtime_error("ou=groups: " + r.out + r.err);
    }
    ~limitedserver()
    {
        tree_.reset();
        // Back to the limit the instance had (none given: its default).
        if (testutil::dirsrv()) setlimit(old_);
    }
    limitedserver(const limitedserver&) = delete;
    limitedserver& operator=(const limitedserver&) = delete;

    const std::string& base() const { return base_; }
    std::map<std::string, std::string> global() const
    {
        std::map<std::string, std::string> g =
            own_ ? own_->korvaneglobal() : std::map<std::string, std::string>{};
        g.insert(online.begin(), online.end());
        return g;
    }
    runresult modify(const std::string& ldif) const
    {
        return own_ ? own_->tool("ldapmodify", {}, ldif) : testutil::ldapmodify(ldif);
    }
    std::vector<std::string> members(const std::string& dn) const
    {
        if (!own_) return sharedmembers(dn);
        const runresult r = own_->tool("ldapsearch", {"-LLL", "-o", "ldif-wrap=no", "-b", dn, "-s",
                                                      "base", "(objectClass=*)", "member"});
        EXPECT_EQ(r.status, 0) << r.err;
        return memberlines(r.out);
    }

private:
    static void setlimit(const std::string& value)
    {
        const std::string change =
            value.empty() ? "delete: nsslapd-maxbersize\n"
                          : "replace: nsslapd-maxbersize\nnsslapd-maxbersize: " + value + "\n";
        const runresult r = testutil::ldapmodify("dn: cn=config\nchangetype: modify\n" + change);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }

    std::unique_ptr<testutil::ownslapd> own_;
    std::unique_ptr<testutil::ldapsubtree> tree_;
    std::string base_;
    std::string old_;
};

TEST(ModifyByValue, GroupTooLargeForOneReplaceUnderARequestLimit)
{
    KORVANE_REQUIRE_LDAP();
    limitedserver server;
    const std::string& base = server.base();
    const std::string dn = "cn=large," + base;
    std::vector<std::string> before, after;
    for (int i = 0; i < 4000; ++i) before.push_back(member(i, base));
    for (int i = 2; i < 4002; ++i) after.push_back(member(i, base));
    for (const std::string& request : growgroup(dn, before)) {
        const runresult r = server.modify(request);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    const std::string ldif = groupentry(dn, after);
    // The list is well above the limit: one replace of it cannot pass.
    ASSERT_GT(ldif.size(), static_cast<std::size_t>(2 * limitedserver::limit));

    korvanerun run;
    const runresult replaced = run(ldif, server.global(), groups(base));
    EXPECT_EQ(replaced.status, 2) << replaced.out;
    EXPECT_EQ(server.members(dn), sorted(before));

    const runresult first = run(ldif, server.global(), with(groups(base), byvalue));
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(server.members(dn), sorted(after));

    const runresult second = run(ldif, server.global(), with(groups(base), byvalue));
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(deltalines(second.out), nothingleft) << second.out;
}

}  // namespace
