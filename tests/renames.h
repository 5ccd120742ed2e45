// Renamed and moved people against a directory that keeps group memberships
// (referential integrity on member): the directory, the people, the input
// that renames them, and what must hold of an entry that kept its identity.
// Shared by the runs against slapd (refint overlay) and 389 Directory
// Server (referential integrity and uid uniqueness plug-ins).
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "korvaneruns.h"
#include "testutil.h"

namespace renames {

using testutil::runresult;

// A directory server, reached with the client tools bound as its root DN.
struct directory {
    std::string url;
    std::string rootdn;
    std::string pwfile;
    // The settings that point korvane at it.
    std::map<std::string, std::string> global;
    // The operational attribute that names an entry for its whole life.
    std::string uuidattr;

    runresult tool(const std::string& name, const std::vector<std::string>& args,
                   const std::string& input = "") const
    {
        std::vector<std::string> argv{name, "-x", "-H", url, "-D", rootdn, "-y", pwfile};
        argv.insert(argv.end(), args.begin(), args.end());
        return testutil::run(argv, input);
    }
    // The values of one attribute of the entry at dn; none when there is no
    // entry there.
    std::vector<std::string> values(const std::string& dn, const std::string& attr) const
    {
        const runresult r = tool("ldapsearch", {"-LLL", "-o", "ldif-wrap=no", "-b", dn, "-s",
                                                "base", "(objectClass=*)", attr});
        std::vector<std::string> out;
        const std::string prefix = attr + ": ";
        std::size_t pos = 0;
        while (pos < r.out.size()) {
            std::size_t end = r.out.find('\n', pos);
            if (end == std::string::npos) end = r.out.size();
            const std::string line = r.out.substr(pos, end - pos);
            if (line.size() > prefix.size() && asciiequalprefix(line, prefix))
                out.push_back(line.substr(prefix.size()));
            pos = end + 1;
        }
        return out;
    }
    std::string uuid(const std::string& dn) const
    {
        const std::vector<std::string> v = values(dn, uuidattr);
        return v.empty() ? "" : v.front();
    }
    bool binds(const std::string& dn, const std::string& password) const
    {
        return testutil::run({"ldapwhoami", "-x", "-H", url, "-D", dn, "-w", password}).status == 0;
    }
    // The names, memberships and naming attributes below base, sorted, for
    // comparing two directories' states (stored password hashes are salted
    // differently on every load, so they stay out).
    std::string dump(const std::string& base) const
    {
        const runresult r = tool(
            "ldapsearch", {"-LLL", "-o", "ldif-wrap=no", "-b", base, "-s", "sub", "(objectClass=*)",
                           "cn", "sn", "uid", "ou", "member", "objectClass"});
        EXPECT_EQ(r.status, 0) << r.err;
        return testutil::sortldif(r.out);
    }
    // Puts the subtree at base (an organizational unit) back to ldif.
    void load(const std::string& base, const std::string& ldif) const
    {
        const runresult gone = tool("ldapdelete", {"-r", base});
        ASSERT_TRUE(gone.status == 0 || gone.status == 32) << gone.err;
        const std::string name = base.substr(3, base.find(',') - 3);
        const runresult made =
            tool("ldapadd", {},
                 "dn: " + base + "\nobjectClass: organizationalUnit\nou: " + name + "\n\n" + ldif);
        ASSERT_EQ(made.status, 0) << made.err << made.out;
    }

private:
    static bool asciiequalprefix(const std::string& line, const std::string& prefix)
    {
        if (line.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            auto lower = [](char c) {
                return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
            };
            if (lower(line[i]) != lower(prefix[i])) return false;
        }
        return true;
    }
};

inline std::string person(const std::string& dn, const std::string& cn, const std::string& sn,
                          const std::string& uid, const std::string& rest = "")
{
    return "dn: " + dn + "\n" + testutil::personclasses + "cn: " + cn + "\nsn: " + sn +
           "\nuid: " + uid + "\n" + rest + "\n";
}

// Two people in ou=a and a group of both (and one more member, so that the
// group keeps a member when both go).
struct people {
    std::string base;
    std::string dora = "cn=Dora Lind,ou=a," + base;
    std::string emil = "cn=Emil Berg,ou=a," + base;
    std::string group = "cn=staff," + base;
    // Where the input puts them: Dora under a new cn, Emil in ou=b.
    std::string newdora = "cn=Dora Berg,ou=a," + base;
    std::string newemil = "cn=Emil Berg,ou=b," + base;

