// Names that move between people: a newcomer who takes a leaver's name, a
// chain of names, a swap and a cycle of three. Whoever ends at a DN, the
// entry there is the one that holds that person's filter value: a person
// keeps their entry (uuid, password, groups), a newcomer gets a new one.
// Shared by the runs against slapd (refint on member) and 389 Directory
// Server (referential integrity, uid uniqueness).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "korvaneruns.h"
#include "renames.h"
#include "testutil.h"

namespace reuseddn {

using testutil::runresult;

// Who has which name (uid to cn); the DN is cn=<name>,<base>.
using names = std::map<std::string, std::string>;

inline const names before = {{"a", "Alice"}, {"b", "Bob"}, {"c", "Carl"}};

struct move {
    const char* name;
    names after;
    // Without moveentry, what cannot be ordered (a swap, a cycle) is left
    // alone: LDIF entries left alone.
    std::size_t leftalonewithout;
    // With moveentry: the renames, each step through a temporary DN one.
    int renames;
};

inline const move moves[] = {
    {"newcomer at a leaver's old DN",
     {{"a", "Alice"}, {"b", "Dave"}, {"c", "Carl"}, {"x", "Bob"}},
     0,
     1},
    {"chain", {{"a", "Bob"}, {"b", "Dave"}, {"c", "Carl"}}, 0, 2},
    {"swap", {{"a", "Bob"}, {"b", "Alice"}, {"c", "Carl"}}, 2, 3},
    {"cycle of three", {{"a", "Bob"}, {"b", "Carl"}, {"c", "Alice"}}, 3, 4},
};

struct fixture {
    const renames::directory& dir;
    std::string base;

    std::string dn(const std::string& name) const { return "cn=" + name + "," + base; }
    std::string group() const { return "cn=staff," + base; }

