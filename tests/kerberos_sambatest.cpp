// Kerberos binds against the test domain controller and its KDC: whole runs
// bound with GSSAPI from the service account's keytab, with no password in
// the configuration, over ldap:// (GSSAPI's own sealing) and ldaps:// (none
// inside TLS); the caller's ticket cache used and left as it was; and the
// failures that end a run before any change: a principal the keytab does not
// hold, one the KDC does not know, a key that is no longer the account's, a
// missing keytab, no ticket at all, a service principal the KDC does not know.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "korvaneruns.h"
#include "krb5files.h"
#include "ldapconnect.h"
#include "ldaptext.h"
#include "testutil.h"

namespace {

using korvaneruns::deltalines;
using korvaneruns::nothingleft;
using testutil::runresult;

std::string user(const std::string& ou, const std::string& cn, const std::string& sam,
                 const std::string& title)
{
    return "dn: CN=" + cn + "," + ou +
           "\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
           "objectClass: user\ncn: " +
           cn + "\nsAMAccountName: " + sam + "\ntitle: " + title + "\n\n";
}

class AdKerberos : public ::testing::Test {
protected:
    void SetUp() override
    {
        KORVANE_REQUIRE_LDAP();
        env = testutil::readenvfile(std::getenv("KORVANE_LDAP_ENV"));
        ::setenv("LDAPTLS_CACERT", env.at("LDAP_CACERT").c_str(), 1);
        krb5conf = env.at("LDAP_KRB5_CONFIG");
        keytab = env.at("LDAP_KEYTAB");
        principal = env.at("LDAP_PRINCIPAL");
        // Account names are unique in the whole domain: each test's start
        // with the capitals of its name.
        for (const char* c = ::testing::UnitTest::GetInstance()->current_test_info()->name();
             *c != '\0'; ++c)
            if (*c >= 'A' && *c <= 'Z') tag += static_cast<char>(*c - 'A' + 'a');
    }

    // The example configuration for Active Directory, bound with GSSAPI to
    // url below base: the lines of the example whose keys are in set take
    // those values (an empty one drops the line), the lines of add come
    // after [global].
    std::string config(const testutil::tempdir& dir, const std::string& url,
                       const std::string& base, const std::map<std::string, std::string>& add) const
    {
        std::map<std::string, std::string> set = {
            {"ldapuri", url},
            {"tlscacert", url.rfind("ldaps:", 0) == 0 ? env.at("LDAP_CACERT") : ""},
            {"rootdn", ""},
            {"rootpwfile", ""},
            {"schemabase", env.at("LDAP_SCHEMABASE")},
            {"basedn", base},
            {"modfile", dir.file("mod.ldif")},
            {"addfile", dir.file("add.ldif")},
        };
        std::istringstream example(
            testutil::readfile(std::string(KORVANE_SOURCE_DIR) + "/examples/korvane-ad.conf"));
        std::string conf;
        for (std::string line; std::getline(example, line);) {
            const std::size_t colon = line.find(": ");
            const auto it = line.empty() || line[0] == '#' || colon == std::string::npos
                                ? set.end()
                                : set.find(line.substr(0, colon));
            if (it == set.end())
                conf += line + "\n";
            else if (!it->second.empty())
                conf += it->first + ": " + it->second + "\n";
            if (line == "[global]")
                for (const auto& [key, value] : add) conf += key + ": " + value + "\n";
        }
        return conf;
    }

    // One run in dir; the caller's ticket cache is dir/caller.cc unless
    // cache names another.
    runresult run(const testutil::tempdir& dir, const std::string& conf, const std::string& ldif,
                  const std::string& level, const std::string& cache = "") const
    {
        const std::string confpath = dir.write("korvane.conf", conf);
        const std::string input = dir.write("input.ldif", ldif);
        return testutil::run(
            {"timeout", "120", testutil::korvanebin(), "-c", confpath, "-p", "staff", "-d", level,
             "-f", input},
            "",
            {"KRB5_CONFIG=" + krb5conf,
             "KRB5CCNAME=FILE:" + (cache.empty() ? dir.file("caller.cc") : cache)});
    }

    // Three users below the OU; the input changes the first one's title,
    // renames the second, keeps the third and adds a fourth.
    std::string seed(const std::string& ou) const
    {
        return user(ou, "Kerb One", tag + "1", "Clerk") + user(ou, "Kerb Two", tag + "2", "Clerk") +
               user(ou, "Kerb Three", tag + "3", "Clerk");
    }
    std::string night(const std::string& ou) const
    {
        return user(ou, "Kerb One", tag + "1", "Head Clerk") +
               user(ou, "Kerb Renamed", tag + "2", "Clerk") +
               user(ou, "Kerb Three", tag + "3", "Clerk") +
               user(ou, "Kerb Four", tag + "4", "Clerk");
    }
    // The entries of LDIF text without their objectClass lines, the DNs in
    // lower case (the server writes "OU=" for the "ou=" it was given).
    static std::string comparable(const std::string& ldif)
    {
        std::string kept;
        std::istringstream in(ldif);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("objectClass:", 0) != 0)
                kept += (line.rfind("dn:", 0) == 0 ? asciilower(line) : line) + "\n";
        return testutil::sortldif(kept);
    }
    // What the server holds of the users below ou.
    static std::string state(const std::string& ou)
    {
        return comparable(
            testutil::ldapdump(ou, "one", "(objectClass=user)", {"cn", "sAMAccountName", "title"}));
    }
    static std::string expected(const std::string& ldif) { return comparable(ldif); }

