// The LDIF input through the korvane binary: the run proves the directory
// first, then reads the input. Bad input ends the run with its message and
// status 1, never a crash; the summary lines at -d 1; standard input.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ldapbase64.h"
#include "testutil.h"

namespace {

using strmap = std::map<std::string, std::string>;
using testutil::expectmessages;
using testutil::messages;

// Lets a test put bytes into the input that a plain LDIF line cannot carry, such as a NUL.
std::string base64(const std::string& data)
{
    // Each full group of three bytes takes four characters; the 8 extra leave room for a last
    // partial group and the ending NUL. For 7 bytes that is 16, where 12 and the NUL are needed.
    std::string text(data.size() / 3 * 4 + 8, '\0');
    const int n = b64_ntop(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           text.data(), text.size());
    // Cuts the buffer to the length written; a negative result, which reports failure, gives an
    // empty string.
    text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return text;
}

std::string replaceall(std::string s, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that itself contains the
    // searched text is not replaced again. The searched text must not be empty: it would match at
    // every step and the loop would not end.
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

// GoogleTest builds a new fixture object for each test, so each one works in its own directory and
// subtree. Cases looped over within one test share both.
class ReadBinary : public ::testing::Test {
protected:
    testutil::tempdir dir;
    // Held by pointer because it is made in SetUp, after the check for LDAP, and not together with
    // the fixture.
    std::unique_ptr<testutil::ldapsubtree> tree;
    // Used twice by the helper, as the configured basedn and as the text put in for BASE, so that
    // records written with BASE lie inside the configured base.
    std::string base;

    void SetUp() override
    {
        KORVANE_REQUIRE_LDAP();
        tree = std::make_unique<testutil::ldapsubtree>();
        base = tree->dn;
    }

    // Runs korvane on the input (BASE stands for the test's subtree) given
    // as a file, or on standard input when asked.
    testutil::runresult korvane(const std::string& input, const strmap& global = {},
                                const std::string& level = "0", bool usestdin = false)
    {
        // Offline output to /dev/null unless asked otherwise: a run that
        // changes nothing says so at level 0.
        strmap withoutput = global;
        // emplace leaves an existing key alone, so a caller's own offlineupdate setting wins over
        // this one.
        withoutput.emplace("offlineupdate", "yes");
        const std::string conf =
            dir.write("korvane.conf", testutil::config(withoutput, {{"basedn", base}}));
        // Replaces BASE wherever it occurs, in values as well as DNs, so test data must not use
        // that word for anything else.
        const std::string text = replaceall(input, "BASE", base);
        std::vector<std::string> args{"-c", conf, "-p", "test", "-d", level};
        // No -f is given here; without it the program reads its standard input.
        if (usestdin) return testutil::korvane(args, text);
        args.insert(args.end(), {"-f", dir.write("in.ldif", text)});
        return testutil::korvane(args);
    }
};

TEST_F(ReadBinary, BadInputEndsTheRunWithItsMessage)
{
    const std::string missing = dir.file("missing.jpg");
    // Both sides name the same character set, so the case that uses this tests the refusal of a
    // malformed byte sequence and not a real conversion.
    const strmap utf8{{"iconv", "yes"}, {"ldifcharset", "UTF-8"}, {"ldapcharset", "UTF-8"}};
    // The length 6 is given because the literal would otherwise end at its NUL. Base64 is needed
    // to get that far: a raw NUL in the line is already a parse error, as two cases below show.
    const std::string dnwithnul = base64(std::string("cn=a\0,", 6) + base);
    const struct {
        const char* what;
        std::string input;
        strmap global;
        std::vector<std::string> messages;
    } cases[] = {
        {"a change separator line",
         "dn: cn=a,BASE\ncn: a\n-\n",
         {},
         {"read: parse error in line 3: [-]"}},
        {"a line without colon folded over three lines",
         "dn: cn=a,BASE\nbroken\n line\n  more\n",
         {},
         {"read: parse error in line 4: [brokenline more]"}},
        {"a NUL byte in a value",
         std::string("dn: cn=a,BASE\ncn: a\0b\n", 22),
         {},
         {"read: parse error in line 2: [cn: a]"}},
        {"a NUL byte in a continuation line",
         std::string("dn: cn=a,BASE\ncn: a\n \0\n", 23),
         {},
         {"read: parse error in line 3: [cn: a]"}},
        {"binary junk",
         std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\0", 20),
         {},
         {"read: parse error in line 1: [[211]PNG]"}},
        {"invalid base64",
         "dn: cn=a,BASE\ncn:: Zm9\n",
         {},
         {"b64_pton() failed: file: ldapparse, line: <N>",
          "read: parse error in line 2: [cn:: Zm9]"}},
        {"invalid base64 DN",
         "dn:: Y249YSxvPWI\n",
         {},
         {"b64_pton() failed: file: ldapparse, line: <N>",
          "read: parse error in line 1: [dn:: Y249YSxvPWI]"}},
        {"invalid DN",
         "dn: foo\ncn: a\n",
         {},
         {"error: invalid dn [foo]", "ldap_str2dn() failed: file: ldapmisc, line: <N>",
          "ldap_err2string(): Decoding error", "read: the DN in line 1 is not a valid DN"}},
        {"a DN holding a NUL",
         "dn:: " + dnwithnul + "\n",
         {},
         {"error: invalid dn [cn=a]", "ldap_str2dn() failed: file: ldapmisc, line: <N>",
          "ldap_err2string(): Decoding error", "read: the DN in line 1 is not a valid DN"}},
        {"a file URL to a missing file",
         "dn: cn=a,BASE\nphoto:< file://" + missing + "\n",
         {},
         {"fopen() of " + missing + " failed: file: ldapparse, line: <N>",
          "read: parse error in line 2: [photo:< file://" + missing + "]"}},
        {"a file URL to a directory",
         "dn: cn=a,BASE\nphoto:<file://" + dir.path + "\n",
         {},
         {"fopen() of " + dir.path + " failed: file: ldapparse, line: <N>",
          "read: parse error in line 2: [photo:<file://" + dir.path + "]"}},
        {"a URL of another scheme",
         "dn: cn=a,BASE\nphoto:< http://x/p\n",
         {},
         {"ldifparseurl() failed (\"file://\") file: ldapparse line: <N>",
          "read: parse error in line 2: [photo:< http://x/p]"}},
        {"an unknown source charset",
         "dn: cn=a,BASE\ncn: a\n",
         {{"iconv", "yes"}, {"ldifcharset", "NO-SUCH-CHARSET"}},
         {"iconv_open failed: file:ldapiconv line:<N>"}},
        {"an unknown target charset",
         "",
         {{"iconv", "yes"}, {"ldapcharset", "NO-SUCH"}},
         {"iconv_open failed: file:ldapiconv line:<N>"}},
        {"an invalid UTF-8 sequence",
         "dn: cn=a,BASE\ncn: a\x80z\n",
         utf8,
         {"iconv failed: file:ldapiconv line:<N>", "read: parse error in line 2: [cn: a[200]z]"}},
    };
    for (const auto& c : cases) {
        const auto r = korvane(c.input, c.global);
        // A check that does not stop the loop, so one run reports all failing cases, each with its
        // label and the program's output.
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out << r.err;
        expectmessages(messages(r.out), c.messages, c.what);
    }
}

TEST_F(ReadBinary, MissingOrUnreadableInputFile)
{
    // Calls the program directly, since the fixture's helper would always supply an input that can
    // be read.
    const std::string conf =
        dir.write("korvane.conf", testutil::config({{"offlineupdate", "yes"}}, {{"basedn", base}}));
    // Both paths give the same first message and differ in the system's reason, so the second
    // message is what tells them apart.
    const std::pair<std::string, std::string> cases[] = {
        {dir.file("nothere.ldif"), "No such file or directory"},
        {dir.path, "Is a directory"},
    };
    for (const auto& [path, reason] : cases) {
        const auto r = testutil::korvane({"-c", conf, "-p", "test", "-f", path});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        expectmessages(
            messages(r.out),
            {"fopen() of " + path + " failed: file: ldapread, line: <N>", "strerror(): " + reason},
            path);
    }
}

TEST_F(ReadBinary, JunkWithColonsIsSkippedWithWarnings)
{
    // Each line has a colon and so splits into a name and a value. Standing outside any record, it
    // is a stray attribute with a warning, while the junk without a colon in the test above is a
    // parse error that ends the run.
    const std::string junk("\x01\x02:\x03\xff\n\xfe: \x80\n", 11);
    const auto r = korvane(junk, {}, "1");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Keeps the reader's messages and the closing line; whatever else the run reports at level 1
    // does not matter here.
    std::vector<std::string> got;
    for (const auto& m : messages(r.out))
        if (m.rfind("read:", 0) == 0 || m.rfind("fread:", 0) == 0 || m.rfind("no ldif", 0) == 0)
            got.push_back(m);
    // Bytes are shown in octal, so \xff is [377] and \x80 is [200]. Each skipped line counts as
    // one error, yet the run ends normally.
    expectmessages(
        got,
        {"fread: warning, unexpected attribute in line 1:", "read: [[001][002]:[003][377]]",
         "fread: warning, unexpected attribute in line 2:", "read: [[376]: [200]]",
         "read:            2 lines      processed", "read:            0 entries    processed",
         "read:            0 attributes processed", "read:            0 empty attr processed",
         "read:            2 errors     proceesed", "no ldif entries found, normal exit..."},
        "junk");
}

TEST_F(ReadBinary, SummaryLinesFromFileAndStandardInput)
{
    // The comment before the version line matters: only as the very first line is "version: 1"
    // accepted silently. The second record lies outside the base, so its DN and the attribute
    // after it are both reported.
    const std::string input =
        "# two people and a stranger\n"
        "version: 1\n"
        "\n"
        "dn: uid=babs,BASE\n"
        "objectClass: inetOrgPerson\n"
        "uid: babs\n"
        "cn: Babs\n"
        "  Jensen\n"
        "sn:: SmVuc2Vu\n"
        "description:\n"
        "\n"
        "dn: uid=out,dc=other,dc=org\n"
        "uid: out\n"
        "\n"
        "dn: uid=zed,BASE\n"
        "objectClass: inetOrgPerson\n"
        "uid: zed\n"
        "cn: Zed\n"
        "sn: Zed\n";
    const std::vector<std::string> want{
        "fread: warning, unexpected attribute in line 2:",
        "read: [version: 1]",
        "read: warning: unknown basedn ignored 12:",
        "read: [dn: uid=out,dc=other,dc=org]",
        "fread: warning, unexpected attribute in line 13:",
        "read: [uid: out]",
        "read:           19 lines      processed",
        "read:            2 entries    processed",
        "read:            8 attributes processed",
        "read:            1 empty attr processed",
        "read:            3 errors     proceesed",
    };
    // One expected list serves both ways in, so the messages, line numbers and counts may not
    // depend on where the input comes from.
    for (bool usestdin : {false, true}) {
        const auto r = korvane(input, {}, "1", usestdin);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::vector<std::string> got;
        for (const auto& m : messages(r.out))
            if (m.rfind("read:", 0) == 0 || m.rfind("fread:", 0) == 0) got.push_back(m);
        expectmessages(got, want, usestdin ? "stdin" : "file");
    }
}

}  // namespace