    std::string directory() const
    {
        std::string ldif;
        for (const auto& [uid, name] : before)
            ldif +=
                renames::person(dn(name), name, "P" + uid, uid, "userPassword: pw-" + uid + "\n");
        ldif += "dn: " + group() + "\nobjectClass: groupOfNames\ncn: staff\n";
        for (const auto& [uid, name] : before) ldif += "member: " + dn(name) + "\n";
        return ldif + "member: cn=keeper," + base + "\n\n";
    }
    // The export: no passwords.
    std::string input(const names& after) const
    {
        std::string ldif;
        for (const auto& [uid, name] : after)
            ldif += renames::person(dn(name), name, "P" + uid, uid);
        return ldif;
    }
    std::map<std::string, std::string> profile(bool moveentry, bool deleteattribute) const
    {
        std::map<std::string, std::string> p{{"basedn", base},
                                             {"filter", "uid"},
                                             {"group", "objectClass=inetOrgPerson"},
                                             {"deleteattribute", deleteattribute ? "yes" : "no"}};
        if (moveentry) p["moveentry"] = "yes";
        return p;
    }
    std::map<std::string, std::string> uuids() const
    {
        std::map<std::string, std::string> out;
        for (const auto& [uid, name] : before) out[uid] = dir.uuid(dn(name));
        return out;
    }
    // The DNs of the entries holding uid below base.
    std::vector<std::string> holders(const std::string& uid) const
    {
        const runresult r = dir.tool(
            "ldapsearch", {"-LLL", "-o", "ldif-wrap=no", "-b", base, "(uid=" + uid + ")", "1.1"});
        std::vector<std::string> out;
        std::size_t pos = 0;
        while ((pos = r.out.find("dn: ", pos)) != std::string::npos) {
            const std::size_t end = r.out.find('\n', pos);
            out.push_back(r.out.substr(pos + 4, end - pos - 4));
            pos = end;
        }
        return out;
    }
    // Every person at their new DN with their own entry, the newcomer with a
    // new one, one entry per uid, the group naming the new DNs.
    void expectmoved(const names& after, const std::map<std::string, std::string>& old) const
    {
        std::set<std::string> olduuids;
        for (const auto& [uid, uuid] : old) olduuids.insert(uuid);
        std::vector<std::string> members{"cn=keeper," + base};
        for (const auto& [uid, name] : after) {
            SCOPED_TRACE(uid + " at " + dn(name));
            EXPECT_EQ(holders(uid).size(), 1u);
            const std::string uuid = dir.uuid(dn(name));
            EXPECT_NE(uuid, "");
            if (old.contains(uid)) {
                EXPECT_EQ(uuid, old.at(uid));
                EXPECT_TRUE(dir.binds(dn(name), "pw-" + uid));
                members.push_back(dn(name));
            } else {
                EXPECT_EQ(olduuids.count(uuid), 0u);
                for (const auto& [leaver, ignored] : old)
                    EXPECT_FALSE(dir.binds(dn(name), "pw-" + leaver)) << leaver;
            }
            EXPECT_EQ(dir.values(dn(name), "cn"), std::vector<std::string>{name});
        }
        EXPECT_EQ(folded(dir.values(group(), "member")), folded(members));
        // Nothing else below base: no entry left at a temporary DN.
        const runresult all =
            dir.tool("ldapsearch", {"-LLL", "-b", base, "(objectClass=*)", "1.1"});
        std::size_t n = 0;
        for (std::size_t pos = 0; (pos = all.out.find("dn: ", pos)) != std::string::npos; ++pos)
            ++n;
        EXPECT_EQ(n, after.size() + 2) << all.out;
    }
    void expectunchanged(const std::map<std::string, std::string>& old) const
    {
        for (const auto& [uid, name] : before) {
            SCOPED_TRACE(uid);
            EXPECT_EQ(dir.uuid(dn(name)), old.at(uid));
            EXPECT_TRUE(dir.binds(dn(name), "pw-" + uid));
            EXPECT_EQ(holders(uid).size(), 1u);
        }
        std::vector<std::string> members{"cn=keeper," + base};
        for (const auto& [uid, name] : before) members.push_back(dn(name));
        EXPECT_EQ(folded(dir.values(group(), "member")), folded(members));
    }
    static std::vector<std::string> folded(std::vector<std::string> dns)
    {
        for (std::string& d : dns)
            for (char& c : d)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        std::sort(dns.begin(), dns.end());
        return dns;
    }
    // Replays the offline files as documented: the modification file with
    // ldapmodify, then the addition file with ldapadd.
    void replay(const korvaneruns::korvanerun& run) const
    {
        if (!testutil::readfile(run.modfile).empty()) {
            const runresult r = dir.tool("ldapmodify", {"-f", run.modfile});
            ASSERT_EQ(r.status, 0) << r.err << testutil::readfile(run.modfile);
        }
        if (!testutil::readfile(run.addfile).empty()) {
            const runresult r = dir.tool("ldapadd", {"-f", run.addfile});
            ASSERT_EQ(r.status, 0) << r.err << testutil::readfile(run.addfile);
        }
    }
};

// With moveentry: every case online ends with status 0, every person in
// their own entry at the new DN; a second run changes nothing; the offline
// files replayed reach the same state.
inline void withmoveentry(const renames::directory& dir, const std::string& base)
{
    const fixture f{dir, base};
    for (const move& m : moves) {
        for (bool deleteattribute : {false, true}) {
            SCOPED_TRACE(std::string(m.name) +
                         (deleteattribute ? ", deleteattribute: yes" : ", deleteattribute: no"));
            const auto global = [&](const std::map<std::string, std::string>& mode) {
                return renames::with(dir.global, mode);
            };
            ASSERT_NO_FATAL_FAILURE(dir.load(base, f.directory()));
            std::map<std::string, std::string> old = f.uuids();
            korvaneruns::korvanerun online;
            const std::string journal = online.dir.file("journal");
            const std::string summary = online.dir.file("summary.json");
            const runresult r =
                online(f.input(m.after),
                       renames::with(global(korvaneruns::online), {{"journal", journal}}),
                       f.profile(true, deleteattribute), "1", {"-j", summary});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(testutil::countmessages(r.out, "error: .*"), 0) << r.out;
            // Every rename counted, the temporary steps too: in the
            // statistics, the summary and the journal.
            const std::vector<std::string> lines = korvaneruns::deltalines(r.out);
            ASSERT_EQ(lines.size(), 8u) << r.out;
            EXPECT_EQ(lines[7],
                      "delta:           " + std::to_string(m.renames) + " rename    entries");
            const std::string json = testutil::readfile(summary);
            EXPECT_NE(json.find("\"rename_entries\": " + std::to_string(m.renames) + "\n"),
                      std::string::npos)
                << json;
            const std::string text = testutil::readfile(journal);
            int modrdn = 0;
            for (std::size_t pos = 0;
                 (pos = text.find("\nchangetype: modrdn\n", pos)) != std::string::npos; ++pos)
                ++modrdn;
            EXPECT_EQ(modrdn, m.renames) << text;
            f.expectmoved(m.after, old);
            const std::string state = dir.dump(base);

            const runresult again = online(f.input(m.after), global(korvaneruns::online),
                                           f.profile(true, deleteattribute), "1");
            EXPECT_EQ(again.status, 0) << again.out << again.err;
            std::vector<std::string> counts = korvaneruns::nothingleft;
            counts.push_back("delta:           0 rename    entries");
            EXPECT_EQ(korvaneruns::deltalines(again.out), counts) << again.out;

            if (deleteattribute) continue;
            ASSERT_NO_FATAL_FAILURE(dir.load(base, f.directory()));
            old = f.uuids();
            korvaneruns::korvanerun offline;
            const runresult off = offline(f.input(m.after), global(korvaneruns::offline),
                                          f.profile(true, deleteattribute), "1");
            EXPECT_EQ(off.status, 0) << off.out << off.err;
            ASSERT_NO_FATAL_FAILURE(f.replay(offline));
            f.expectmoved(m.after, old);
            EXPECT_EQ(dir.dump(base), state);
        }
    }
}

// A swap stopped after its first step (the entry stepped aside to its
// temporary DN, as the modification file's first record does): the next
// run finds it there by its uid and ends the swap.
inline void interruptedswap(const renames::directory& dir, const std::string& base)
{
    const fixture f{dir, base};
    const names& after = moves[2].after;
    ASSERT_NO_FATAL_FAILURE(dir.load(base, f.directory()));
    const std::map<std::string, std::string> old = f.uuids();
    korvaneruns::korvanerun offline;
    const runresult off = offline(f.input(after), renames::with(dir.global, korvaneruns::offline),
                                  f.profile(true, false), "1");
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    const std::string records = testutil::readfile(offline.modfile);
    const std::string first = records.substr(0, records.find("\n\n") + 2);
    EXPECT_EQ(first, "dn: " + f.dn("Alice") +
                         "\nchangetype: modrdn\nnewrdn: cn=a [korvane]\ndeleteoldrdn: 1\n\n");
    const runresult step = dir.tool("ldapmodify", {}, first);
    ASSERT_EQ(step.status, 0) << step.err;
    EXPECT_EQ(dir.uuid("cn=a [korvane]," + base), old.at("a"));

    korvaneruns::korvanerun online;
    const runresult r = online(f.input(after), renames::with(dir.global, korvaneruns::online),
                               f.profile(true, false), "1");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    f.expectmoved(after, old);
}

// Without moveentry: the newcomer and the chain go by addition and
// deletion (the moved person's entry is a new one, as always without
// moveentry), never one entry handed to another person and never two for
// one uid; a swap or a cycle is left alone. Where the server refuses a
// second entry with one uid, the addition at the new DN is refused: then
// nothing is deleted, and nobody is lost.
inline void withoutmoveentry(const renames::directory& dir, const std::string& base, bool uniqueuid)
{
    const fixture f{dir, base};
    for (const move& m : moves) {
        SCOPED_TRACE(m.name);
        ASSERT_NO_FATAL_FAILURE(dir.load(base, f.directory()));
        const std::map<std::string, std::string> old = f.uuids();
        korvaneruns::korvanerun online;
        const runresult r = online(f.input(m.after), renames::with(dir.global, korvaneruns::online),
                                   f.profile(false, false), "1");
        if (m.leftalonewithout != 0) {
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            EXPECT_EQ(
                testutil::countmessages(r.out, "error: " + std::to_string(m.leftalonewithout) +
                                                   " LDIF entries left alone"),
                1)
                << r.out;
            f.expectunchanged(old);
            continue;
        }
        if (uniqueuid) {
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            f.expectunchanged(old);
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const auto& [uid, name] : m.after) {
            SCOPED_TRACE(uid);
            EXPECT_EQ(f.holders(uid), std::vector<std::string>{f.dn(name)});
            // Whoever stands where someone else stood is a new entry.
            for (const auto& [other, oldname] : before)
                if (oldname == name && other != uid) {
                    EXPECT_NE(dir.uuid(f.dn(name)), old.at(other));
                    EXPECT_FALSE(dir.binds(f.dn(name), "pw-" + other));
                }
        }
        const std::string state = dir.dump(base);
        ASSERT_NO_FATAL_FAILURE(dir.load(base, f.directory()));
        korvaneruns::korvanerun offline;
        const runresult off =
            offline(f.input(m.after), renames::with(dir.global, korvaneruns::offline),
                    f.profile(false, false), "1");
        EXPECT_EQ(off.status, 0) << off.out << off.err;
        ASSERT_NO_FATAL_FAILURE(f.replay(offline));
        EXPECT_EQ(dir.dump(base), state);
    }
}

}  // namespace reuseddn
