// The proof that korvane does its job: a generated directory of 200 people
// (binary photos, long values) is brought in line with a target LDIF that
// changes, adds and deletes entries, once online and once through the two
// offline files applied with the real ldapmodify and ldapadd. Afterwards the
// directory holds exactly what the target holds (checked against the target
// loaded with ldapadd into a subtree of its own), and a second korvane run
// finds nothing left to change.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ldapbase64.h"
#include "testutil.h"

namespace {

using testutil::runresult;

std::string b64(const std::string& bytes)
{
    std::string buf(4 * bytes.size() + 1, '\0');
    const auto n = b64_ntop(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                            buf.data(), buf.size());
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// An LDIF line, folded at 76 columns the way LDIF writers do.
std::string line(const std::string& attr, const std::string& value, bool base64 = false)
{
    const std::string text = attr + (base64 ? ":: " + b64(value) : ": " + value);
    std::string out = text.substr(0, 76) + "\n";
    for (std::size_t pos = 76; pos < text.size(); pos += 75)
        out += " " + text.substr(pos, 75) + "\n";
    return out;
}

std::string randombytes(std::mt19937& rng, std::size_t n)
{
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

std::string longtext(int i, int n)
{
    std::string s = "Entry " + std::to_string(i) + " of the generated directory:";
    while (static_cast<int>(s.size()) < n)
        s += " lorem ipsum dolor sit amet " + std::to_string(s.size());
    return s;
}

constexpr int population = 200;

// The head every generated person i starts with: DN, objectClass, uid, cn
// and sn.
std::string personhead(int i, const std::string& base, std::string& uid)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "u%03d", i);
    uid = buf;
    std::string ldif = "dn: uid=" + uid + "," + base + "\n";
    ldif += testutil::personclasses;
    ldif += line("uid", uid);
    ldif += line("cn", "User " + std::to_string(i));
    ldif += line("sn", "Surname " + std::to_string(i));
    return ldif;
}

// The directory before the run, under base.
std::string initial(const std::string& base)
{
    std::mt19937 rng(4242);
    std::string ldif;
    for (int i = 0; i < population; ++i) {
        std::string uid;
        ldif += personhead(i, base, uid);
        ldif += line("mail", uid + "@example.com");
        if (i % 3 == 0) ldif += line("description", longtext(i, 100 + i % 150));
        if (i % 2 == 0) ldif += line("telephoneNumber", "+1 555 0" + std::to_string(100 + i));
        const std::string photo = randombytes(rng, 20 + rng() % 400);
        if (i % 4 != 3) ldif += line("jpegPhoto", photo, true);
        ldif += "\n";
    }
    return ldif;
}

// Values that an LDIF reader would not read back as plain text, and text
// outside ASCII.
const std::vector<std::pair<std::string, bool>> awkward = {
    {" leading space", true},
    {"trailing space ", false},
    {":colon first", false},
    {"<angle first", false},
    {"Gr\xc3\xbc\xc3\x9f"
     "e aus K\xc3\xb6ln",
     false},
    {"two\r\nlines", true},
    {"carriage\rreturn inside", false},
};

// What the directory must hold afterwards, under base: the input of korvane.
// The awkward values go in base64 when the text is for ldapadd, whose reader
// drops a carriage return inside a line.
std::string target(const std::string& base, bool forldapadd = false)
{
    std::mt19937 rng(4242);
    std::mt19937 fresh(777);
    std::string ldif;
    for (int i = 0; i < population; ++i) {
        const std::string photo = randombytes(rng, 20 + rng() % 400);
        if (i % 25 == 24) continue;  // deleted
        std::string uid;
        ldif += personhead(i, base, uid);
        ldif += line("mail", i % 7 == 0 ? "new." + uid + "@example.org" : uid + "@example.com");
        if (i % 19 == 0) {
            const auto& [value, base64] = awkward[(i / 19) % awkward.size()];
            ldif += line("description", value, base64 || forldapadd);
        } else if (i % 5 == 0) {
            ldif += line("description", longtext(-i, 140));
        } else if (i % 3 == 0 && i % 13 != 0) {
            ldif += line("description", longtext(i, 100 + i % 150));
        }
        if (i % 2 == 0) ldif += line("telephoneNumber", "+1 555 0" + std::to_string(100 + i));
        if (i % 11 == 0) ldif += line("telephoneNumber", "+1 555 9" + std::to_string(100 + i));
        if (i % 17 == 0)
            ldif += line("jpegPhoto", randombytes(fresh, 48 + i), true);
        else if (i % 4 != 3)
            ldif += line("jpegPhoto", photo, true);
        ldif += "\n";
    }
    for (int n = 0; n < 12; ++n) {
        const std::string uid = "new" + std::to_string(n);
        ldif += "dn: uid=" + uid + "," + base + "\n";
        ldif += testutil::personclasses;
        ldif += line("uid", uid);
        ldif +=
            line("cn", n % 2 ? "J\xc3\xbcrgen M\xc3\xbcller " + std::to_string(n) : "New " + uid);
        ldif += line("sn", "Added");
        const auto& [value, base64] = awkward[n % awkward.size()];
        ldif += line("description", value, base64 || forldapadd);
        ldif += line("description", longtext(1000 + n, 200));
        ldif += line("jpegPhoto", randombytes(fresh, 100 + 37 * n), true);
        ldif += "\n";
    }
    return ldif;
}

// Entries of a generated LDIF text: DN -> attribute -> sorted value lines.
using entrymap = std::map<std::string, std::map<std::string, std::multiset<std::string>>>;

entrymap parse(const std::string& ldif)
{
    entrymap out;
    std::string dn;
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < ldif.size()) {
        std::size_t end = ldif.find('\n', pos);
        std::string l = ldif.substr(pos, end - pos);
        pos = end + 1;
        if (!l.empty() && l[0] == ' ')
            lines.back() += l.substr(1);
        else
            lines.push_back(l);
    }
    for (const std::string& l : lines) {
        if (l.empty()) continue;
        const std::size_t colon = l.find(':');
        const std::string attr = l.substr(0, colon);
        if (attr == "dn") {
            dn = l.substr(colon + 2);
            out[dn];
        } else {
            out[dn][attr].insert(l.substr(colon));
        }
    }
    return out;
}

