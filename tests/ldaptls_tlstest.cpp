// The protected session through the korvane binary, against the test server
// with TLS (an ldaps listener, StartTLS on the plain one, a certificate for
// 127.0.0.1 from a throwaway CA): both modes do the whole job; a CA that did
// not sign the server's certificate ends the run before the input is read;
// StartTLS against the server without TLS ends the run.
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "ldapconnect.h"
#include "testutil.h"

namespace {

using testutil::runresult;

// One value of an env file written by scripts/slapd-start.sh.
std::string envvalue(const char* variable, const std::string& key)
{
    const char* path = std::getenv(variable);
    if (path == nullptr) throw std::runtime_error(std::string(variable) + " is not set");
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    throw std::runtime_error(key + " not found in " + path);
}

std::string person(const std::string& uid, const std::string& base, const std::string& sn)
{
    return "dn: uid=" + uid + "," + base + "\nobjectClass: inetOrgPerson\nuid: " + uid +
           "\nsn: " + sn + "\ncn: " + uid + "\n";
}

// The directory before a run: "old" goes, "kept" changes, "new" comes.
void loadbefore(const std::string& base)
{
    ASSERT_EQ(testutil::ldapadd(person("old", base, "old") + "\n" + person("kept", base, "before"))
                  .status,
              0);
}

// One run of the configuration conf does the whole job on base, quietly.
void expectwholejob(const std::string& base, testutil::tempdir& dir, const std::string& conf)
{
    const std::string input =
        dir.write("in.ldif", person("kept", base, "after") + "\n" + person("new", base, "new"));
    const runresult r = testutil::korvane({"-c", conf, "-p", "test", "-f", input});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testutil::ldapdump(base, "one", "(objectClass=inetOrgPerson)"),
              testutil::sortldif(person("kept", base, "after") + "\n" + person("new", base, "new") +
                                 "\n"));
}

struct tlscase {
    const char* mode;
    const char* portkey;
};
const tlscase modes[] = {{"ldaps", "LDAPS_PORT"}, {"starttls", "LDAP_PORT"}};

TEST(TlsSession, LdapsAndStarttlsDoTheWholeJob)
{
    KORVANE_REQUIRE_LDAP();
    for (const tlscase& c : modes) {
        SCOPED_TRACE(c.mode);
        testutil::ldapsubtree tree(testutil::uniquename(c.mode));
        ASSERT_NO_FATAL_FAILURE(loadbefore(tree.dn));
        testutil::tempdir dir;
        const std::string conf = dir.write(
            "k.conf", testutil::config({{"ldapport", envvalue("KORVANE_LDAP_ENV", c.portkey)},
                                        {"onlineupdate", "yes"},
                                        {"ldaptls", c.mode},
                                        {"tlscacert", envvalue("KORVANE_LDAP_ENV", "LDAP_CACERT")}},
                                       {{"basedn", tree.dn}}));
        expectwholejob(tree.dn, dir, conf);
    }
}

TEST(TlsSession, ClientCertificateWithSaslExternalDoesTheWholeJob)
{
    KORVANE_REQUIRE_LDAP();
    // No bind DN and no password anywhere: the server maps the certificate's
    // subject to a DN with write access.
    const std::string ca = envvalue("KORVANE_LDAP_ENV", "LDAP_CACERT");
    const std::map<std::string, std::string> identity = {
        {"saslmech", "EXTERNAL"},
        {"tlscacert", ca},
        {"tlscert", envvalue("KORVANE_LDAP_ENV", "LDAP_CLIENTCERT")},
        {"tlskey", envvalue("KORVANE_LDAP_ENV", "LDAP_CLIENTKEY")},
        {"rootdn", ""},
        {"rootpw", ""},
        {"onlineupdate", "yes"}};
    struct certcase {
        const char* what;
        std::map<std::string, std::string> server;
    };
    const certcase cases[] = {
        {"ldaps URL",
         {{"ldapuri", envvalue("KORVANE_LDAP_ENV", "LDAPS_URL")},
          {"ldaphost", ""},
          {"ldapport", ""}}},
        {"StartTLS on host and port",
         {{"ldapport", envvalue("KORVANE_LDAP_ENV", "LDAP_PORT")}, {"ldaptls", "starttls"}}},
    };
    for (const certcase& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::ldapsubtree tree(testutil::uniquename(c.server.size() == 3 ? "uri" : "starttls"));
        ASSERT_NO_FATAL_FAILURE(loadbefore(tree.dn));
        testutil::tempdir dir;
        std::map<std::string, std::string> global = c.server;
        global.insert(identity.begin(), identity.end());
        const std::string conf =
            dir.write("k.conf", testutil::config(global, {{"basedn", tree.dn}}));
        EXPECT_EQ(testutil::readfile(conf).find("rootpw"), std::string::npos);
        expectwholejob(tree.dn, dir, conf);
    }
}

