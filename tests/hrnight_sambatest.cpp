// One night of an HR export kept in line with an Active Directory domain (the
// throwaway Samba domain controller of the test run): 30 users and a group
// in an OU; the export changes one attribute, renames one person, drops a
// leaver and brings a new hire with an initial password. The first run does
// exactly that and touches nobody else; the second finds nothing to do.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "korvaneruns.h"
#include "ldapbase64.h"
#include "ldaptext.h"
#include "testutil.h"

namespace {

using korvaneruns::deltalines;
using korvaneruns::korvanerun;
using korvaneruns::nothingleft;
using testutil::runresult;

// AD's initial password: the quoted text in UTF-16LE, in base64.
std::string unicodepwd(const std::string& password)
{
    std::string quoted = "\"" + password + "\"", utf16;
    for (char c : quoted) {
        utf16 += c;
        utf16 += '\0';
    }
    std::string buf(4 * utf16.size() + 1, '\0');
    const auto n = b64_ntop(reinterpret_cast<const unsigned char*>(utf16.data()), utf16.size(),
                            buf.data(), buf.size());
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

struct person {
    std::string sam, cn, title;
};

std::string userldif(const std::string& ou, const person& p, const std::string& extra = "")
{
    return "dn: CN=" + p.cn + "," + ou +
           "\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
           "objectClass: user\ncn: " +
           p.cn + "\nsn: " + p.cn.substr(p.cn.find(' ') + 1) +
           "\ngivenName: " + p.cn.substr(0, p.cn.find(' ')) + "\nsAMAccountName: " + p.sam +
           "\nuserPrincipalName: " + p.sam + "@example.com\n" +
           (p.title.empty() ? "" : "title: " + p.title + "\n") + "displayName: " + p.cn + "\n" +
           extra + "\n";
}

// What a user is on the server: where it stands, its identity, and the
// update sequence number that any change to it moves.
struct state {
    std::string dn, guid, usn;
};

// The users below base by sAMAccountName.
std::map<std::string, state> users(const std::string& base)
{
    const std::string dump = testutil::ldapdump(base, "sub", "(objectClass=user)",
                                                {"sAMAccountName", "objectGUID", "uSNChanged"});
    std::map<std::string, state> out;
    std::string sam;
    state cur;
    auto value = [](const std::string& line, const std::string& key) -> std::optional<std::string> {
        if (line.rfind(key, 0) != 0) return std::nullopt;
        return line.substr(key.size());
    };
    std::istringstream in(dump + "\n");
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            if (!sam.empty()) out[sam] = cur;
            sam.clear();
            cur = {};
        } else if (auto v = value(line, "dn: ")) {
            cur.dn = *v;
        } else if (auto g = value(line, "objectGUID:: ")) {
            cur.guid = *g;
        } else if (auto u = value(line, "uSNChanged: ")) {
            cur.usn = *u;
        } else if (auto s = value(line, "sAMAccountName: ")) {
            sam = *s;
        }
    }
    return out;
}

std::vector<std::string> members(const std::string& group)
{
    std::vector<std::string> out;
    std::istringstream in(testutil::ldapdump(group, "base", "(objectClass=*)", {"member"}));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("member: ", 0) == 0) out.push_back(asciilower(line.substr(8)));
    std::sort(out.begin(), out.end());
    return out;
}

class AdHrNight : public ::testing::Test {
protected:
    void SetUp() override
    {
        KORVANE_REQUIRE_LDAP();
        env = testutil::ldapenvironment();
        // The client tools trust the domain controller's CA; simple binds
        // need TLS there.
        cacert = testutil::readenvfile(std::getenv("KORVANE_LDAP_ENV")).at("LDAP_CACERT");
        ::setenv("LDAPTLS_CACERT", cacert.c_str(), 1);
        ou = std::make_unique<testutil::ldapsubtree>();
        // Account names are unique in the whole domain: each test's start
        // with the capitals of its name.
        for (const char* c = ::testing::UnitTest::GetInstance()->current_test_info()->name();
             *c != '\0'; ++c)
            if (*c >= 'A' && *c <= 'Z') tag += static_cast<char>(*c - 'A' + 'a');
        for (int i = 1; i <= 30; ++i) {
            const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
            staff.push_back({sam(n), "Anna Person" + n, "Clerk"});
        }
        std::string seed;
        for (const person& p : staff) seed += userldif(ou->dn, p);
        // The group names the first five, the renamed one and the leaver
        // among them.
        seed += "dn: CN=Night Shift," + ou->dn +
                "\nobjectClass: top\nobjectClass: group\ncn: Night Shift\n"
                "sAMAccountName: nightshift" +
                std::to_string(::getpid()) + "\n";
        for (int i = 0; i < 5; ++i) seed += "member: CN=" + staff[i].cn + "," + ou->dn + "\n";
        seed += "\n";
        const runresult r = testutil::ldapadd(seed);
        ASSERT_EQ(r.status, 0) << r.err;
        group = "CN=Night Shift," + ou->dn;
    }

