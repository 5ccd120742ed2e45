// The online changes sent many at a time end exactly as when each waits for
// the answer to the one before: the same directory, the same lines in the
// same order, the same counts and status. The run holds a new subtree
// (parents before children), a deleted subtree (children before parents),
// an entry renamed into the new subtree, entries replaced at their DN (a
// deletion and an addition), modifications between them and refused
// changes in the middle. It runs against slapd and
// against 389 Directory Server.
#include <string>
#include <vector>

#include "korvaneruns.h"
#include "testutil.h"

namespace {

using namespace korvaneruns;
using testutil::runresult;

// The directory before the run, under base: a subtree that goes, people
// whose title changes, one whose change the server refuses in part.
std::string windowbefore(const std::string& base)
{
    std::string ldif = ou("ou=old," + base, "old", "id-old") +
                       ou("ou=mid,ou=old," + base, "mid", "id-mid") +
                       person("uid=p1,ou=mid,ou=old," + base, "p1", "description: id-p1\n") +
                       person("uid=p0,ou=old," + base, "p0", "description: id-p0\n");
    for (int i = 0; i < 24; ++i) {
        const std::string uid = "m" + std::to_string(i);
        ldif += person("uid=" + uid + "," + base, uid,
                       "description: id-" + uid + "\ntitle: old " + uid + "\n");
    }
    ldif += person("uid=bad," + base, "bad", "description: id-bad\ntitle: old\n");
    ldif += person("uid=mv," + base, "mv", "description: id-mv\n");
    return ldif;
}

// The LDIF input: changed people around a new subtree of three levels, a
// change the server refuses (two values of the single-valued
// preferredLanguage, with a title it takes) and a new entry it refuses (no
// sn).
std::string windowafter(const std::string& base)
{
    std::string ldif;
    auto changed = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            const std::string uid = "m" + std::to_string(i);
            ldif += person("uid=" + uid + "," + base, uid,
                           "description: id-" + uid + "\ntitle: new " + uid + "\n");
        }
    };
    changed(0, 8);
    ldif += ou("ou=new," + base, "new", "id-new") + ou("ou=sub,ou=new," + base, "sub", "id-sub") +
            person("uid=p2,ou=sub,ou=new," + base, "p2", "description: id-p2\n") +
            person("uid=mv,ou=sub,ou=new," + base, "mv", "description: id-mv\n");
    changed(8, 16);
    ldif += person("uid=bad," + base, "bad",
                   "description: id-bad\ntitle: new\npreferredLanguage: de\n"
                   "preferredLanguage: fr\n");
    ldif += "dn: uid=nosn," + base + "\n" + testutil::personclasses +
            "uid: nosn\ncn: nosn\ndescription: id-nosn\n\n";
    changed(16, 24);
    return ldif;
}

const std::map<std::string, std::string> compoundgroup = {
    {"filter", "description"},
    {"group", "|(objectClass=inetOrgPerson)(objectClass=organizationalUnit)"}};

// What a user sees of a run: the status, and every line from the statistics
// on but the run time.
struct seen {
    int status = -1;
    std::vector<std::string> lines;
    std::string directory;
};

seen applyonce(const std::string& base, const std::string& writesinflight, bool deladd)
{
    testutil::ldapdelete_tree(base);
    const std::string name = base.substr(3, base.find(',') - 3);
    const runresult made = testutil::ldapadd(ou(base, name, "id-base") + windowbefore(base));
    EXPECT_EQ(made.status, 0) << made.err;
    auto global = online;
    global["writesinflight"] = writesinflight;
    auto profile = compoundgroup;
    profile["basedn"] = base;
    profile["modifybydeladd"] = deladd ? "yes" : "no";
    profile["moveentry"] = "yes";
    korvanerun run;
    const runresult r = run(ou(base, name, "id-base") + windowafter(base), global, profile, "2");
    seen s;
    s.status = r.status;
    bool started = false;
    for (const std::string& m : testutil::messages(r.out, testutil::shortline::drop)) {
        started = started || m.rfind("delta:", 0) == 0;
        if (started && m.rfind("time:", 0) != 0) s.lines.push_back(m);
    }
    s.directory = testutil::ldapdump(base);
    return s;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

bool haslinestarting(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST(OnlineWindow, ManyInFlightEndAsOneAtATime)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string& base = tree.dn;
    for (const bool deladd : {false, true}) {
        SCOPED_TRACE(deladd ? "modifybydeladd" : "modifications");
        const seen one = applyonce(base, "1", deladd);
        const seen many = applyonce(base, "64", deladd);
        EXPECT_EQ(one.status, 2) << joined(one.lines);
        EXPECT_EQ(many.status, one.status) << joined(many.lines);
        EXPECT_EQ(many.lines, one.lines) << "one at a time:\n"
                                         << joined(one.lines) << "many at a time:\n"
                                         << joined(many.lines);
        EXPECT_EQ(many.directory, one.directory);

        // The run did what it is meant to show: the new subtree stands, the
        // old one is gone, the refused entry is missing, the rest is
        // changed.
        EXPECT_NE(one.directory.find("dn: uid=p2,ou=sub,ou=new," + base), std::string::npos);
        EXPECT_EQ(one.directory.find("ou=old," + base), std::string::npos);
        EXPECT_EQ(one.directory.find("uid=nosn," + base), std::string::npos);
        EXPECT_NE(one.directory.find("title: new m23"), std::string::npos);
        EXPECT_NE(one.directory.find("dn: uid=mv,ou=sub,ou=new," + base), std::string::npos);
        EXPECT_TRUE(haslinestarting(one.lines, "success: rename  uid=mv," + base))
            << joined(one.lines);
        EXPECT_TRUE(haslinestarting(one.lines, "error: add of uid=nosn," + base + " failed: "))
            << joined(one.lines);
        if (deladd) {
            // The refused replacement puts the entry back as it was.
            EXPECT_TRUE(haslinestarting(
                one.lines,
                "warning: replacement failed, entry added back as it was read: uid=bad,"))
                << joined(one.lines);
            EXPECT_NE(one.directory.find("title: old\n"), std::string::npos);
        } else {
            // The refused combined modification went one attribute at a
            // time: the title was taken, the second language refused.
            EXPECT_TRUE(haslinestarting(one.lines, "error: modify of uid=bad," + base))
                << joined(one.lines);
            EXPECT_NE(one.directory.find("title: new\n"), std::string::npos);
        }
    }
}

}  // namespace