    std::map<std::string, std::string> env;
    std::string krb5conf, keytab, principal, tag;
};

TEST_F(AdKerberos, WholeRunBoundFromTheKeytab)
{
    const struct {
        const char* what;
        const char* name;  // of the OU, and in the account names
        std::string url;
    } transports[] = {
        {"ldap://, sealed by GSSAPI", "plain", env.at("LDAP_PLAIN_URL")},
        {"ldaps://, no layer inside TLS", "tls", env.at("LDAPS_URL")},
    };
    const std::string testtag = tag;
    for (const auto& t : transports) {
        SCOPED_TRACE(t.what);
        tag = testtag + t.name;
        testutil::ldapsubtree ou(testutil::uniquename(t.name));
        ASSERT_EQ(testutil::ldapadd(seed(ou.dn)).status, 0);
        testutil::tempdir dir;
        const std::string conf =
            config(dir, t.url, ou.dn, {{"saslmech", "GSSAPI"}, {"krb5keytab", keytab}});
        // No password and no bind DN anywhere in the configuration.
        EXPECT_FALSE(std::regex_search(conf, std::regex("(^|\n)root"))) << conf;

        const std::string ldif = night(ou.dn);
        const runresult r = run(dir, conf, ldif, "1");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(state(ou.dn), expected(ldif));
        EXPECT_EQ(
            deltalines(r.out),
            (std::vector<std::string>{
                "delta:           1 modify    entries", "delta:           1 - replace attributes",
                "delta:           0 - add     attributes",
                "delta:           0 - delete  attributes", "delta:           1 add       entries",
                "delta:           4 - add     attributes", "delta:           0 delete    entries",
                "delta:           1 rename    entries"}))
            << r.out;
        // The caller's ticket cache was neither made nor used.
        EXPECT_NE(::access(dir.file("caller.cc").c_str(), F_OK), 0);

        // The same input again: nothing left to change.
        const runresult again = run(dir, conf, ldif, "1");
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        std::vector<std::string> want = nothingleft;
        want.push_back("delta:           0 rename    entries");
        EXPECT_EQ(deltalines(again.out), want) << again.out;
    }
}