    std::string directory() const
    {
        return "dn: ou=a," + base + "\nobjectClass: organizationalUnit\nou: a\n\n" + "dn: ou=b," +
               base + "\nobjectClass: organizationalUnit\nou: b\n\n" +
               person(dora, "Dora Lind", "Lind", "dora", "userPassword: pw-dora-1\n") +
               person(emil, "Emil Berg", "Berg", "emil", "userPassword: pw-emil-1\n") +
               "dn: " + group + "\nobjectClass: groupOfNames\ncn: staff\nmember: " + dora +
               "\nmember: " + emil + "\nmember: cn=keeper," + base + "\n\n";
    }
    // The export: no passwords (they live in the directory only).
    std::string input() const
    {
        return person(newdora, "Dora Berg", "Berg", "dora") +
               person(newemil, "Emil Berg", "Berg", "emil");
    }
    std::map<std::string, std::string> profile(bool moveentry) const
    {
        std::map<std::string, std::string> p{{"basedn", base},
                                             {"filter", "uid"},
                                             {"group", "objectClass=inetOrgPerson"},
                                             {"deleteattribute", "description"}};
        if (moveentry) p["moveentry"] = "yes";
        return p;
    }
    // The change records of the renames: one modrdn each, then the
    // modification at the new DN.
    std::string renamerecords() const
    {
        return "dn: " + dora + "\nchangetype: modrdn\nnewrdn: cn=Dora Berg\ndeleteoldrdn: 1\n\n" +
               "dn: " + newdora + "\nchangetype: modify\nreplace: sn\nsn: Berg\n-\n\n" +
               "dn: " + emil + "\nchangetype: modrdn\nnewrdn: cn=Emil Berg\ndeleteoldrdn: 0\n" +
               "newsuperior: ou=b," + base + "\n\n";
    }
};

// What one online run with moveentry must leave: both people renamed,
// the same entries as before (uuids), their passwords binding, the group
// naming the new DNs.
inline void expectkeptidentity(const directory& dir, const people& p,
                               const std::map<std::string, std::string>& uuids,
                               const std::string& what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(dir.uuid(p.newdora), uuids.at("dora"));
    EXPECT_EQ(dir.uuid(p.newemil), uuids.at("emil"));
    EXPECT_EQ(dir.uuid(p.dora), "");
    EXPECT_EQ(dir.uuid(p.emil), "");
    EXPECT_TRUE(dir.binds(p.newdora, "pw-dora-1"));
    EXPECT_TRUE(dir.binds(p.newemil, "pw-emil-1"));
    EXPECT_EQ(dir.values(p.newdora, "sn"), std::vector<std::string>{"Berg"});
    EXPECT_EQ(dir.values(p.newdora, "cn"), std::vector<std::string>{"Dora Berg"});
    // DNs compare ignoring case here (389 writes the renamed DN in lower
    // case).
    auto folded = [](std::vector<std::string> dns) {
        for (std::string& dn : dns)
            for (char& c : dn)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        std::sort(dns.begin(), dns.end());
        return dns;
    };
    EXPECT_EQ(folded(dir.values(p.group, "member")),
              folded({"cn=keeper," + p.base, p.newdora, p.newemil}));
}

inline std::map<std::string, std::string> uuidsof(const directory& dir, const people& p)
{
    return {{"dora", dir.uuid(p.dora)}, {"emil", dir.uuid(p.emil)}};
}

inline std::map<std::string, std::string> with(std::map<std::string, std::string> a,
                                               const std::map<std::string, std::string>& b)
{
    a.insert(b.begin(), b.end());
    return a;
}

// With moveentry: the offline files hold a modrdn record and the
// modification at the new DN for each person, and ldapmodify replaying them
// reaches what one online run reaches: the same entries at the new DNs,
// passwords and memberships kept. A second run finds nothing to change.
inline void renameseverywhere(const directory& dir, const std::string& base)
{
    const people p{base};
    ASSERT_NO_FATAL_FAILURE(dir.load(base, p.directory()));
    std::map<std::string, std::string> uuids = uuidsof(dir, p);
    ASSERT_NE(uuids["dora"], "");

    korvaneruns::korvanerun offline;
    const runresult off =
        offline(p.input(), with(dir.global, korvaneruns::offline), p.profile(true), "1");
    EXPECT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_EQ(testutil::readfile(offline.modfile), p.renamerecords());
    EXPECT_EQ(testutil::readfile(offline.addfile), "");
    std::vector<std::string> counts = korvaneruns::nothingleft;
    counts[0] = "delta:           1 modify    entries";
    counts[1] = "delta:           1 - replace attributes";
    counts.push_back("delta:           2 rename    entries");
    EXPECT_EQ(korvaneruns::deltalines(off.out), counts) << off.out;
    const runresult replay = dir.tool("ldapmodify", {"-f", offline.modfile});
    ASSERT_EQ(replay.status, 0) << replay.err;
    expectkeptidentity(dir, p, uuids, "offline files replayed with ldapmodify");
    const std::string replayed = dir.dump(base);

    ASSERT_NO_FATAL_FAILURE(dir.load(base, p.directory()));
    uuids = uuidsof(dir, p);
    korvaneruns::korvanerun online;
    const runresult r =
        online(p.input(), with(dir.global, korvaneruns::online), p.profile(true), "1");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(korvaneruns::deltalines(r.out), counts) << r.out;
    expectkeptidentity(dir, p, uuids, "online run");
    EXPECT_EQ(dir.dump(base), replayed);

    const runresult again =
        online(p.input(), with(dir.global, korvaneruns::online), p.profile(true), "1");
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    counts = korvaneruns::nothingleft;
    counts.push_back("delta:           0 rename    entries");
    EXPECT_EQ(korvaneruns::deltalines(again.out), counts) << again.out;
    expectkeptidentity(dir, p, uuids, "second run");
}

// Without moveentry, the same input is an addition at the new DN and the
// deletion of the old one, as it always was, in the same files. Online,
// where the server refuses the addition (a uid that must be unique, held
// by the old entry), the old entry stays with its password.
inline void addanddelete(const directory& dir, const std::string& base, bool uniqueuid)
{
    const people p{base};
    ASSERT_NO_FATAL_FAILURE(dir.load(base, p.directory()));
    const std::map<std::string, std::string> uuids = uuidsof(dir, p);

    korvaneruns::korvanerun offline;
    const runresult off =
        offline(p.input(), with(dir.global, korvaneruns::offline), p.profile(false), "1");
    EXPECT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_EQ(
        testutil::readfile(offline.modfile),
        "dn: " + p.dora + "\nchangetype: delete\n\ndn: " + p.emil + "\nchangetype: delete\n\n");
    EXPECT_EQ(testutil::readfile(offline.addfile), p.input());
    std::vector<std::string> counts = korvaneruns::nothingleft;
    counts[4] = "delta:           2 add       entries";
    counts[5] = "delta:           8 - add     attributes";
    counts[6] = "delta:           2 delete    entries";
    EXPECT_EQ(korvaneruns::deltalines(off.out), counts) << off.out;

    korvaneruns::korvanerun online;
    const runresult r =
        online(p.input(), with(dir.global, korvaneruns::online), p.profile(false), "1");
    if (!uniqueuid) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // New entries: other uuids, and no password.
        EXPECT_NE(dir.uuid(p.newdora), "");
        EXPECT_NE(dir.uuid(p.newdora), uuids.at("dora"));
        EXPECT_FALSE(dir.binds(p.newdora, "pw-dora-1"));
        EXPECT_EQ(dir.uuid(p.dora), "");
        return;
    }
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(dir.uuid(p.dora), uuids.at("dora"));
    EXPECT_EQ(dir.uuid(p.emil), uuids.at("emil"));
    EXPECT_TRUE(dir.binds(p.dora, "pw-dora-1"));
    EXPECT_EQ(dir.uuid(p.newdora), "");
    EXPECT_EQ(testutil::countmessages(r.out, "error: onlinedelete of " + p.dora +
                                                 " not sent: its entry was not added at .*"),
              1)
        << r.out;
    EXPECT_EQ(dir.values(p.group, "member").size(), 3u);
}

}  // namespace renames
