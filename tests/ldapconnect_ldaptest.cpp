// The directory session through the korvane binary against the test server:
// the bind, refused credentials, unreachable and misbehaving servers, the
// ManageDsaIT switch, and that no password reaches the log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "korvaneruns.h"
#include "krb5files.h"
#include "ldapconnect.h"
#include "testutil.h"

namespace {

using testutil::runresult;

// The messages of a log, lines shorter than a time stamp left out.
std::vector<std::string> messages(const std::string& out)
{
    return testutil::messages(out, testutil::shortline::drop);
}

bool hasline(const std::string& out, const std::string& pattern)
{
    return testutil::countmessages(out, pattern) > 0;
}

// Runs korvane with a configuration and an LDIF file, under a time limit so
// that a hang shows as status 124 instead of stalling the test run.
runresult korvanerun(const testutil::tempdir& dir, const std::string& conf,
                     const std::string& ldifpath, const std::string& level = "1")
{
    const std::string confpath = dir.write("korvane.conf", conf);
    return testutil::run({"timeout", "60", testutil::korvanebin(), "-c", confpath, "-p", "test",
                          "-d", level, "-f", ldifpath});
}

// A TCP socket bound to a free port of 127.0.0.1 (listening when asked);
// port receives the port. Throws, naming who, when that fails.
int loopbacksocket(bool listening, int& port, const char* who)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (listening && ::listen(fd, 8) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error(std::string(who) + ": socket");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// A port on 127.0.0.1 that nobody listens on.
int freeport()
{
    int port = 0;
    ::close(loopbacksocket(false, port, "freeport"));
    return port;
}

// A server on 127.0.0.1 that accepts every connection and closes it at once.
class rudeserver {
public:
    rudeserver()
    {
        fd_ = loopbacksocket(true, port, "rudeserver");
        thread_ = std::thread([this] {
            while (true) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) break;
                ++accepted;
                ::close(c);
            }
        });
    }
    ~rudeserver()
    {
        ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept()
        thread_.join();
        ::close(fd_);
    }
    int port = 0;
    std::atomic<int> accepted{0};

private:
    int fd_ = -1;
    std::thread thread_;
};

// A server on 127.0.0.1 that takes every connection and never answers.
class silentserver {
public:
    silentserver()
    {
        // The kernel completes the connections in the backlog; nobody reads.
        fd_ = loopbacksocket(true, port, "silentserver");
    }
    ~silentserver() { ::close(fd_); }
    int port = 0;

private:
    int fd_ = -1;
};

const std::string bindfailed = R"(ldap_sasl_bind_s\(\) failed: file: ldapconnect, line: \d+)";

TEST(LdapConnect, BindSucceedsAndEmptyInputEndsNormally)
{
    KORVANE_REQUIRE_LDAP();
    testutil::tempdir dir;
    const runresult r = korvanerun(dir, testutil::config(), dir.write("empty.ldif", ""));
    EXPECT_EQ(r.status, 0) << r.out;
    const auto lines = messages(r.out);
    ASSERT_FALSE(lines.empty()) << r.out;
    EXPECT_EQ(lines.back(), "no ldif entries found, normal exit...") << r.out;
    EXPECT_FALSE(hasline(r.out, ".*failed.*")) << r.out;
}

// Every failure to reach or bind to the server ends the run with status 1 in
// the first session, before the LDIF input is opened: -f names a file that
// does not exist, and no fopen() message may appear.
struct unreachablecase {
    const char* name;
    std::map<std::string, std::string> global;
    std::vector<std::string> tail;  // the last messages, as patterns
};