// GSSAPI's own security layer on ldap:// (the session is sealed), none
// inside TLS; a bound session either way.
TEST_F(AdKerberos, SecurityLayerFollowsTheTransport)
{
    testutil::tempdir dir;
    ::setenv("KRB5_CONFIG", krb5conf.c_str(), 1);
    ::setenv("KRB5CCNAME", ("FILE:" + dir.file("caller.cc")).c_str(), 1);
    const struct {
        const char* what;
        std::string url;
        tlsmode tls;
        bool sealed;
    } cases[] = {
        {"ldap://", env.at("LDAP_PLAIN_URL"), tlsmode::none, true},
        {"ldaps://", env.at("LDAPS_URL"), tlsmode::ldaps, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        connectconf conf;
        conf.uri = c.url;
        conf.tls = c.tls;
        if (c.tls != tlsmode::none) conf.tlscacert = env.at("LDAP_CACERT");
        conf.saslmech = "GSSAPI";
        conf.krb5keytab = keytab;
        ldapsession ld = ldifconnect(conf);
        ASSERT_TRUE(ld);
        // The library answers only for a session with a layer installed.
        ber_len_t ssf = 0;  // what the library writes there
        const bool layer =
            ldap_get_option(ld.get(), LDAP_OPT_X_SASL_SSF, &ssf) == LDAP_OPT_SUCCESS && ssf > 0;
        EXPECT_EQ(layer, c.sealed) << ssf;
        // The domain answers searches on bound sessions only.
        LDAPMessage* raw = nullptr;
        char filter[] = "(sAMAccountName=svc-korvane)";
        const int rc =
            ldap_search_ext_s(ld.get(), env.at("LDAP_SUFFIX").c_str(), LDAP_SCOPE_SUBTREE, filter,
                              nullptr, 0, nullptr, nullptr, nullptr, 0, &raw);
        const ldapresult found(raw);
        ASSERT_EQ(rc, LDAP_SUCCESS);
        EXPECT_EQ(ldap_count_entries(ld.get(), found.get()), 1);
        ldifdisconnect(ld);
    }
    ::unsetenv("KRB5_CONFIG");
    ::unsetenv("KRB5CCNAME");
    EXPECT_NE(::access(dir.file("caller.cc").c_str(), F_OK), 0);
}

// Without a keytab the caller's tickets (kinit beforehand) serve the bind;
// the caller's cache stays byte for byte as it was: the service ticket goes
// to the run's own cache.
TEST_F(AdKerberos, CallersTicketCacheIsReadNeverWritten)
{
    testutil::ldapsubtree ou;
    ASSERT_EQ(testutil::ldapadd(seed(ou.dn)).status, 0);
    testutil::tempdir dir;
    const std::string cache = dir.file("kinit.cc");
    krb5files::callercache(krb5conf, cache, keytab, principal);
    const std::string before = testutil::readfile(cache);

    const std::string ldif = night(ou.dn);
    const runresult r =
        run(dir, config(dir, env.at("LDAP_PLAIN_URL"), ou.dn, {{"saslmech", "GSSAPI"}}), ldif, "1",
            cache);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(state(ou.dn), expected(ldif));
    EXPECT_EQ(testutil::readfile(cache), before);
}

TEST_F(AdKerberos, FailuresEndTheRunBeforeAnyChange)
{
    testutil::ldapsubtree ou;
    ASSERT_EQ(testutil::ldapadd(seed(ou.dn)).status, 0);
    const std::string seeded = state(ou.dn);
    testutil::tempdir dir;
    const std::string ghost = dir.file("ghost.keytab");
    krb5files::randomkeytab(krb5conf, ghost, "ghost-korvane@EXAMPLE.COM");
    // The account's name with a key that is not its own: a keytab exported
    // before the account's password was changed.
    const std::string stale = dir.file("stale.keytab");
    krb5files::randomkeytab(krb5conf, stale, principal);
    const std::string plain = env.at("LDAP_PLAIN_URL");
    const std::string getfailed =
        R"(krb5_get_init_creds_keytab\(\) failed: file: ldapconnect, line: \d+)";
    const auto noticket = [&plain](const std::string& who) {
        return R"(Kerberos: no ticket for \[)" + std::regex_replace(who, std::regex("\\."), "\\.") +
               R"(\] to bind to \[)" + plain + R"(\])";
    };

    const struct {
        const char* what;
        std::string url;
        std::map<std::string, std::string> add;
        std::vector<std::string> lines;  // regular expressions, the whole level-0 output
    } cases[] = {
        {"a principal the keytab does not hold",
         plain,
         {{"saslmech", "GSSAPI"}, {"krb5keytab", keytab}, {"krb5principal", "nosuch@EXAMPLE.COM"}},
         {getfailed, noticket("nosuch@EXAMPLE.COM"),
          R"(Kerberos: Keytab contains no suitable keys for nosuch@EXAMPLE\.COM.*)"}},
        {"a principal the KDC does not know",
         plain,
         {{"saslmech", "GSSAPI"}, {"krb5keytab", ghost}},
         {getfailed, noticket("ghost-korvane@EXAMPLE.COM"),
          R"(Kerberos: Client '?ghost-korvane@EXAMPLE\.COM'? not found in Kerberos database.*)"}},
        {"a key that is no longer the account's",
         plain,
         {{"saslmech", "GSSAPI"}, {"krb5keytab", stale}},
         {getfailed, noticket("svc-korvane@EXAMPLE.COM"),
          R"(Kerberos: Preauthentication failed \(the keytab does not hold the account's )"
          R"(current key: export it again\))"}},
        {"a missing keytab",
         plain,
         {{"saslmech", "GSSAPI"}, {"krb5keytab", dir.file("gone.keytab")}},
         {R"(config error: krb5keytab .*/gone\.keytab cannot be read: No such file or directory)"}},
        {"no ticket in the caller's cache",
         plain,
         {{"saslmech", "GSSAPI"}},
         {R"(krb5_cc_get_principal\(\) failed: file: ldapconnect, line: \d+)",
          noticket("the caller"),
          R"(Kerberos: No credentials cache found .* \(no ticket: kinit first, or set krb5keytab\))"}},
        // The service principal is the URL's host as written: the DC has
        // none for localhost.
        {"a host name the KDC has no service principal for",
         "ldap://localhost:389/",
         {{"saslmech", "GSSAPI"}, {"krb5keytab", keytab}},
         {R"(ldap_sasl_interactive_bind_s\(\) failed: file: ldapconnect, line: \d+)",
          R"(ldap_err2string\(\): Local error)", R"(additional info: SASL\(-1\): .*)",
          R"(ldap server: ldap://localhost:389/)",
          R"(SASL GSSAPI bind as \[svc-korvane@EXAMPLE\.COM\] to \[ldap://localhost:389/\] )"
          R"(refused: Local error)",
          R"(Kerberos: Server not found in Kerberos database)"}},
    };
    const std::string keybytes = testutil::readfile(keytab);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::tempdir rundir;
        const runresult r = run(rundir, config(rundir, c.url, ou.dn, c.add), night(ou.dn), "0");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::vector<std::string> got = testutil::messages(r.out, testutil::shortline::drop);
        ASSERT_EQ(got.size(), c.lines.size()) << r.out;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(std::regex_match(got[i], std::regex(c.lines[i]))) << got[i];
        EXPECT_EQ(state(ou.dn), seeded);
        EXPECT_NE(::access(rundir.file("caller.cc").c_str(), F_OK), 0);
        EXPECT_EQ(r.out.find(keybytes), std::string::npos);
    }
}

}  // namespace