    // A run with the example configuration for Active Directory, pointed at
    // the test server and the test's OU, its other settings as they are.
    runresult run(korvanerun& k, const std::string& ldif, const std::string& level = "1",
                  const std::map<std::string, std::string>& more = {})
    {
        std::map<std::string, std::string> local = more;
        local.insert({
            {"ldapuri", env->url},
            {"tlscacert", cacert},
            {"rootdn", env->rootdn},
            {"rootpwfile", k.dir.write("rootpw", env->rootpw)},
            {"modfile", k.modfile},
            {"addfile", k.addfile},
            {"offlineupdate", "yes"},
            {"schemabase", env->schemabase},
            {"basedn", ou->dn},
            {"addonly", addonly},
        });
        std::istringstream example(
            testutil::readfile(std::string(KORVANE_SOURCE_DIR) + "/examples/korvane-ad.conf"));
        std::string conf;
        for (std::string line; std::getline(example, line);) {
            const std::size_t colon = line.find(": ");
            if (line.empty() || line[0] == '#' || colon == std::string::npos) {
                conf += line + "\n";
                continue;
            }
            const auto it = local.find(line.substr(0, colon));
            conf += (it == local.end() ? line : it->first + ": " + it->second) + "\n";
        }
        const std::string confpath = k.dir.write("conf", conf);
        return testutil::korvane(
            {"-c", confpath, "-p", "staff", "-d", level, "-f", k.dir.write("input.ldif", ldif)});
    }

    // The export of the night: 01 promoted, 02 renamed, 03 gone, 04
    // without a title, 05's name in capitals, a new hire (31) with an initial password, enabled.
    std::string nightexport() const
    {
        std::vector<person> night = staff;
        night[0].title = "Head Clerk";
        night[1].cn = "Berta Renamed02";
        night[3].title = "";
        night.erase(night.begin() + 2);
        std::string ldif;
        for (const person& p : night) ldif += userldif(ou->dn, p);
        // 05's display name in capitals is the same value to the DC: it is
        // left alone.
        const std::string name05 = "displayName: " + staff[4].cn + "\n";
        std::string upper = staff[4].cn;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        ldif.replace(ldif.find(name05), name05.size(), "displayName: " + upper + "\n");
        const person hire{sam("31"), "Nina Hire31", "Clerk"};
        return ldif +
               userldif(ou->dn, hire,
                        "userAccountControl: 512\nunicodePwd:: " + unicodepwd(password) + "\n");
    }
    const std::string password = "Kv-NewHire-31x";

    // Only the initial password is set on addition alone: the comparison
    // of userAccountControl (an integer) is part of the test.
    std::string addonly = "unicodePwd";
    // The account name of person number n ("01" to "31").
    std::string sam(const std::string& n) const { return tag + n; }

    const testutil::ldapenv* env = nullptr;
    std::string cacert;
    std::string tag;
    std::unique_ptr<testutil::ldapsubtree> ou;
    std::vector<person> staff;
    std::string group;
};

