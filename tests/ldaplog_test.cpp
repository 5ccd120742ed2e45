// Logging: the unsigned threshold, the sanitising into octal escapes, the cut
// at 128 characters, and the three sinks (syslog, log file, stdout).
#include "ldaplog.h"

#include <ldap.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace {

using testutil::korvane;
using testutil::normalize;
using testutil::runresult;

const std::string startup = "T: korvane 1.0.0 <korvane@example.org>\n\n";

// A configuration whose second line is malformed: the reader logs the
// section at level 2, then the parse error at level 0.
std::string badconfig(const testutil::tempdir& dir)
{
    return dir.write("bad.conf", "[global]\nbad line\n");
}

// ---- threshold ----

struct levelcase {
    const char* arg;
    int shown;  // highest level that is written
};

TEST(LogLevel, ThresholdIsAnUnsignedNumberReadLikeAtoi)
{
    const levelcase cases[] = {
        {"0", 0},  {"abc", 0}, {"1", 1},  {"2", 2},  {"3", 2},
        {"-1", 2}, {" 2", 2},  {"2x", 2}, {"+1", 1}, {"-0", 0},
    };
    testutil::tempdir dir;
    const std::string conf = badconfig(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("-d '") + c.arg + "'");
        const runresult r = korvane({"-d", c.arg, "-c", conf, "-p", "prof"});
        EXPECT_EQ(r.status, 1);
        std::string expected;
        if (c.shown >= 1)
            expected +=
                startup + "T: profile:           [prof]\nT: config file:       [" + conf + "]\n";
        if (c.shown >= 2) expected += "T: config: processing section   [global]\n";
        expected += "T: config error: parse error in line 2: [bad ********]\n";
        EXPECT_EQ(normalize(r.out), expected);
        EXPECT_EQ(r.err, "");
    }
}

// ---- sanitising and cut, shown on the level-1 profile line ----

struct sanitizecase {
    std::string profile;
    std::string shown;  // the profile line as written after "T: "
};

TEST(LogSanitize, EscapesControlCharactersAndCuts)
{
    const std::string head = "profile:           [";  // 20 characters
    const std::string x106(106, 'x'), x107(107, 'x'), x108(108, 'x');
    const sanitizecase cases[] = {
        {"\xc3\xa9", head + "[303][251]]"},
        {"a\x01z\x7f\x1b\x80\xff", head + "a[001]z[177][033][200][377]]"},
        // Control characters of a value never reach the log as they are: a
        // line feed would forge a log line of its own.
        {"a\tb\rc\vd\fe", head + "a[011]b[015]c[013]d[014]e]"},
        {"a\nb", head + "a[012]b]"},
        {"a\nFri Jan  2 03:04:05 2026: forged", head + "a[012]Fri Jan  2 03:04:05 2026: forged]"},
        {"%s%d%n%%%", head + "%s%d%n%%%]"},
        {"~!\"'`{}|\\^_", head + "~!\"'`{}|\\^_]"},
        // 127 characters and the closing bracket: exactly 128, then the mark.
        {x107, head + x107 + "][...]"},
        {x108, head + x108 + "[...]"},
        {std::string(5000, 'y'), head + std::string(108, 'y') + "[...]"},
        // 127 plain characters, then an escape: 137 characters in all.
        {x107 + "\x01", head + x107 + "[001][...]"},
        {x106 + "\x01", head + x106 + "[001][...]"},
        {x106 + "\x01" + "tail", head + x106 + "[001][...]"},
    };
    testutil::tempdir dir;
    const std::string missing = dir.file("none.conf");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const runresult r = korvane({"-d", "1", "-c", missing, "-p", c.profile});
        EXPECT_EQ(r.status, 1);
        const std::string expected = startup + "T: " + c.shown + "\nT: config file:       [";
        const std::string out = normalize(r.out);
        EXPECT_EQ(out.substr(0, expected.size()), expected);
    }
    // The 127-plus-escape line is 137 characters long.
    const runresult r = korvane({"-d", "1", "-c", missing, "-p", x107 + "\x01"});
    const std::string out = normalize(r.out);
    const std::size_t from = startup.size() + 3;
    EXPECT_EQ(out.find('\n', from) - from, 137u);
}