TEST(TlsSession, UntrustedCertificateEndsTheRunBeforeTheInput)
{
    KORVANE_REQUIRE_LDAP();
    const std::string other = envvalue("KORVANE_LDAP_ENV", "LDAP_OTHERCA");
    for (const tlscase& c : modes) {
        SCOPED_TRACE(c.mode);
        testutil::tempdir dir;
        const std::string port = envvalue("KORVANE_LDAP_ENV", c.portkey);
        const std::string conf = dir.write("k.conf", testutil::config({{"ldapport", port},
                                                                       {"ldaptls", c.mode},
                                                                       {"tlscacert", other},
                                                                       {"offlineupdate", "yes"}}));
        // An input that cannot be opened: reading it would log another error.
        const runresult r =
            testutil::korvane({"-c", conf, "-p", "test", "-f", dir.file("missing.ldif")});
        EXPECT_EQ(r.status, 1);
        const std::string scheme = std::string(c.mode) == "ldaps" ? "ldaps" : "ldap";
        EXPECT_EQ(testutil::stripstamps(r.out),
                  "error: TLS connection to " + scheme + "://127.0.0.1:" + port +
                      " failed: peer cert untrusted or revoked (0x42)\n");
    }
}

TEST(TlsSession, StarttlsAgainstServerWithoutTlsEndsTheRun)
{
    KORVANE_REQUIRE_LDAP();
    testutil::tempdir dir;
    const std::string port = envvalue("KORVANE_PLAIN_LDAP_ENV", "LDAP_PORT");
    const std::string conf = dir.write(
        "k.conf", testutil::config({{"ldapport", port},
                                    {"rootpw", envvalue("KORVANE_PLAIN_LDAP_ENV", "LDAP_ROOTPW")},
                                    {"ldaptls", "starttls"},
                                    {"offlineupdate", "yes"},
                                    {"tlscacert", envvalue("KORVANE_LDAP_ENV", "LDAP_CACERT")}}));
    const runresult r =
        testutil::korvane({"-c", conf, "-p", "test", "-f", dir.file("missing.ldif")});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> got = testutil::messages(r.out);
    ASSERT_EQ(got.size(), 1u) << r.out;
    EXPECT_EQ(got[0], "error: TLS connection to ldap://127.0.0.1:" + port +
                          " failed: Protocol error: unsupported extended operation");
}

// The session a run opens beside its own (for the deletion pass's search)
// is protected as the run's own is; where that fails, there is no such
// session and nothing is logged: the run does without it.
TEST(TlsSession, SideSessionIsProtectedOrAbsent)
{
    KORVANE_REQUIRE_LDAP();
    for (const tlscase& c : modes) {
        SCOPED_TRACE(c.mode);
        for (const char* ca : {"LDAP_CACERT", "LDAP_OTHERCA"}) {
            SCOPED_TRACE(ca);
            testutil::tempdir dir;
            testutil::logreset logreset;
            const testutil::loadedconfig conf =
                testutil::loadconfig(dir, 2,
                                     {{"ldapport", envvalue("KORVANE_LDAP_ENV", c.portkey)},
                                      {"ldaptls", c.mode},
                                      {"tlscacert", envvalue("KORVANE_LDAP_ENV", ca)}});
            const ldapsession ld = ldifsecondconnect(conf.global().connect);
            if (std::string(ca) == "LDAP_CACERT") {
                ASSERT_TRUE(ld);
                EXPECT_EQ(ldap_tls_inplace(ld.get()), 1);
            } else {
                EXPECT_FALSE(ld);
            }
            EXPECT_EQ(testutil::readfile(conf.log), "");
        }
    }
}

}  // namespace