std::vector<std::string> deltalines(const std::string& out)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        if (end - pos > 26 && out.compare(pos + 26, 6, "delta:") == 0)
            lines.push_back(out.substr(pos + 26, end - pos - 26));
        pos = end + 1;
    }
    return lines;
}

const std::vector<std::string> nothingleft = {
    "delta:           0 modify    entries",    "delta:           0 - replace attributes",
    "delta:           0 - add     attributes", "delta:           0 - delete  attributes",
    "delta:           0 add       entries",    "delta:           0 - add     attributes",
    "delta:           0 delete    entries",
};

std::string rebase(std::string text, const std::string& from, const std::string& to)
{
    for (auto pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return testutil::sortldif(text);
}

// The lines in which two dumps differ, each with its entry's DN: "-" only in
// want, "+" only in have. Empty when they are equal.
std::string difference(const std::string& have, const std::string& want)
{
    auto items = [](const std::string& dump) {
        std::multiset<std::string> out;
        std::string dn, l;
        std::istringstream in(dump);
        while (std::getline(in, l)) {
            if (l.rfind("dn:", 0) == 0)
                dn = l;
            else if (!l.empty())
                out.insert(dn + " | " + l);
        }
        return out;
    };
    const auto h = items(have), w = items(want);
    std::vector<std::string> missing, extra;
    std::set_difference(w.begin(), w.end(), h.begin(), h.end(), std::back_inserter(missing));
    std::set_difference(h.begin(), h.end(), w.begin(), w.end(), std::back_inserter(extra));
    std::string text;
    for (const auto& m : missing) text += "- " + m.substr(0, 200) + "\n";
    for (const auto& e : extra) text += "+ " + e.substr(0, 200) + "\n";
    return text;
}

class Convergence : public ::testing::Test {
protected:
    testutil::tempdir dir;
    std::string modfile = dir.file("mod.ldif");
    std::string addfile = dir.file("add.ldif");

    void SetUp() override { KORVANE_REQUIRE_LDAP(); }

    runresult korvane(const std::string& base, bool online)
    {
        const std::string conf =
            dir.write("conf", testutil::config({{"modfile", modfile},
                                                {"addfile", addfile},
                                                {"onlineupdate", online ? "yes" : "no"},
                                                {"offlineupdate", online ? "no" : "yes"}},
                                               {{"basedn", base}}));
        const std::string input = dir.write("target.ldif", target(base));
        return testutil::korvane({"-c", conf, "-p", "test", "-d", "1", "-f", input});
    }

    // The people of a subtree as ldapsearch shows them, with base as their base.
    static std::string dumppeople(const std::string& tree, const std::string& base)
    {
        return rebase(testutil::ldapdump(tree, "sub", "(objectClass=inetOrgPerson)"), tree, base);
    }

    // The target loaded as it stands into a subtree of its own.
    std::string expected(const std::string& base)
    {
        testutil::ldapsubtree tree(testutil::uniquename("-expected"));
        const runresult load = testutil::ldapadd(target(tree.dn, true));
        EXPECT_EQ(load.status, 0) << load.err;
        return dumppeople(tree.dn, base);
    }

    void load(const std::string& base)
    {
        const runresult r = testutil::ldapadd(initial(base));
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The first run's statistics show the whole delta, as counted here from
    // the two LDIF texts: an attribute in both with other values is replaced,
    // one only in the target added, one only in the directory deleted.
    static void checkfirst(const std::vector<std::string>& lines, const std::string& base)
    {
        const auto before = parse(initial(base)), after = parse(target(base));
        unsigned n[7] = {0, 0, 0, 0, 0, 0, 0};
        for (const auto& [dn, attrs] : after) {
            auto old = before.find(dn);
            if (old == before.end()) {
                ++n[4];
                n[5] += static_cast<unsigned>(attrs.size());
                continue;
            }
            unsigned changed = 0;
            for (const auto& [attr, values] : attrs) {
                auto was = old->second.find(attr);
                if (was == old->second.end())
                    ++n[2], ++changed;
                else if (was->second != values)
                    ++n[1], ++changed;
            }
            for (const auto& [attr, values] : old->second)
                if (attrs.count(attr) == 0) ++n[3], ++changed;
            if (changed > 0) ++n[0];
        }
        for (const auto& [dn, attrs] : before)
            if (after.count(dn) == 0) ++n[6];
        const char* formats[] = {
            "delta:  %10u modify    entries",    "delta:  %10u - replace attributes",
            "delta:  %10u - add     attributes", "delta:  %10u - delete  attributes",
            "delta:  %10u add       entries",    "delta:  %10u - add     attributes",
            "delta:  %10u delete    entries",
        };
        std::vector<std::string> expect;
        for (int i = 0; i < 7; ++i) {
            char buf[64];
            std::snprintf(buf, sizeof buf, formats[i], n[i]);
            expect.push_back(buf);
        }
        // Every kind of change takes part.
        for (unsigned count : n) EXPECT_GT(count, 0u);
        EXPECT_EQ(lines, expect);
    }
};

TEST_F(Convergence, OnlineRunLeavesNothingToChange)
{
    testutil::ldapsubtree tree;
    load(tree.dn);
    const std::string want = expected(tree.dn);
    ASSERT_NE(difference(dumppeople(tree.dn, tree.dn), want), "");

    const runresult first = korvane(tree.dn, true);
    ASSERT_EQ(first.status, 0) << first.out;
    checkfirst(deltalines(first.out), tree.dn);
    EXPECT_NE(first.out.find("write:           0 online transactions failed"), std::string::npos);
    EXPECT_EQ(difference(dumppeople(tree.dn, tree.dn), want), "");

    const runresult second = korvane(tree.dn, true);
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(deltalines(second.out), nothingleft) << second.out;
    EXPECT_EQ(difference(dumppeople(tree.dn, tree.dn), want), "");
}

TEST_F(Convergence, OfflineFilesAppliedWithTheLdapClientsLeaveNothingToChange)
{
    testutil::ldapsubtree tree;
    load(tree.dn);
    const std::string want = expected(tree.dn);
    const std::string before = dumppeople(tree.dn, tree.dn);

    const runresult first = korvane(tree.dn, false);
    ASSERT_EQ(first.status, 0) << first.out;
    checkfirst(deltalines(first.out), tree.dn);
    // Offline only: the directory is untouched until the files are applied.
    EXPECT_EQ(difference(dumppeople(tree.dn, tree.dn), before), "");

    const runresult mod = testutil::ldapmodify_file(modfile);
    ASSERT_EQ(mod.status, 0) << mod.err;
    const runresult add = testutil::ldapadd(testutil::readfile(addfile));
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(difference(dumppeople(tree.dn, tree.dn), want), "");

    const runresult second = korvane(tree.dn, false);
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(deltalines(second.out), nothingleft) << second.out;
    EXPECT_EQ(testutil::readfile(modfile), "");
    EXPECT_EQ(testutil::readfile(addfile), "");
}

}  // namespace