TEST(LdapConnect, FailuresEndTheRunBeforeTheInputIsRead)
{
    KORVANE_REQUIRE_LDAP();
    const auto& env = *testutil::ldapenvironment();
    const std::string refused = R"(ldap_err2string\(\): Invalid credentials)";
    const std::string unreachable = R"(ldap_err2string\(\): Can't contact LDAP server)";
    // The last line names the server that was tried.
    const std::string server = "ldap server: ldap://" + env.host + ":" + env.port;
    const std::string closed = std::to_string(freeport());
    // Then a line for people: who was refused where, or what was not reached.
    auto bindas = [&](const std::string& dn) {
        return "bind as \\[" + dn + "\\] to \\[ldap://" + env.host + ":" + env.port +
               "\\] refused: Invalid credentials";
    };
    const std::vector<unreachablecase> cases{
        {"wrong password",
         {{"rootpw", env.rootpw + "x"}},
         {bindfailed, refused, server, bindas(env.rootdn)}},
        {"unknown bind dn",
         {{"rootdn", "cn=nobody," + env.suffix}},
         {bindfailed, refused, server, bindas("cn=nobody," + env.suffix)}},
        {"closed port",
         {{"ldapport", closed}},
         {bindfailed, unreachable, "ldap server: ldap://" + env.host + ":" + closed,
          "cannot reach ldap://" + env.host + ":" + closed + ": Can't contact LDAP server"}},
        // A port that is not a whole number from 1 to 65535 never reaches
        // the library.
        {"non-numeric port",
         {{"ldapport", "ldap"}},
         {R"(config error: parameter \[global\] ldapport: invalid value \[ldap\] \(1 to 65535\))"}},
        {"port out of range",
         {{"ldapport", "70000"}},
         {R"(config error: parameter \[global\] ldapport: invalid value \[70000\] \(1 to 65535\))"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::tempdir dir;
        const runresult r = korvanerun(dir, testutil::config(c.global), dir.file("missing.ldif"));
        EXPECT_EQ(r.status, 1) << r.out;
        const auto lines = messages(r.out);
        ASSERT_GE(lines.size(), c.tail.size()) << r.out;
        for (std::size_t i = 0; i < c.tail.size(); ++i) {
            const std::string& line = lines[lines.size() - c.tail.size() + i];
            EXPECT_TRUE(std::regex_match(line, std::regex(c.tail[i]))) << line << "\n" << r.out;
        }
        EXPECT_EQ(r.out.find("missing.ldif"), std::string::npos) << r.out;
    }
}

// A GSSAPI bind whose KDC cannot be reached ends the run in its first
// session, before the input is read: nothing is sent, nothing changes, and
// the caller's ticket cache is not made.
TEST(LdapConnect, GssapiWithoutAReachableKdcEndsBeforeAnyChange)
{
    KORVANE_REQUIRE_LDAP();
    const auto& env = *testutil::ldapenvironment();
    testutil::ldapsubtree tree;
    testutil::tempdir dir;
    // A port of 127.0.0.1 where nothing answers, kept so while the run lasts.
    int kdcport = 0;
    const int held = loopbacksocket(false, kdcport, "KDC port");
    const std::string krb5conf = dir.write(
        "krb5.conf", krb5files::krb5conf("KORVANE.TEST", "127.0.0.1:" + std::to_string(kdcport)));
    const std::string keytab = dir.file("svc.keytab");
    krb5files::randomkeytab(krb5conf, keytab, "svc@KORVANE.TEST");
    const std::string conf = dir.write("korvane.conf", testutil::config({{"saslmech", "GSSAPI"},
                                                                         {"krb5keytab", keytab},
                                                                         {"rootdn", ""},
                                                                         {"rootpw", ""},
                                                                         {"onlineupdate", "yes"}},
                                                                        {{"basedn", tree.dn}}));
    const std::string input =
        dir.write("in.ldif", korvaneruns::person("uid=new," + tree.dn, "new"));
    const std::string callercache = dir.file("caller.cc");
    const runresult r = testutil::run(
        {"timeout", "60", testutil::korvanebin(), "-c", conf, "-p", "test", "-d", "0", "-f", input},
        "", {"KRB5_CONFIG=" + krb5conf, "KRB5CCNAME=FILE:" + callercache});
    ::close(held);
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string url = "ldap://" + env.host + ":" + env.port;
    testutil::expectmessages(messages(r.out),
                             {"krb5_get_init_creds_keytab() failed: file: ldapconnect, line: <N>",
                              "Kerberos: no ticket for [svc@KORVANE.TEST] to bind to [" + url + "]",
                              "Kerberos: Cannot contact any KDC for realm 'KORVANE.TEST'"});
    EXPECT_EQ(testutil::ldapdump(tree.dn, "one"), "");
    EXPECT_NE(::access(callercache.c_str(), F_OK), 0);
}

TEST(LdapConnect, PortWithATypoIsAConfigurationErrorAtOnce)
{
    KORVANE_REQUIRE_LDAP();
    // "<port>abc" once connected to the port itself, "5o761" to port 5: now
    // the run ends before any connection, with the parameter named.
    const auto& env = *testutil::ldapenvironment();
    for (const std::string& port : {env.port + "abc", std::string("5o761")}) {
        SCOPED_TRACE(port);
        testutil::tempdir dir;
        const runresult r = korvanerun(dir, testutil::config({{"ldapport", port}}),
                                       dir.write("empty.ldif", ""), "0");
        EXPECT_EQ(r.status, 1) << r.out;
        testutil::expectmessages(messages(r.out), {"config error: parameter [global] ldapport: "
                                                   "invalid value [" +
                                                   port + "] (1 to 65535)"});
    }
}

TEST(LdapConnect, LocalSocketWithSaslExternalDoesTheWholeJob)
{
    KORVANE_REQUIRE_LDAP();
    const char* envpath = std::getenv("KORVANE_LDAP_ENV");
    const auto env = testutil::readenvfile(envpath);
    if (env.find("LDAPI_URL") == env.end()) GTEST_SKIP() << "the test server has no local socket";
    const std::string uri = env.at("LDAPI_URL");
    testutil::ldapsubtree tree;
    const std::string person = "objectClass: inetOrgPerson\ncn: x\nsn: x\n";
    ASSERT_EQ(testutil::ldapadd("dn: uid=old," + tree.dn + "\nuid: old\n" + person + "\n" +
                                "dn: uid=kept," + tree.dn + "\nuid: kept\n" + person)
                  .status,
              0);
    // No host, port, bind DN or password: the server maps the process's
    // user on the socket to a DN with write access.
    const std::map<std::string, std::string> global = {
        {"ldapuri", uri}, {"saslmech", "EXTERNAL"}, {"ldaphost", ""},       {"ldapport", ""},
        {"rootdn", ""},   {"rootpw", ""},           {"onlineupdate", "yes"}};
    const std::string input = "dn: uid=kept," + tree.dn + "\nuid: kept\n" + person +
                              "description: changed\n\ndn: uid=new," + tree.dn + "\nuid: new\n" +
                              person;
    testutil::tempdir dir;
    const std::string conf =
        testutil::config(global, {{"basedn", tree.dn}, {"deleteentry", "yes"}});
    EXPECT_EQ(conf.find("rootpw"), std::string::npos);
    EXPECT_EQ(conf.find("rootdn"), std::string::npos);
    runresult r = korvanerun(dir, conf, dir.write("in.ldif", input));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::countmessages(r.out, "delta: +1 (modify|add|delete) +entries"), 3) << r.out;
    EXPECT_EQ(testutil::ldapdump(tree.dn, "one", "(objectClass=inetOrgPerson)"),
              testutil::sortldif(input + "\n"));
    // A second run finds nothing left to change.
    r = korvanerun(dir, conf, dir.file("in.ldif"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::countmessages(r.out, "delta: +0 .*"), 7) << r.out;

    // A socket where no server listens: the failure names the URL.
    const std::string nowhere = "ldapi://" + korvaneruns::replaceall(dir.file("none"), "/", "%2F");
    std::map<std::string, std::string> missing = global;
    missing["ldapuri"] = nowhere;
    r = korvanerun(dir, testutil::config(missing, {{"basedn", tree.dn}}), dir.file("in.ldif"), "0");
    EXPECT_EQ(r.status, 1) << r.out;
    testutil::expectmessages(
        messages(r.out), {"ldap_sasl_interactive_bind_s() failed: file: ldapconnect, line: <N>",
                          "ldap_err2string(): Can't contact LDAP server", "ldap server: " + nowhere,
                          "cannot reach " + nowhere + ": Can't contact LDAP server"});
}

TEST(LdapConnect, ServerThatClosesTheConnectionEndsTheRun)
{
    KORVANE_REQUIRE_LDAP();
    rudeserver server;
    testutil::tempdir dir;
    const runresult r =
        korvanerun(dir, testutil::config({{"ldapport", std::to_string(server.port)}}),
                   dir.file("missing.ldif"));
    EXPECT_EQ(r.status, 1) << r.out;  // 124 would mean a hang
    EXPECT_GE(server.accepted.load(), 1);
    EXPECT_TRUE(hasline(r.out, bindfailed)) << r.out;
    EXPECT_TRUE(hasline(r.out, "ldap_err2string\\(\\): Can't contact LDAP server")) << r.out;
    EXPECT_EQ(r.out.find("missing.ldif"), std::string::npos) << r.out;
}

TEST(LdapConnect, ServerThatNeverAnswersEndsTheRunAtTheTimeLimit)
{
    KORVANE_REQUIRE_LDAP();
    silentserver server;
    testutil::tempdir dir;
    const std::string modfile = dir.write("mod.ldif", "old\n");
    const runresult r = korvanerun(dir,
                                   testutil::config({{"ldapport", std::to_string(server.port)},
                                                     {"ldaptimeout", "1"},
                                                     {"offlineupdate", "yes"},
                                                     {"modfile", modfile},
                                                     {"addfile", dir.file("add.ldif")}}),
                                   dir.file("missing.ldif"), "0");
    EXPECT_EQ(r.status, 1) << r.out;
    testutil::expectmessages(
        messages(r.out),
        {"timeout: no answer from ldap://127.0.0.1:" + std::to_string(server.port) +
             " to the bind within 1 seconds",
         "ldap_sasl_bind_s() failed: file: ldapconnect, line: <N>", "ldap_err2string(): Timed out",
         "ldap server: ldap://127.0.0.1:" + std::to_string(server.port),
         "cannot reach ldap://127.0.0.1:" + std::to_string(server.port) + ": Timed out"});
    EXPECT_EQ(testutil::readfile(modfile), "old\n");
}

// The ManageDsaIT control makes the server treat a referral object as a
// plain entry. With the control ("yes") the referral object in the subtree is
// found by the first pass and is unchanged; without it ("Yes" is not "yes")
// the server answers the searches with a referral, and the run ends.
TEST(LdapConnect, ManageDsaItOnlyForExactYes)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    // A plain run works with the control and without it.
    const runresult person =
        testutil::ldapadd("dn: uid=p," + tree.dn +
                          "\n"
                          "objectClass: inetOrgPerson\nuid: p\ncn: p\nsn: p\n");
    ASSERT_EQ(person.status, 0) << person.err;
    for (const char* value : {"yes", "Yes"}) {
        SCOPED_TRACE(value);
        testutil::tempdir dir;
        const std::string conf = testutil::config({{"managedsait", value}}, {{"basedn", tree.dn}});
        const runresult r = korvanerun(dir, conf,
                                       dir.write("in.ldif", "dn: uid=p," + tree.dn +
                                                                "\nobjectClass: inetOrgPerson\n"
                                                                "uid: p\ncn: p\nsn: p\n"),
                                       "2");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(hasline(r.out,
                            "search: 1 object\\(s\\) found with filter "
                            "\\[objectClass=inetOrgPerson\\]"))
            << r.out;
    }

    const std::string refdn = "cn=ref," + tree.dn;
    const runresult add = testutil::ldapadd("dn: " + refdn +
                                            "\n"
                                            "objectClass: referral\n"
                                            "objectClass: extensibleObject\n"
                                            "cn: ref\n"
                                            "uid: ref\n"
                                            "ref: ldap://127.0.0.1:1/cn=ref,dc=elsewhere\n");
    ASSERT_EQ(add.status, 0) << add.err;
    const std::string ldif = "dn: " + refdn +
                             "\n"
                             "objectClass: referral\n"
                             "objectClass: extensibleObject\n"
                             "cn: ref\n"
                             "uid: ref\n";
    struct {
        const char* value;
        int status;
    } cases[] = {{"yes", 0}, {"Yes", 1}, {"YES", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        testutil::tempdir dir;
        const std::string conf = testutil::config(
            {{"managedsait", c.value}}, {{"basedn", tree.dn}, {"group", "objectClass=referral"}});
        const runresult r = korvanerun(dir, conf, dir.write("in.ldif", ldif), "2");
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.status == 0) {
            EXPECT_TRUE(hasline(r.out,
                                "search: 1 object\\(s\\) found with filter "
                                "\\[objectClass=referral\\]"))
                << r.out;
            EXPECT_TRUE(hasline(r.out, "delta:  +0 modify    entries")) << r.out;
            EXPECT_TRUE(hasline(r.out, "delta:  +0 add       entries")) << r.out;
        } else {
            EXPECT_TRUE(hasline(r.out, "ldap_err2string\\(\\): Referral")) << r.out;
        }
    }
    // The referral object can only be deleted with the control.
    const runresult del = testutil::ldapmodify("dn: " + refdn +
                                               "\n"
                                               "control: 2.16.840.1.113730.3.4.2\n"
                                               "changetype: delete\n");
    EXPECT_EQ(del.status, 0) << del.err;
}

TEST(LdapConnect, NoPasswordInAnyLogLine)
{
    KORVANE_REQUIRE_LDAP();
    const auto& env = *testutil::ldapenvironment();
    testutil::ldapsubtree tree;
    const std::string ldif = "dn: uid=pw," + tree.dn +
                             "\n"
                             "objectClass: inetOrgPerson\nuid: pw\ncn: pw\nsn: pw\n";
    const std::string wrong = env.rootpw + "wrong";
    struct {
        const char* name;
        std::string password;
        int status;
    } cases[] = {{"good password", env.rootpw, 0}, {"wrong password", wrong, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::tempdir dir;
        const std::string conf = testutil::config({{"rootpw", c.password}}, {{"basedn", tree.dn}});
        const runresult r = korvanerun(dir, conf, dir.write("in.ldif", ldif), "2");
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(hasline(r.out, "config: processing parameter \\[global\\] rootpw: .*"))
            << r.out;
        EXPECT_EQ(r.out.find(env.rootpw), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(env.rootpw), std::string::npos) << r.err;
    }
}

// The read-ahead buffer: answers read through it are the same, and the
// layer goes with its scope, leaving a session that still works.
TEST(LdapConnect, ReadAheadServesAnswersAndGoesWithItsScope)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    std::string ldif;
    constexpr int count = 60;
    for (int i = 0; i < count; ++i)
        ldif += "dn: uid=r" + std::to_string(i) + "," + tree.dn +
                "\nobjectClass: inetOrgPerson\ncn: r\nsn: r\ndescription: " +
                std::string(900, 'a' + i % 26) + "\n\n";
    const runresult add = testutil::ldapadd(ldif);
    ASSERT_EQ(add.status, 0) << add.err;

    testutil::tempdir dir;
    testutil::logreset logreset;
    const testutil::loadedconfig conf = testutil::loadconfig(dir, 0);
    ldapsession ld = ldifconnect(conf.global().connect);
    Sockbuf* sb = nullptr;
    ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_SOCKBUF, &sb), LDAP_OPT_SUCCESS);
    auto readahead = [&] {
        return ber_sockbuf_ctrl(sb, LBER_SB_OPT_HAS_IO, &ber_sockbuf_io_readahead);
    };
    // Every entry of the subtree, read one message at a time.
    auto entries = [&] {
        int msgid = -1;
        EXPECT_EQ(ldap_search_ext(ld.get(), tree.dn.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)",
                                  nullptr, 0, nullptr, nullptr, nullptr, 0, &msgid),
                  LDAP_SUCCESS);
        std::vector<std::string> found;
        timeval limit{10, 0};
        while (true) {
            LDAPMessage* raw = nullptr;
            const int type = ldap_result(ld.get(), msgid, LDAP_MSG_ONE, &limit, &raw);
            ldapresult msg(raw);
            if (type != LDAP_RES_SEARCH_ENTRY) {
                EXPECT_EQ(type, LDAP_RES_SEARCH_RESULT);
                break;
            }
            ldapstring dn(ldap_get_dn(ld.get(), msg.get()));
            found.push_back(dn.get());
        }
        return found;
    };
    const std::vector<std::string> plain = entries();
    ASSERT_EQ(plain.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(readahead(), 0);
    {
        const sessionreadahead buffered(ld.get());
        EXPECT_EQ(readahead(), 1);
        EXPECT_EQ(entries(), plain);
        EXPECT_EQ(entries(), plain);
    }
    EXPECT_EQ(readahead(), 0);
    EXPECT_EQ(entries(), plain);
}

}  // namespace