TEST_F(AdHrNight, OneNightThenNothingLeft)
{
    const std::string ldif = nightexport();

    const std::map<std::string, state> before = users(ou->dn);
    ASSERT_EQ(before.size(), 30u);

    korvanerun first;
    const runresult r = run(first, ldif, "2");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The initial password is never logged, in clear or in base64.
    EXPECT_EQ(r.out.find(password), std::string::npos);
    EXPECT_EQ(r.out.find(unicodepwd(password)), std::string::npos);
    EXPECT_EQ(r.err.find(unicodepwd(password)), std::string::npos);

    const std::map<std::string, state> after = users(ou->dn);
    ASSERT_EQ(after.size(), 30u) << testutil::ldapdump(ou->dn);
    EXPECT_FALSE(after.contains(sam("03")));
    // The renamed person keeps its identity at the new DN.
    ASSERT_TRUE(after.contains(sam("02")));
    EXPECT_EQ(after.at(sam("02")).guid, before.at(sam("02")).guid);
    EXPECT_EQ(asciilower(after.at(sam("02")).dn), asciilower("CN=Berta Renamed02," + ou->dn));
    // The promotion.
    EXPECT_NE(testutil::ldapdump(ou->dn, "sub", "(sAMAccountName=" + sam("01") + ")", {"title"})
                  .find("title: Head Clerk\n"),
              std::string::npos);
    EXPECT_EQ(testutil::ldapdump(ou->dn, "sub", "(sAMAccountName=" + sam("04") + ")", {"title"})
                  .find("title"),
              std::string::npos);
    // The modification file says the same in plain text where the values
    // are plain ASCII.
    const std::string mod = testutil::readfile(first.modfile);
    EXPECT_NE(mod.find("replace: title\ntitle: Head Clerk\n"), std::string::npos) << mod;
    EXPECT_NE(mod.find("delete: title\ntitle: Clerk\n"), std::string::npos) << mod;
    EXPECT_EQ(mod.find("::"), std::string::npos) << mod;
    // Everybody else untouched: same identity, no change at all.
    for (int i = 4; i < 30; ++i) {
        const std::string& sam = staff[i].sam;
        SCOPED_TRACE(sam);
        ASSERT_TRUE(after.contains(sam));
        EXPECT_EQ(after.at(sam).guid, before.at(sam).guid);
        EXPECT_EQ(after.at(sam).usn, before.at(sam).usn);
        EXPECT_EQ(after.at(sam).dn, before.at(sam).dn);
    }
    // The server keeps the group in step: the new DN, no leaver.
    std::vector<std::string> want;
    for (const std::string& cn :
         {staff[0].cn, std::string("Berta Renamed02"), staff[3].cn, staff[4].cn})
        want.push_back(asciilower("CN=" + cn + "," + ou->dn));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(members(group), want);

    // The new hire is enabled and binds at once with the initial password.
    ASSERT_TRUE(after.contains(sam("31")));
    EXPECT_NE(testutil::ldapdump(ou->dn, "sub", "(sAMAccountName=" + sam("31") + ")",
                                 {"userAccountControl"})
                  .find("userAccountControl: 512\n"),
              std::string::npos);
    testutil::tempdir dir;
    auto bindas = [&](const std::string& file) {
        return testutil::run({"ldapsearch", "-x", "-H", env->url, "-D", sam("31") + "@example.com",
                              "-y", file, "-b", "", "-s", "base", "-LLL", "dn"});
    };
    const runresult bind = bindas(dir.write("pw", password));
    EXPECT_EQ(bind.status, 0) << bind.err;
    const runresult wrong = bindas(dir.write("bad", "wrong"));
    EXPECT_EQ(wrong.status, 49) << wrong.err;

    // The second run of the same export changes nothing (the binds above
    // changed the new hire's logon counts: the state to keep is today's).
    const std::map<std::string, state> settled = users(ou->dn);
    korvanerun second;
    const runresult again = run(second, ldif);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    std::vector<std::string> lines = deltalines(again.out);
    std::vector<std::string> want2 = nothingleft;
    want2.push_back("delta:           0 rename    entries");
    EXPECT_EQ(lines, want2) << again.out;
    const std::map<std::string, state> last = users(ou->dn);
    for (const auto& [sam, s] : settled) {
        SCOPED_TRACE(sam);
        ASSERT_TRUE(last.contains(sam));
        EXPECT_EQ(last.at(sam).usn, s.usn);
    }
    EXPECT_EQ(testutil::readfile(second.modfile), "");
    EXPECT_EQ(testutil::readfile(second.addfile), "");
}

// The same night offline: the two files, applied by the client tools, make
// the same changes (the rename included), and an online run afterwards
// finds nothing left.
TEST_F(AdHrNight, OfflineFilesApplyWithTheClientTools)
{
    const std::string ldif = nightexport();
    korvanerun offline;
    const runresult r = run(offline, ldif, "1", {{"onlineupdate", "no"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find(unicodepwd(password)), std::string::npos);
    const std::string mod = testutil::readfile(offline.modfile);
    EXPECT_NE(mod.find("changetype: modrdn\nnewrdn: CN=Berta Renamed02\ndeleteoldrdn: 1\n"),
              std::string::npos)
        << mod;
    const runresult applied = testutil::ldapmodify_file(offline.modfile);
    ASSERT_EQ(applied.status, 0) << applied.err << mod;
    const runresult added =
        testutil::run({"ldapadd", "-x", "-H", env->url, "-D", env->rootdn, "-y",
                       offline.dir.write("adminpw", env->rootpw), "-f", offline.addfile});
    ASSERT_EQ(added.status, 0) << added.err;

    const std::map<std::string, state> now = users(ou->dn);
    EXPECT_EQ(now.size(), 30u);
    EXPECT_FALSE(now.contains(sam("03")));
    EXPECT_TRUE(now.contains(sam("31")));

    korvanerun online;
    const runresult again = run(online, ldif);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    std::vector<std::string> want = nothingleft;
    want.push_back("delta:           0 rename    entries");
    EXPECT_EQ(deltalines(again.out), want) << again.out;
}

}  // namespace