// With logwidth, valid UTF-8 of printable characters is shown as text and
// the cut is where the setting says (0: none); invalid bytes and controls
// are escaped as ever. Without it, the default cut and escapes stay.
TEST(LogSanitize, LogWidthShowsUtf8AndMovesTheCut)
{
    const std::optional<std::size_t> none;
    const struct {
        std::string in;
        std::optional<std::size_t> width;
        std::string shown;
    } cases[] = {
        {"B\xc3\xb6hm", none, "B[303][266]hm"},
        {"B\xc3\xb6hm", 0, "B\xc3\xb6hm"},
        {"left a\xe2\x80\xa6", 0, "left a\xe2\x80\xa6"},
        {"\xf0\x9f\x98\x80!", 0, "\xf0\x9f\x98\x80!"},
        // Invalid: a lone lead byte, a lone continuation byte, an overlong
        // form, a surrogate, beyond U+10FFFF, a sequence cut at the end.
        {"\xc3(", 0, "[303]("},
        {"\x80x", 0, "[200]x"},
        {"\xc0\xaf", 0, "[300][257]"},
        {"\xed\xa0\x80", 0, "[355][240][200]"},
        {"\xf4\x90\x80\x80", 0, "[364][220][200][200]"},
        {"a\xe2\x80", 0, "a[342][200]"},
        // C1 and C0 controls stay escaped.
        {"\xc2\x85\x01\n", 0, "[302][205][001][012]"},
        {std::string(300, 'a'), 0, std::string(300, 'a')},
        {std::string(300, 'a'), none, std::string(128, 'a') + "[...]"},
        {"abcdefghijkl", 10, "abcdefghij[...]"},
        {"abcdefghij", 10, "abcdefghij[...]"},
        {"abcdefghi", 10, "abcdefghi"},
        // A character is one, whatever its bytes; an escape five.
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9[...]"},
        {"ab\x01z", 6, "ab[001][...]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(ldiflogsanitize(c.in.data(), c.in.size(), c.width), c.shown);
    }
}

// ---- log file sink ----

TEST(LogFileSink, AppendsLinesWithCtimePrefixAndWritesNothingToStdout)
{
    testutil::tempdir dir;
    const std::string log = dir.write("run.log", "line of another program\n");
    const std::string missing = dir.file("none.conf");
    std::string expected = "line of another program\n";
    for (const char* profile : {"one%d%%", "two"}) {
        const runresult r = korvane({"-d", "1", "-l", log, "-c", missing, "-p", profile});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        expected += startup + "T: profile:           [" + profile + "]\nT: config file:       [" +
                    missing + "]\n";
        const std::string got = normalize(testutil::readfile(log));
        ASSERT_EQ(got.substr(0, expected.size()), expected);
        EXPECT_EQ(got.substr(expected.size()), "T: fopen() of " + missing +
                                                   " failed: file: ldapconf, line: N\n"
                                                   "T: strerror(): No such file or directory\n");
        expected = got;
    }
}

TEST(LogFileSink, MissingDirectoryIsReportedOnStdoutAndStderrWithStatus1)
{
    testutil::tempdir dir;
    const std::string log = dir.file("nodir/run.log");
    const runresult r = korvane({"-l", log, "-c", dir.file("none.conf"), "-p", "p"});
    EXPECT_EQ(r.status, 1);
    const std::string reason = "T: fopen() of " + log +
                               " failed: file: ldaplog, line: N\nT: strerror(): No such file "
                               "or directory\n";
    EXPECT_EQ(normalize(r.out), reason);
    EXPECT_EQ(normalize(r.err), reason);
}

// A log file that takes no line (a full disk): the reason and every line go
// to standard error instead.
TEST(LogFileSink, UnwritableFilePutsItsErrorAndTheLinesOnStderr)
{
    testutil::tempdir dir;
    const std::string missing = dir.file("none.conf");
    const runresult r = korvane({"-d", "1", "-l", "/dev/full", "-c", missing, "-p", "p"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(normalize(r.err),
              "T: write to log file /dev/full failed: No space left on device\n" + startup +
                  "T: profile:           [p]\nT: config file:       [" + missing +
                  "]\nT: fopen() of " + missing +
                  " failed: file: ldapconf, line: N\nT: strerror(): No such file or directory\n"
                  // The fatal lines once more, as every run that ends with
                  // status 1 repeats them on standard error.
                  "T: fopen() of " +
                  missing +
                  " failed: file: ldapconf, line: N\nT: strerror(): No such file or directory\n");
}

TEST(LogFileSink, NewFileIsPrivateAndALinkIsNotFollowed)
{
    testutil::tempdir dir;
    const std::string log = dir.file("new.log");
    runresult r = korvane({"-l", log, "-c", dir.file("none.conf"), "-p", "p"});
    EXPECT_EQ(r.status, 1);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A link to another file, or to nothing yet, is refused; one to a
    // device is written through.
    const std::string victim = dir.write("victim", "precious\n");
    const std::string link = dir.file("link.log"), dangling = dir.file("dangling.log");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("nothing").c_str(), dangling.c_str()), 0);
    for (const std::string& path : {link, dangling}) {
        r = korvane({"-l", path, "-c", dir.file("none.conf"), "-p", "p"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(normalize(r.out), "T: fopen() of " + path +
                                        " failed: file: ldaplog, line: N\nT: strerror(): Too "
                                        "many levels of symbolic links\n");
    }
    EXPECT_EQ(testutil::readfile(victim), "precious\n");
    EXPECT_NE(::lstat(dir.file("nothing").c_str(), &st), 0);
    r = korvane({"-l", "/dev/stdout", "-c", dir.file("none.conf"), "-p", "p"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(normalize(r.out), "T: fopen() of " + dir.file("none.conf") +
                                    " failed: file: ldapconf, line: N\nT: strerror(): No such "
                                    "file or directory\n");
}

// ---- syslog sink ----

// Binds a datagram socket at /dev/log for the length of a test, when no
// system logger owns that path.
class SyslogSink : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct stat st {};
        if (::lstat("/dev/log", &st) == 0) GTEST_SKIP() << "/dev/log exists: a logger owns it";
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            GTEST_SKIP() << "cannot bind /dev/log: " << std::strerror(errno);
        bound = true;
    }
    void TearDown() override
    {
        if (fd >= 0) ::close(fd);
        if (bound) ::unlink("/dev/log");
    }
    // The (priority, text) of every message of the korvane identity received.
    std::vector<std::pair<int, std::string>> received()
    {
        std::vector<std::pair<int, std::string>> msgs;
        char buf[8192];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            const std::string m(buf, static_cast<std::size_t>(n));
            const std::size_t ident = m.find(" korvane: ");
            if (m.empty() || m[0] != '<' || ident == std::string::npos) continue;
            msgs.emplace_back(std::stoi(m.substr(1)), m.substr(ident + 10));
        }
        return msgs;
    }
    int fd = -1;
    bool bound = false;
};

TEST_F(SyslogSink, PrioritiesFacilityAndIdentityAndNoOtherSink)
{
    testutil::tempdir dir;
    const std::string conf = badconfig(dir);
    // The log file's folder does not exist: it must never be opened.
    const runresult r = korvane(
        {"-s", "local6", "-l", dir.file("nodir/x.log"), "-d", "2", "-c", conf, "-p", "p%s%%"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // A run that ends with status 1 repeats its level-0 lines on standard
    // error, for cron; nothing else goes there.
    EXPECT_EQ(normalize(r.err), "T: config error: parse error in line 2: [bad ********]\n");
    const std::vector<std::pair<int, std::string>> expected{
        {LOG_LOCAL6 | LOG_INFO, "korvane 1.0.0 <korvane@example.org>\n"},
        {LOG_LOCAL6 | LOG_INFO, "profile:           [p%s%%]"},
        {LOG_LOCAL6 | LOG_INFO, "config file:       [" + conf + "]"},
        {LOG_LOCAL6 | LOG_DEBUG, "config: processing section   [global]"},
        {LOG_LOCAL6 | LOG_ERR, "config error: parse error in line 2: [bad ********]"},
    };
    EXPECT_EQ(received(), expected);
}

// ---- in-process: empty message, appending, ldiflogval ----

class LogInProcess : public ::testing::Test {
protected:
    void SetUp() override { ldiflogsetup({0, dir.file("log"), -1}); }
    std::string log() const { return normalize(testutil::readfile(dir.file("log"))); }
    testutil::logreset logreset;
    testutil::tempdir dir;
};

TEST_F(LogInProcess, EachLineIsAppendedAndClosedAtOnce)
{
    ldiflog(0, "%s", "");
    EXPECT_EQ(log(), "T: \n");
    // Another writer between two messages keeps its line in between.
    std::ofstream(dir.file("log"), std::ios::app) << "foreign\n";
    ldiflog(0, "second %s", "%d");
    ldiflog(1, "above the threshold");
    EXPECT_EQ(log(), "T: \nforeign\nT: second %d\n");
}

// logwidth 0: a line longer than the format buffer is written whole.
TEST_F(LogInProcess, LogWidthZeroWritesLongLinesWhole)
{
    const std::string value(6000, 'v');
    ldiflogsetwidth(0);
    ldiflog(0, "value: %s", value.c_str());
    ldiflogsetwidth(std::nullopt);
    ldiflog(0, "value: %s", value.c_str());
    EXPECT_EQ(log(), "T: value: " + value + "\nT: value: " + std::string(121, 'v') + "[...]\n");
}

// The level-0 lines are kept for the end of the run: the last group of
// them (what a fatal condition said) for the summary, the last 200 for
// standard error, with a count of the ones dropped before them.
TEST_F(LogInProcess, LevelZeroLinesAreKeptForTheEndOfTheRun)
{
    ldiflog(0, "first");
    // A message of another level ends a group, also above the threshold.
    ldiflog(1, "between");
    ldiflog(0, "bind failed");
    ldiflog(0, "reason %d", 49);
    EXPECT_EQ(ldiflastlevel0(), (std::vector<std::string>{"bind failed", "reason 49"}));
    ldiflog(2, "detail");
    EXPECT_TRUE(ldiflastlevel0().empty());

    const errorlines before = ldiflogerrors();
    for (int i = 0; i < 250; ++i) ldiflog(0, "line %d", i);
    const errorlines after = ldiflogerrors();
    ASSERT_EQ(after.lines.size(), 200u);
    EXPECT_EQ(after.dropped, before.dropped + before.lines.size() + 50);
    EXPECT_EQ(normalize(after.lines.front()), "T: line 50\n");
    EXPECT_EQ(normalize(after.lines.back()), "T: line 249\n");
    EXPECT_EQ(ldiflastlevel0().size(), 200u);

    // As written to the log, time stamps and all, after the count.
    const std::string out = dir.file("replay");
    {
        const fileptr f(std::fopen(out.c_str(), "w"));
        ASSERT_TRUE(f);
        ldiflogreplayerrors(f.get());
    }
    const std::string text = testutil::readfile(out);
    const std::string head =
        "T: (" + std::to_string(after.dropped) + " earlier level-0 lines are in the log)\n";
    EXPECT_EQ(normalize(text).substr(0, head.size()), head);
    const std::string log = testutil::readfile(dir.file("log"));
    EXPECT_EQ(text.substr(text.find('\n') + 1),
              log.substr(log.size() - (text.size() - text.find('\n') - 1)));
}

TEST_F(LogInProcess, EmptyMessageOnStdout)
{
    ldiflogsetup({});
    testing::internal::CaptureStdout();
    ldiflog(0, "%s", "");
    EXPECT_EQ(normalize(testing::internal::GetCapturedStdout()), "T: \n");
}

// The server's reason follows the library's text on a line of its own,
// only when the server gave one.
TEST_F(LogInProcess, FailedCallsShowTheServersReason)
{
    EXPECT_THROW(ldiffailcall("ldap_search_ext_s", "ldapiter", LDAP_CONSTRAINT_VIOLATION,
                              "The value is not 7-bit clean: jos\xc3\xa9"),
                 fatalerror);
    EXPECT_THROW(ldiffailcall("ldap_search_ext_s", "ldapiter", LDAP_NO_SUCH_OBJECT, ""),
                 fatalerror);
    ldiflogresult(0, LDAP_INSUFFICIENT_ACCESS, "no write access to parent");
    ldiflogresult(1, LDAP_INSUFFICIENT_ACCESS, "above the threshold");
    EXPECT_EQ(log(),
              "T: ldap_search_ext_s() failed: file: ldapiter, line: N\n"
              "T: ldap_err2string(): Constraint violation\n"
              "T: additional info: The value is not 7-bit clean: jos[303][251]\n"
              "T: ldap_search_ext_s() failed: file: ldapiter, line: N\n"
              "T: ldap_err2string(): No such object\n"
              "T: ldap_err2string(): Insufficient access\n"
              "T: additional info: no write access to parent\n");
}

struct valcase {
    const char* data;
    std::uint64_t length;
    std::string shown;
};

TEST_F(LogInProcess, LogValShowsTheValueUpToItsFirstZeroByte)
{
    const valcase cases[] = {
        {nullptr, 0, "cn: "},
        {nullptr, 7, "cn: "},
        {"ab\0cd", 5, "cn: ab"},
        {"\0ab", 3, "cn: "},
        {"abcdef", 3, "cn: abc"},  // not terminated at its length
        {"\xc3\xa9%s", 4, "cn: [303][251]%s"},
    };
    std::string expected;
    for (const auto& c : cases) {
        ldiflogval(2, "%s: %s", "cn", c.data, c.length);
        expected += "T: " + c.shown + "\n";
    }
    // Level 2 is above the default threshold 0: the file is not even opened.
    EXPECT_NE(::access(dir.file("log").c_str(), F_OK), 0);
    ldiflogsetup({2, dir.file("log"), -1});
    for (const auto& c : cases) ldiflogval(2, "%s: %s", "cn", c.data, c.length);
    EXPECT_EQ(log(), expected);
}

}  // namespace

namespace {

TEST(LogSecrets, PasswordValuesAreMaskedEverywhereTheyAreLogged)
{
    testutil::logreset reset;
    testutil::tempdir dir;
    testutil::logto(dir, 2);
    // Values: by the name shown, by the attribute named apart, with options
    // and in any letter case; other attributes show their value.
    ldiflogval(2, "              %s: %s", "userPassword", "{SSHA}hash1", 11);
    ldiflogval(2, "              %s: %s", "AUTHPASSWORD;x-o", "hash2", 5);
    ldiflogval(2, "ignore ldif attrval: %s%s", "", "hash3", 5, "userpassword");
    ldiflogval(2, "              %s: %s", "cn", "plain", 5);
    // Echoed LDIF lines keep the name and the kind of value.
    for (const std::string line : {"userPassword: hash4", "userPassword:: aGFzaDU=",
                                   " UserPassword :<file:///h6", "cn: plain", "no colon"})
        ldiflog(0, "read: [%s]", ldiflogline(line).c_str());
    // A type derived from one of them, once the schema names it.
    ldiflogval(2, "              %s: %s", "sambaPw", "hash7", 5);
    ldiflogaddsecrets({"sambaPw", "sambaPwAlias"});
    ldiflogval(2, "              %s: %s", "SAMBAPWALIAS", "hash8", 5);
    // The password types by OID, before any schema is read.
    ldiflog(0, "read: [%s]", ldiflogline("2.5.4.35: hash9").c_str());
    ldiflogval(2, "              %s: %s", "1.3.6.1.4.1.4203.1.3.4;x", "hash10", 6);
    testutil::expectmessages(
        testutil::messages(testutil::logtext()),
        {"              userPassword: ********", "              AUTHPASSWORD;x-o: ********",
         "ignore ldif attrval: ********", "              cn: plain",
         "read: [userPassword: ********]", "read: [userPassword:: ********]",
         "read: [ UserPassword :< ********]", "read: [cn: plain]", "read: [no colon]",
         "              sambaPw: hash7", "              SAMBAPWALIAS: ********",
         "read: [2.5.4.35: ********]", "              1.3.6.1.4.1.4203.1.3.4;x: ********"});
}

}  // namespace
