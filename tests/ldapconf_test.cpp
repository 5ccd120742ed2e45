// The configuration reader: line cuts, headers, parameter lines, the section
// checks, the lookups, and bad files of every kind.
#include "ldapconf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "ldaplog.h"
#include "testutil.h"

namespace {

using testutil::korvane;
using testutil::normalize;
using testutil::runresult;

// Values of a complete configuration. The server is 127.0.0.1:1, where
// nothing listens: a run that passes the reader ends at the directory step.
std::string value(const std::string& key)
{
    // Real-looking values are given where the reader or the run does something with the text:
    // ldapport has to be a number, and ldaphost and ldapport together decide where the run ends.
    // The order of the tests matters, since offlineupdate must be answered with yes before the
    // list of switches below gets to it.
    if (key == "ldaphost") return "127.0.0.1";
    if (key == "ldapport") return "1";
    if (key == "rootdn") return "cn=admin,dc=example,dc=com";
    if (key == "rootpw") return "Pw-S3cret";
    if (key == "basedn") return "dc=example,dc=com";
    if (key == "filter") return "uid";
    if (key == "offlineupdate") return "yes";  // a run that changes something
    // Switches need a plain yes or no. Any other text, such as the fallback v-addentry, would be
    // logged as neither yes nor no, and the tests that expect an empty log would fail.
    for (const char* sw :
         {"onlineupdate", "offlineupdate", "onlineerrfatal", "iconv", "schemacheck", "managedsait",
          "deleteentry", "modifybydeladd", "addentry"})
        if (key == sw) return "no";
    // The key is part of the value, so a check can tell which parameter an answer came from:
    // modfile gives v-modfile, and a lookup that mixed up modfile and addfile would show it.
    return "v-" + key;
}

// A section with every key of its kind but omit, then the extra lines.
std::string section(const std::string& name, const std::vector<std::string>& keys,
                    const std::string& omit = "", const std::string& extra = "")
{
    // The keys come out in the order of the list, which the tests on the detail lines and on the
    // first missing key depend on. The default omit is empty and equals no key, so nothing is left
    // out.
    std::string s = "[" + name + "]\n";
    for (const auto& k : keys)
        if (k != omit) s += k + ": " + value(k) + "\n";
    // Coming last, the extra lines still belong to this section. Together with omit they replace a
    // value: omit ldapport and add "ldapport: 0" to get one port of 0. Without omit the same line
    // makes a duplicate.
    return s + extra;
}
// The text starts with "[global]" and its line end, 9 characters. Tests that want another header
// in front of the same parameters cut it off with substr(9), so the header has to stay first and
// without extras.
std::string global(const std::string& omit = "", const std::string& extra = "")
{
    return section("global", testutil::globalkeys(), omit, extra);
}
// The default name is test because runwith() and the fixture both select that profile. The header
// "[test]" with its line end is 7 characters, which is what substr(7) removes in the test of the
// detail lines.
std::string profile(const std::string& name = "test", const std::string& omit = "",
                    const std::string& extra = "")
{
    return section(name, testutil::profilekeys(), omit, extra);
}

// A [global] section with a server URL (and the extra lines) in place of
// host and port, and without the keys in omit.
std::string uriglobal(const std::string& uri, const std::string& extra = "",
                      const std::vector<std::string>& omit = {})
{
    // Here omit is a list, unlike in section(): the SASL cases have to drop rootdn and rootpw
    // together. A key left out here can come back with another value through extra.
    std::string s = "[global]\nldapuri: " + uri + "\n";
    for (const auto& k : testutil::globalkeys())
        if (k != "ldaphost" && k != "ldapport" &&
            std::find(omit.begin(), omit.end(), k) == omit.end())
            s += k + ": " + value(k) + "\n";
    // The extra lines follow the last global key, so the caller can append profile() directly and
    // they still count as [global].
    return s + extra;
}

// Runs the binary on the text with an empty LDIF from /dev/null, so what is printed comes from the
// configuration and the connection, not from entries. Level 0 leaves out the banner and detail
// lines that level 2 prints. Each call writes k.conf again, so one folder serves many runs.
runresult runwith(const testutil::tempdir& dir, const std::string& text,
                  const std::string& level = "0")
{
    return korvane({"-d", level, "-c", dir.write("k.conf", text), "-p", "test", "-f", "/dev/null"});
}

// ---- every fault of the reader, through the binary ----

struct badcase {
    // Label for SCOPED_TRACE; it names the case when a check in the loop fails.
    const char* what;
    // The whole configuration file, byte for byte. Cases about line ends or binary data rely on
    // nothing being added to it.
    std::string text;
    // The expected text without the leading "T: " and the final line end, which the loop adds. A
    // message of two lines would have to carry its own inner "\nT: ".
    std::string message;
    std::string profile = "test";  // the profile run
};

// Each case is one file and the complete output it must cause. Faults found while reading start
// with "config error:", while the last few files pass the reader and fail at the first lookup with
// "error: requested variable". The cases also pin which fault is named when a file has several, so
// reordering the reader's checks shows up here.
TEST(ConfErrors, EachFaultGivesItsMessageAndStatus1)
{
    // A configuration without fault. Cases put text before or after it so that the added text
    // alone causes the message; nocolon in front of it must be reported although everything behind
    // it is right.
    const std::string all = global() + profile();
    // Lines are counted as they stand in the file: "# c", an empty line, "[global]", "#" and
    // "nocolon" put the fault on the fifth. What follows the key is masked, and control bytes show
    // in octal, a tab as [011]. Presence is checked before duplicates. A section must be complete
    // when its first block ends: a later [test] block cannot supply the missing filter, but after
    // a complete block a second one is faulted just for the key it repeats. Of two duplicates,
    // ldaphost is named before rootdn although rootdn's repeat comes first.
    const badcase cases[] = {
        {"no colon", "[global]\nldaphost 127.0.0.1\n",
         "config error: parse error in line 2: [ldaphost ********]"},
        {"lines counted with comments and empty lines", "# c\n\n[global]\n#\nnocolon\n",
         "config error: parse error in line 5: [nocolon]"},
        {"no colon before the first header", "nocolon\n" + all,
         "config error: parse error in line 1: [nocolon]"},
        {"empty key", "[global]\n \t: value\n",
         "config error: parse error in line 2: [ [011]: ********]"},
        {"empty value", "[global]\nldaphost: \t \n",
         "config error: parse error in line 2: [ldaphost: ********]"},
        {"blanks only", "[global]\n \t \n", "config error: parse error in line 2: [ [011] ]"},
        {"indented comment", "[global]\n  # note\n", "config error: parse error in line 2: [  ]"},
        {"brackets with nothing between", "[]\n", "config error: parse error in line 1: [[]]"},
        {"] before [", "][global\n", "config error: parse error in line 1: [][global]"},
        {"cut at # before the colon", "[global]\nldaphost#: x\n",
         "config error: parse error in line 2: [ldaphost]"},
        {"cut at CR", "[global]\nldap\rhost: x\n", "config error: parse error in line 2: [ldap]"},
        {"CRLF lines", "[global]\r\nbad\r\n", "config error: parse error in line 2: [bad]"},
        {"binary file",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0\x03\n\xff\xfe",
                     14),
         "config error: parse error in line 1: [[177]ELF[002][001][001]]"},
        {"100 KB line without colon", "[global]\n" + std::string(100000, 'x') + "\n",
         "config error: parse error in line 2: [" + std::string(90, 'x') + "[...]"},
        {"key in other letter case", global("", "LdapHost: x\n") + profile(),
         "config error: unknown parameter [global] LdapHost: ********"},
        {"unknown key in a profile", global() + profile("test", "", "foo: a: b\n"),
         "config error: unknown parameter [test] foo: ********"},
        {"] before [ is a parameter line", all + "group: ]x[y\ndescription: z\n",
         "config error: unknown parameter [test] description: ********"},
        {"missing global parameter", global("rootpw") + profile(),
         "config error: parameter [global] rootpw missing"},
        {"missing profile parameter", global() + profile("test", "addentry"),
         "config error: parameter [test] addentry missing"},
        {"header right after header", "[global]\n" + profile(),
         "config error: parameter [global] ldaphost missing"},
        {"empty profile section", "[empty]\n" + all,
         "config error: parameter [empty] basedn missing", "empty"},
        {"the profile run is named, not an earlier one",
         global() + profile("other", "scope") + profile("test", "filter"),
         "config error: parameter [test] filter missing"},
        {"[ global ] is a profile", all + section(" global ", testutil::globalkeys()),
         "config error: parameter [ global ] basedn missing", " global "},
        {"header by the first [ and ]", all + "group: x[abc]y\n",
         "config error: parameter [abc] basedn missing", "abc"},
        {"duplicate", global("", "ldapport: 2\n") + profile(),
         "config error: parameter [global] ldapport already defined"},
        {"first of two duplicates", global("", "rootdn: x\nldaphost: y\n") + profile(),
         "config error: parameter [global] ldaphost already defined"},
        {"duplicate of the other kind", global("", "basedn: a\nbasedn: b\n") + profile(),
         "config error: parameter [global] basedn already defined"},
        {"presence before uniqueness", global("rootpw", "ldaphost: again\n") + profile(),
         "config error: parameter [global] rootpw missing"},
        {"repeated block repeats a key", all + "[test]\nbasedn: dc=other\n",
         "config error: parameter [test] basedn already defined"},
        {"repeated global block", all + "[global]\nmodfile: x\n",
         "config error: parameter [global] modfile already defined"},
        // Keys that look like a secret's never show their value.
        {"unknown secret key", global("", "RootPW: Pw-S3cret\n") + profile(),
         "config error: unknown parameter [global] RootPW: ********"},
        {"unknown key with pass", global("", "bindPassword: Pw-S3cret\n") + profile(),
         "config error: unknown parameter [global] bindPassword: ********"},
        {"secret line without colon", "[global]\nrootpw Pw-S3cret\n",
         "config error: parse error in line 2: [rootpw ********]"},
        {"secret line without value", "[global]\n rootPW:\n",
         "config error: parse error in line 2: [ rootPW: ********]"},
        {"other line without colon", "[global]\nrootdn cn=x\n",
         "config error: parse error in line 2: [rootdn ********]"},
        // A misspelt key or a line without its colon may be the password's:
        // no such line shows its value.
        {"password with = for :", "[global]\nrootpw=Pw-S3cret\n",
         "config error: parse error in line 2: [rootpw ********]"},
        {"password key with letters swapped", global("", "rootwp: Pw-S3cret\n") + profile(),
         "config error: unknown parameter [global] rootwp: ********"},
        {"password key cut short", global("", "rootp: Pw-S3cret\n") + profile(),
         "config error: unknown parameter [global] rootp: ********"},
        // The optional time limit.
        {"time limit of 0", global("", "ldaptimeout: 0\n") + profile(),
         "config error: parameter [global] ldaptimeout: invalid value [0]"},
        {"time limit not a number", global("", "ldaptimeout: 10s\n") + profile(),
         "config error: parameter [global] ldaptimeout: invalid value [10s]"},
        {"time limit twice", global("", "ldaptimeout: 5\nldaptimeout: 5\n") + profile(),
         "config error: parameter [global] ldaptimeout already defined"},
        {"no request in flight", global("", "writesinflight: 0\n") + profile(),
         "config error: parameter [global] writesinflight: invalid value [0]"},
        {"requests in flight beyond the limit", global("", "writesinflight: 1025\n") + profile(),
         "config error: parameter [global] writesinflight: invalid value [1025]"},
        {"negative log width", global("", "logwidth: -1\n") + profile(),
         "config error: parameter [global] logwidth: invalid value [-1]"},
        {"log width not a number", global("", "logwidth: wide\n") + profile(),
         "config error: parameter [global] logwidth: invalid value [wide]"},
        {"log width beyond the limit", global("", "logwidth: 1000001\n") + profile(),
         "config error: parameter [global] logwidth: invalid value [1000001]"},
        {"requests in flight not a number", global("", "writesinflight: 16x\n") + profile(),
         "config error: parameter [global] writesinflight: invalid value [16x]"},
        {"requests in flight negative", global("", "writesinflight: -4\n") + profile(),
         "config error: parameter [global] writesinflight: invalid value [-4]"},
        // The optional number of password-checking threads.
        {"no password thread", global("", "hashthreads: 0\n") + profile(),
         "config error: parameter [global] hashthreads: invalid value [0]"},
        {"password threads negative", global("", "hashthreads: -2\n") + profile(),
         "config error: parameter [global] hashthreads: invalid value [-2]"},
        {"password threads not a number", global("", "hashthreads: four\n") + profile(),
         "config error: parameter [global] hashthreads: invalid value [four]"},
        {"password threads with a typo", global("", "hashthreads: 4x\n") + profile(),
         "config error: parameter [global] hashthreads: invalid value [4x]"},
        {"password threads beyond the limit", global("", "hashthreads: 1025\n") + profile(),
         "config error: parameter [global] hashthreads: invalid value [1025]"},
        {"password threads far beyond the limit",
         global("", "hashthreads: 99999999999999999999\n") + profile(),
         "config error: parameter [global] hashthreads: invalid value [99999999999999999999]"},
        {"password threads twice", global("", "hashthreads: 2\nhashthreads: 2\n") + profile(),
         "config error: parameter [global] hashthreads already defined"},
        // A port is a whole number from 1 to 65535; a typo is not read as a
        // number's start.
        {"port with a typo", global("ldapport", "ldapport: 5o761\n") + profile(),
         "config error: parameter [global] ldapport: invalid value [5o761] (1 to 65535)"},
        {"port 0", global("ldapport", "ldapport: 0\n") + profile(),
         "config error: parameter [global] ldapport: invalid value [0] (1 to 65535)"},
        {"port above 65535", global("ldapport", "ldapport: 65536\n") + profile(),
         "config error: parameter [global] ldapport: invalid value [65536] (1 to 65535)"},
        {"negative port", global("ldapport", "ldapport: -389\n") + profile(),
         "config error: parameter [global] ldapport: invalid value [-389] (1 to 65535)"},
        {"port of 20 digits", global("ldapport", "ldapport: 38900000000000000389\n") + profile(),
         "config error: parameter [global] ldapport: invalid value [38900000000000000389] (1 to "
         "65535)"},
        {"port with a blank inside", global("ldapport", "ldapport: 3 89\n") + profile(),
         "config error: parameter [global] ldapport: invalid value [3 89] (1 to 65535)"},
        // TLS files without TLS would be silently unused.
        {"CA file without TLS", global("", "tlscacert: /etc/ssl/ca.pem\n") + profile(),
         "config error: parameter [global] tlscacert needs TLS (ldaptls, or an ldaps:// ldapuri)"},
        {"CA file with ldaptls no", global("", "ldaptls: no\ntlscacert: /ca.pem\n") + profile(),
         "config error: parameter [global] tlscacert needs TLS (ldaptls, or an ldaps:// ldapuri)"},
        {"client certificate without TLS",
         global("", "tlscert: /c.pem\ntlskey: /k.pem\n") + profile(),
         "config error: parameter [global] tlscert needs TLS (ldaptls, or an ldaps:// ldapuri)"},
        {"client certificate without its key",
         global("", "ldaptls: starttls\ntlscert: /c.pem\n") + profile(),
         "config error: parameters [global] tlscert and tlskey go together"},
        {"key without its certificate", global("", "ldaptls: ldaps\ntlskey: /k.pem\n") + profile(),
         "config error: parameters [global] tlscert and tlskey go together"},
        // A server URL instead of host and port.
        {"URL and host", global("ldapport", "ldapuri: ldap://127.0.0.1:1/\n") + profile(),
         "config error: parameters [global] ldapuri and ldaphost both given"},
        {"URL and port", global("ldaphost", "ldapuri: ldap://127.0.0.1:1/\n") + profile(),
         "config error: parameters [global] ldapuri and ldapport both given"},
        {"URL of another scheme", uriglobal("http://127.0.0.1/") + profile(),
         "config error: parameter [global] ldapuri: not one ldap, ldaps or ldapi URL: "
         "[http://127.0.0.1/]"},
        {"URL with a DN", uriglobal("ldap://127.0.0.1/dc=example") + profile(),
         "config error: parameter [global] ldapuri: not one ldap, ldaps or ldapi URL: "
         "[ldap://127.0.0.1/dc=example]"},
        {"two URLs", uriglobal("ldap://127.0.0.1/ ldap://127.0.0.2/") + profile(),
         "config error: parameter [global] ldapuri: not one ldap, ldaps or ldapi URL: "
         "[ldap://127.0.0.1/ ldap://127.0.0.2/]"},
        {"not a URL", uriglobal("127.0.0.1:389") + profile(),
         "config error: parameter [global] ldapuri: not one ldap, ldaps or ldapi URL: "
         "[127.0.0.1:389]"},
        {"ldaps mode on an ldap URL",
         uriglobal("ldap://127.0.0.1:1/", "ldaptls: ldaps\n") + profile(),
         "config error: parameters [global] ldaptls: ldaps and ldapuri: ldap://127.0.0.1:1/ do "
         "not fit"},
        {"StartTLS on an ldaps URL",
         uriglobal("ldaps://127.0.0.1:1/", "ldaptls: starttls\n") + profile(),
         "config error: parameters [global] ldaptls: starttls and ldapuri: ldaps://127.0.0.1:1/ "
         "do not fit"},
        {"StartTLS on the local socket",
         uriglobal("ldapi://%2Ftmp%2Fs", "ldaptls: starttls\n") + profile(),
         "config error: parameters [global] ldaptls: starttls and ldapuri: ldapi://%2Ftmp%2Fs do "
         "not fit"},
        {"CA file on the local socket", uriglobal("ldapi:///", "tlscacert: /ca.pem\n") + profile(),
         "config error: parameter [global] tlscacert needs TLS (ldaptls, or an ldaps:// ldapuri)"},
        // The SASL bind: EXTERNAL with an identity to take, or GSSAPI with
        // a host name for the service principal.
        {"other SASL mechanism", uriglobal("ldapi:///", "saslmech: PLAIN\n") + profile(),
         "config error: parameter [global] saslmech: only EXTERNAL and GSSAPI are supported : "
         "PLAIN"},
        {"GSSAPI on the local socket", uriglobal("ldapi:///", "saslmech: GSSAPI\n") + profile(),
         "config error: parameter [global] saslmech: GSSAPI needs a server host name (ldaphost, "
         "or ldapuri with one)"},
        {"GSSAPI on a URL without host", uriglobal("ldap:///", "saslmech: gssapi\n") + profile(),
         "config error: parameter [global] saslmech: GSSAPI needs a server host name (ldaphost, "
         "or ldapuri with one)"},
        // The Kerberos settings would be silently unused without GSSAPI.
        {"keytab with a simple bind", global("", "krb5keytab: /k.keytab\n") + profile(),
         "config error: parameter [global] krb5keytab needs saslmech: GSSAPI"},
        {"principal with EXTERNAL",
         uriglobal("ldapi:///", "saslmech: EXTERNAL\nkrb5principal: svc@EXAMPLE.COM\n") + profile(),
         "config error: parameter [global] krb5principal needs saslmech: GSSAPI"},
        {"principal without a keytab",
         global("", "saslmech: GSSAPI\nkrb5principal: svc@EXAMPLE.COM\n") + profile(),
         "config error: parameter [global] krb5principal needs krb5keytab"},
        {"keytab that is a folder", global("", "saslmech: GSSAPI\nkrb5keytab: /tmp\n") + profile(),
         "config error: krb5keytab /tmp cannot be read: Is a directory"},
        {"keytab that is missing",
         global("", "saslmech: GSSAPI\nkrb5keytab: /nonexistent.keytab\n") + profile(),
         "config error: krb5keytab /nonexistent.keytab cannot be read: No such file or directory"},
        {"keytab that is a system file",
         global("", "saslmech: GSSAPI\nkrb5keytab: /proc/self/environ\n") + profile(),
         "config error: krb5keytab /proc/self/environ cannot be read: a system file"},
        {"EXTERNAL without an identity",
         uriglobal("ldap://127.0.0.1:1/", "saslmech: EXTERNAL\nldaptls: starttls\n",
                   {"rootdn", "rootpw"}) +
             profile(),
         "config error: parameter [global] saslmech: EXTERNAL needs an ldapi:// ldapuri or a "
         "client certificate (tlscert)"},
        {"no bind DN without SASL", uriglobal("ldapi:///", "", {"rootdn"}) + profile(),
         "config error: parameter [global] rootdn missing"},
        {"missing host without a URL", global("ldaphost") + profile(),
         "config error: parameter [global] ldaphost missing"},
        {"missing bind DN without SASL", global("rootdn") + profile(),
         "config error: parameter [global] rootdn missing"},
        {"first block incomplete", global() + "[test]\nbasedn: x\n" + profile("test", "basedn"),
         "config error: parameter [test] filter missing"},
        // Files that pass the reader but lack what the first lookup asks for.
        {"empty file", "", "error: requested variable [global]:ldaphost not found"},
        {"comments only", "# a\n\n#b\n", "error: requested variable [global]:ldaphost not found"},
        {"unknown key before any header", "foo: bar\n",
         "error: requested variable [global]:ldaphost not found"},
        {"no [global] section", profile(), "error: requested variable [global]:ldaphost not found"},
    };
    // One folder for the whole table: each case writes its own k.conf over the one before.
    testutil::tempdir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Called directly and not through runwith(), because some cases run another profile than
        // test, such as " global " with its blanks or abc.
        const runresult r = korvane(
            {"-d", "0", "-c", dir.write("k.conf", c.text), "-p", c.profile, "-f", "/dev/null"});
        // A failed connection ends with status 1 as well, so the status alone does not show that
        // the reader stopped the run. The text below does.
        EXPECT_EQ(r.status, 1);
        // The whole output is compared, not a part of it. That proves that the run stops at its
        // first fault, that no second message follows and that no masked value appears anywhere
        // else.
        EXPECT_EQ(normalize(r.out), "T: " + c.message + "\n");
    }
}

// Profiles that are not run are not checked: one being edited (a key
// missing or written twice) neither stops nor names itself in another
// profile's run, which goes on to the directory.
TEST(ConfErrors, OtherProfilesDoNotStopTheRun)
{
    testutil::tempdir dir;
    // The section half lacks filter, and twice has scope two times, once from its keys and once
    // from the extra line. Either fault would end the run if that profile were the one selected.
    const std::string others = profile("half", "filter") + profile("twice", "", "scope: one\n");
    // The faulty profiles stand once before and once after the good sections, so a check that
    // depended on the position in the file would be caught.
    for (const std::string& text : {others + global() + profile(), global() + profile() + others}) {
        const runresult r = runwith(dir, text);
        EXPECT_EQ(r.status, 1);
        // rfind() with start 0 can match just at the beginning, so this asks whether the output
        // starts with the text. The reason after the colon is left open, since it comes from the
        // LDAP library and the system.
        EXPECT_EQ(normalize(r.out).rfind("T: ldap_sasl_bind_s() failed: ", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find("config error"), std::string::npos) << r.out;
    }
}

// The reader has to report the path and the system's reason for each way an open can fail, and end
// with status 1.
TEST(ConfErrors, PathThatCannotBeOpened)
{
    testutil::tempdir dir;
    // The reasons are the usual strerror() texts. The folder is the odd case: with glibc, fopen()
    // for reading succeeds on a directory and just the reading fails, yet the message must be the
    // same as for a failed open.
    const std::pair<std::string, std::string> cases[] = {
        {dir.path, "Is a directory"},
        {dir.file("none.conf"), "No such file or directory"},
        {"", "No such file or directory"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        // Without -d, so this also shows that the error is printed at the default level.
        const runresult r = korvane({"-c", path, "-p", "test", "-f", "/dev/null"});
        EXPECT_EQ(r.status, 1);
        // The expected text has N in place of the source line number, so that moving code in the
        // reader does not break the test. normalize() has to be applied before comparing.
        EXPECT_EQ(normalize(r.out),
                  "T: fopen() of " + path +
                      " failed: file: ldapconf, line: N\nT: strerror(): " + reason + "\n");
    }
}

TEST(ConfErrors, UnreadableFile)
{
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
    testutil::tempdir dir;
    // The configuration itself is complete, so the missing read permission is the one thing that
    // can stop the reader.
    const std::string path = dir.write("k.conf", global() + profile());
    // Mode 0 takes the read right from the owner too. It is set after the writing, and with
    // ASSERT, because with a readable file the checks below would test something else.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    const runresult r = korvane({"-c", path, "-p", "test", "-f", "/dev/null"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(normalize(r.out),
              "T: fopen() of " + path +
                  " failed: file: ldapconf, line: N\nT: strerror(): Permission denied\n");
}

// ---- a valid file through the binary: detail lines, mask, long lines ----

TEST(ConfRun, DetailLinesMaskThePasswordAndLongLinesStayWhole)
{
    testutil::tempdir dir;
    // A 100 KB comment after a value: a reader that split long lines would
    // take its tail for a line without colon.
    const std::string text = "# korvane\r\n[global]\r\n" + global().substr(9) +
                             "[test] # profile\n" + "basedn: dc=example,dc=com #" +
                             std::string(100000, 'c') + "\n" + profile("test", "basedn").substr(7);
    // Level 2 prints the banner and one detail line per section and parameter. The output then
    // shows how the reader understood each line of the text: the CR at the line ends, the comment
    // behind a header and the long comment must all be gone from it.
    const runresult r = runwith(dir, text, "2");
    EXPECT_EQ(r.status, 1);
    // Built up in the order of the file: banner, the two settings of the run, then each section
    // followed by its parameters.
    std::string expected =
        "T: korvane 1.0.0 <korvane@example.org>\n\n"
        "T: profile:           [test]\n"
        "T: config file:       [" +
        dir.file("k.conf") +
        "]\n"
        "T: config: processing section   [global]\n";
    // rootpw is the one value masked here. The others must appear in full, so masking too much
    // fails the test as well as masking too little.
    for (const auto& k : testutil::globalkeys())
        expected += "T: config: processing parameter [global] " + k + ": " +
                    (k == "rootpw" ? "********" : value(k)) + "\n";
    expected += "T: config: processing section   [test]\n";
    // The text writes basedn by hand in front of the other profile keys. This loop fits it just as
    // long as basedn is the first entry of profilekeys().
    for (const auto& k : testutil::profilekeys())
        expected += "T: config: processing parameter [test] " + k + ": " + value(k) + "\n";
    const std::string out = normalize(r.out);
    // ASSERT and not EXPECT: if the output were shorter than the expected part, the substr() below
    // would start beyond its end and throw.
    ASSERT_EQ(out.substr(0, expected.size()), expected);
    // The run goes on to the directory, which cannot be reached.
    EXPECT_EQ(out.substr(expected.size(), 30), "T: ldap_sasl_bind_s() failed: ") << out;
    // Searched in the raw output and to its end, so that the password may not turn up in the
    // messages after the detail lines either.
    EXPECT_EQ(r.out.find(value("rootpw")), std::string::npos);
}

TEST(ConfRun, FileReadableByOthersIsWarnedAbout)
{
    testutil::tempdir dir;
    const std::string path = dir.write("k.conf", global() + profile());
    // 0600 is the one mode without a warning. 0640 opens the file to the group and 0604 to
    // everybody else, and each of them is enough on its own. The trace shows the mode in decimal:
    // 0640 is 6*64 + 4*8 = 416.
    for (const mode_t mode : {0600, 0640, 0604, 0644}) {
        SCOPED_TRACE(mode);
        // Set with chmod() so that the mode does not depend on the umask under which the file was
        // written.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        const runresult r = korvane({"-c", path, "-p", "test", "-f", "/dev/null"});
        const std::string warning = "T: warning: config file [" + path +
                                    "] can be read by others, but it holds the bind password "
                                    "(chmod 600)\n";
        // The run goes on (and ends at the server, which cannot be reached).
        EXPECT_EQ(r.status, 1);
        // One comparison covers both directions: the output must start with the warning for the
        // three open modes, and must not start with it for 0600.
        EXPECT_EQ(normalize(r.out).rfind(warning, 0) == 0, mode != 0600) << r.out;
        // The message of the bind shows that the warning did not end the run.
        EXPECT_NE(normalize(r.out).find("ldap_sasl_bind_s() failed"), std::string::npos) << r.out;
    }
}

TEST(ConfRun, PasswordFileReadableByOthersIsWarnedAbout)
{
    // With the password in a file of its own, the configuration's warning
    // does not claim that it holds the password, and the password file gets
    // the warning when others can read it.
    testutil::tempdir dir;
    // The password is followed by a line end, as an editor would leave it.
    const std::string pwfile = dir.write("pw", "Pw-S3cret\n");
    // rootpwfile takes the place of rootpw. The reader must accept that, or the run would end with
    // rootpw missing before it got to any warning.
    const std::string path =
        dir.write("k.conf", global("rootpw", "rootpwfile: " + pwfile + "\n") + profile());
    // The modes of the two files and the warnings they cause, in the order in which they are
    // printed.
    struct modecase {
        mode_t conf, pw;
        std::vector<std::string> warnings;
    };
    // Shorter than the warning in the test before: the part about the bind password has to be
    // gone, since this file just names where the password is.
    const std::string confwarning =
        "T: warning: config file [" + path + "] can be read by others (chmod 600)\n";
    const std::string pwwarning = "T: warning: rootpwfile [" + pwfile +
                                  "] can be read by others, but it holds the bind password "
                                  "(chmod 600)\n";
    // Each file is opened up alone and then both together. The last case fixes the order, with the
    // configuration's warning before that of the password file.
    const modecase cases[] = {
        {0600, 0600, {}},
        {0644, 0600, {confwarning}},
        {0600, 0640, {pwwarning}},
        {0604, 0604, {confwarning, pwwarning}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.conf) + " " + std::to_string(c.pw));
        ASSERT_EQ(::chmod(path.c_str(), c.conf), 0);
        ASSERT_EQ(::chmod(pwfile.c_str(), c.pw), 0);
        const runresult r = korvane({"-c", path, "-p", "test", "-f", "/dev/null"});
        EXPECT_EQ(r.status, 1);  // at the server, which cannot be reached
        std::string warnings;
        // Joined into one text, because the warnings must follow each other with nothing in
        // between.
        for (const auto& w : c.warnings) warnings += w;
        const std::string out = normalize(r.out);
        // With no warning expected this compares two empty texts and proves nothing. In that case
        // it is the next check that shows that the output starts with the failed bind.
        EXPECT_EQ(out.substr(0, warnings.size()), warnings) << r.out;
        // The 30 characters are the length of the text compared, up to the blank after the colon;
        // what follows differs between systems. Because it must stand right behind the expected
        // warnings, a warning too many fails here.
        EXPECT_EQ(out.substr(warnings.size(), 30), "T: ldap_sasl_bind_s() failed: ") << r.out;
        // Not even a run that reads the password from its own file may print it.
        EXPECT_EQ(r.out.find("Pw-S3cret"), std::string::npos) << r.out;
    }
}

// ---- in-process: values, lookups, switches ----

class ConfRead : public ::testing::Test {
protected:
    // The messages go to the file log in the test's folder, at level 0. Tests empty that file
    // between cases, so that each one sees just its own messages.
    void SetUp() override { testutil::logto(dir, 0); }
    // Read in-process from the text: no file on disk.
    void read(const std::string& text) { cfg = ldifparseconf(text); }
    // The name global is fixed here, and getprofile() uses profilename. A test therefore has to
    // choose the getter that fits the kind of its index.
    const std::string& getglobal(std::uint32_t index) const { return cfg->value("global", index); }
    const std::string& getprofile(std::uint32_t index) const
    {
        // Two steps that can each end the run: first the section must exist, then the parameter in
        // it. Both count as a failed lookup and throw fatalerror.
        return cfg->profile(profilename).get(index);
    }
    std::string log() const { return normalize(testutil::logtext()); }
    // Members are destroyed in reverse order, so this one goes last, after the configuration and
    // the folder with the log file.
    testutil::logreset logreset;
    testutil::tempdir dir;
    // Empty until read() has been called, so each test has to read before it looks something up.
    // The next read() replaces it.
    configptr cfg;
    // The section getprofile() asks for. A test may change it after reading, as it is used at the
    // lookup and not while parsing.
    std::string profilename = "test";
};

// One configuration, the parameter to look up in it and the exact value expected. The index also
// decides which section is asked.
struct valuecase {
    const char* what;
    std::string text;
    std::uint32_t index;
    std::string value;
};

// Checks what is left of a value after comments, line ends and outer blanks are cut, and that the
// inside of it is not touched.
TEST_F(ConfRead, ValuesAreCutTrimmedAndKeptWhole)
{
    // As long as the lines used against the binary, but here the value itself is long and must
    // come back complete.
    const std::string big(100000, 'b');
    // The blanks inside "a: b  c" stay, both of them, and so does its colon: just the first colon
    // of a line separates. In the case with text around the header, a parameter ahead of any
    // section is passed over and xx[global]yy counts as [global]. A basedn written in [global]
    // does not replace the one of the profile.
    const valuecase cases[] = {
        {"comment after the value",
         global("rootdn", "rootdn: cn=admin,dc=example,dc=com # the admin\n") + profile(), P_ROOTDN,
         "cn=admin,dc=example,dc=com"},
        {"no blank after the colon", global("ldapport", "ldapport:389\n") + profile(), P_LDAPPORT,
         "389"},
        {"blanks and tabs around",
         global("schemafilter", "\t schemafilter \t:\t a: b  c \t\n") + profile(), P_SCHEMAFILTER,
         "a: b  c"},
        {"CRLF", "[global]\r\nldaphost: h\r\n" + global("ldaphost").substr(9) + profile(),
         P_LDAPHOST, "h"},
        {"100 KB value", global("schemabase", "schemabase: " + big + "\n") + profile(),
         P_SCHEMABASE, big},
        {"text around the header", "junk: x\nxx[global]yy\n" + global().substr(9) + profile(),
         P_MANAGEDSAIT, "no"},
        {"profile key in [global] is not looked up", global("", "basedn: dc=global\n") + profile(),
         P_BASEDN, "dc=example,dc=com"},
        {"the selected profile among others",
         profile("other", "filter", "filter: cn\n") + global() + profile(), P_FILTER, "uid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        read(c.text);
        // The global indexes used here lie below P_BASEDN and the profile ones start at it, so the
        // index picks the getter. A parameter added to the enumeration on the wrong side would be
        // looked up in the wrong section.
        EXPECT_EQ(c.index < P_BASEDN ? getglobal(c.index) : getprofile(c.index), c.value);
    }
}

// The text between the brackets is taken as it is: with its blanks, " global " is a name of its
// own, checked and looked up as a profile.
TEST_F(ConfRead, BlankedGlobalNameIsAProfile)
{
    profilename = " global ";
    read(global() + profile(" global ", "filter", "filter: cn\n"));
    EXPECT_EQ(getprofile(P_FILTER), "cn");
    // The real [global] must still answer; the two sections may not be merged.
    EXPECT_EQ(getglobal(P_LDAPHOST), "127.0.0.1");
}

// A hundred profiles in one file. Entries must keep their order and stay findable however long the
// table gets.
TEST_F(ConfRead, TableGrowsPast1023Entries)
{
    std::string text = global();
    for (int i = 0; i < 100; ++i) {
        const std::string n = std::to_string(i);
        // basedn is left out and written again as the extra line, so it is the last line of each
        // profile. That is why the last entry of the whole table is the basedn of p99.
        text += profile("p" + n, "basedn", "basedn: dc=p" + n + "\n");
    }
    read(text);
    const auto& tab = cfg->table();
    // 17 global keys and 100 profiles of 12 keys make 1217 entries. The 17 and 12 are the lengths
    // of globalkeys() and profilekeys() and change with them. It is an ASSERT because front() and
    // back() may not be called on an empty table.
    ASSERT_EQ(tab.size(), 17u + 100u * 12u);
    EXPECT_EQ(tab.front().section, "global");
    EXPECT_EQ(tab.front().key, "ldaphost");
    // Kind 0 marks a global parameter, kind 1 a profile one.
    EXPECT_EQ(tab.front().kind, 0u);
    EXPECT_EQ(tab.back().section, "p99");
    EXPECT_EQ(tab.back().key, "basedn");
    EXPECT_EQ(tab.back().kind, 1u);
    EXPECT_EQ(tab.back().index, static_cast<std::uint32_t>(P_BASEDN));
    // The last and the first profile are both asked for, so a lookup that lost entries at either
    // end of a long table would be noticed.
    profilename = "p99";
    EXPECT_EQ(getprofile(P_BASEDN), "dc=p99");
    profilename = "p0";
    EXPECT_EQ(getprofile(P_BASEDN), "dc=p0");
}

// A profile section may set modfile, addfile and journal of its own: they
// replace the global ones for that profile only.
TEST_F(ConfRead, ProfileOutputFilesReplaceTheGlobalOnes)
{
    // journal is not part of globalkeys(), so the global value that a profile can replace has to
    // be added as a line of its own.
    const std::string journal = "journal: /j/global\n";
    // Each case holds the lines added to [test] and the three paths expected from them. With
    // modfile alone, the other two must still be the global ones.
    const struct {
        const char* what;
        std::string extra;  // lines of the profile section
        const char* modfile;
        const char* addfile;
        const char* journal;
    } cases[] = {
        {"none set", "", "v-modfile", "v-addfile", "/j/global"},
        {"modfile", "modfile: /p/mod.ldif\n", "/p/mod.ldif", "v-addfile", "/j/global"},
        {"all three", "modfile: /p/m\naddfile: /p/a\njournal: /p/j\n", "/p/m", "/p/a", "/p/j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        read(global("", journal) + profile("test", "", c.extra) + profile("other"));
        // Both profiles are asked from the same configuration. The profile other sets nothing, so
        // it shows that a path set in [test] does not leak into the global values.
        for (const char* name : {"test", "other"}) {
            const bool own = std::string(name) == "test";
            // The global output settings are combined with those of one profile into a separate
            // result, and cfg->global() keeps its own values for the next profile.
            const outputconf out = ldifprofileoutput(cfg->global().output, cfg->profile(name));
            EXPECT_EQ(out.modfile, own ? c.modfile : "v-modfile");
            EXPECT_EQ(out.addfile, own ? c.addfile : "v-addfile");
            EXPECT_EQ(out.journal, own ? c.journal : "/j/global");
        }
    }
    // Setting these keys in a profile is normal use and may not cause a warning.
    EXPECT_EQ(log(), "");
}

// A missing logwidth and a width of 0 are different things: the first leaves the optional empty,
// the second is a value that was set.
TEST_F(ConfRead, LogWidthIsOptional)
{
    read(global() + profile());
    EXPECT_EQ(cfg->global().logwidth, std::nullopt);
    // Both ends of the permitted range are read. The values just outside, -1 and 1000001, are
    // among the refused files above.
    for (const std::size_t width : {0u, 200u, 1000000u}) {
        read(global("", "logwidth: " + std::to_string(width) + "\n") + profile());
        EXPECT_EQ(cfg->global().logwidth, width);
    }
}

// A profile without ignore, ignoreval, noequality and mapalias is complete.
TEST_F(ConfRead, ProfileListsMayBeLeftOut)
{
    // Written out by hand because profile() can leave out just one key, and here four are missing
    // at once.
    std::string p = "[test]\n";
    for (const auto& k : testutil::profilekeys())
        if (k != "ignore" && k != "ignoreval" && k != "noequality" && k != "mapalias")
            p += k + ": " + value(k) + "\n";
    read(global() + p);
    EXPECT_EQ(getprofile(P_BASEDN), "dc=example,dc=com");
    // find() answers a missing parameter with a null pointer and logs nothing, where get() would
    // end the run. It is the call to use for parameters that may be left out.
    EXPECT_EQ(cfg->profile("test").find(P_IGNORE), nullptr);
    EXPECT_EQ(log(), "");
}

// A lookup that must fail, with its message. The profile name has no effect on a case with
// isglobal set.
struct lookupcase {
    const char* profile;
    bool isglobal;
    std::uint32_t index;
    std::string message;
};

// A failed lookup logs what was asked for and then throws fatalerror. The configuration has been
// read without complaint by then, so these are faults of the request and not of the file.
TEST_F(ConfRead, MissingParameterEndsTheRunNamingSectionAndKey)
{
    // Section names are compared with their letter case, so TEST is not test. When the profile
    // itself is missing, a second line lists those that exist. The index 200 belongs to no
    // parameter, and the message then says unknown in place of a key.
    const lookupcase cases[] = {
        // A profile that is not there: the profiles that are follow.
        {"TEST", false, P_BASEDN,
         "error: requested variable [TEST]:basedn not found\nT: no profile [TEST] in the "
         "configuration (profiles: test)"},
        {"other", false, P_ADDENTRY,
         "error: requested variable [other]:addentry not found\nT: no profile [other] in the "
         "configuration (profiles: test)"},
        {"test", true, 200, "error: requested variable [global]:unknown not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        read(global() + profile());
        profilename = c.profile;
        EXPECT_THROW(c.isglobal ? getglobal(c.index) : getprofile(c.index), fatalerror);
        EXPECT_EQ(log(), "T: " + c.message + "\n");
        // Emptied at the end of each round, because the log is compared as a whole and would
        // otherwise still hold the message of the case before.
        testutil::writefile(dir.file("log"), "");
    }
    // A file without [global] can be read and its profile used. Just a global lookup fails, at the
    // moment it is made.
    read(profile());
    EXPECT_EQ(getprofile(P_SCOPE), "v-scope");
    EXPECT_THROW(getglobal(P_ROOTDN), fatalerror);
    EXPECT_EQ(log(), "T: error: requested variable [global]:rootdn not found\n");
    // The run asks for the server first: without [global], that is what
    // the message names.
    testutil::writefile(dir.file("log"), "");
    // global() builds all typed settings at once, and ldaphost is the first parameter it needs.
    EXPECT_THROW(cfg->global(), fatalerror);
    EXPECT_EQ(log(), "T: error: requested variable [global]:ldaphost not found\n");
}

// global() turns the texts of the section into numbers, switches and groups of settings, here
// checked with one or more samples from each group.
TEST_F(ConfRead, GlobalValuesAreTyped)
{
    read(global("", "") + profile());
    const globalconf& g = cfg->global();
    EXPECT_EQ(g.connect.host, "127.0.0.1");
    EXPECT_EQ(g.connect.port, 1);
    EXPECT_EQ(g.connect.rootdn, "cn=admin,dc=example,dc=com");
    EXPECT_EQ(g.connect.rootpw, "Pw-S3cret");
    EXPECT_FALSE(g.connect.managedsait);
    EXPECT_EQ(g.output.modfile, "v-modfile");
    EXPECT_EQ(g.charsets.ldifcharset, "v-ldifcharset");
    EXPECT_EQ(g.schema.attribute, "v-schemaattribute");

    // g belongs to the configuration read before, which this call replaces. From here on the
    // settings are taken from cfg again.
    read(global("onlineupdate", "onlineupdate: yes\n") + profile());
    EXPECT_TRUE(cfg->global().output.onlineupdate);
    EXPECT_FALSE(cfg->global().output.onlineerrfatal);
    EXPECT_EQ(log(), "");
}

// From the address, the TLS mode and the SASL mechanism together follow the settings for the
// connection. Each case compares all of them, so that an unused setting is also seen to be empty,
// and checks the warnings about parameters that have no effect.
TEST_F(ConfRead, ServerTransportAndBindAreTyped)
{
    struct connectcase {
        const char* what;
        std::string text;
        connectconf want;
        std::string log;
    };
    // Builds the expected settings in one call. The parameters that few cases need come last and
    // default to empty.
    const auto conf = [](const char* host, int port, const char* uri, const char* rootdn,
                         const char* mech, tlsmode tls, const char* ca = "", const char* cert = "",
                         const char* key = "", const char* keytab = "",
                         const char* principal = "") {
        connectconf c;
        c.host = host;
        c.port = port;
        c.uri = uri;
        c.rootdn = rootdn;
        // An empty rootdn stands for a SASL bind, where no password is expected either. The test
        // looks at the first character, which is the terminating zero in an empty text.
        c.rootpw = *rootdn ? "Pw-S3cret" : "";
        c.saslmech = mech;
        c.tls = tls;
        c.tlscacert = ca;
        c.tlscert = cert;
        c.tlskey = key;
        c.krb5keytab = keytab;
        c.krb5principal = principal;
        return c;
    };
    const std::string admin = "cn=admin,dc=example,dc=com";
    // The CA file, the certificate and its key must be regular files.
    const std::string ca = dir.write("ca.pem", "");
    const std::string cert = dir.write("c.pem", "");
    const std::string key = dir.write("k.pem", "");
    const std::string keytab = dir.write("svc.keytab", "");
    // Readable by the group, unlike what a keytab should be, to bring out the warning about the
    // account's keys.
    const std::string shared = dir.write("shared.keytab", "");
    ASSERT_EQ(::chmod(shared.c_str(), 0640), 0);
    // With a URL, host stays empty and port 0. The URL keeps its spelling, but its scheme is read
    // in any case: LDAPS gives tlsmode::ldaps without an ldaptls line. The mechanism comes out in
    // capitals, so external becomes EXTERNAL. With SASL a given rootdn or rootpw is dropped and a
    // warning says so. A rootpwfile that does not exist is no error with EXTERNAL, since it is not
    // used.
    const connectcase cases[] = {
        {"highest port", global("ldapport", "ldapport: 65535\n"),
         conf("127.0.0.1", 65535, "", admin.c_str(), "", tlsmode::none), ""},
        {"URL with StartTLS", uriglobal("ldap://h:1/", "ldaptls: starttls\n"),
         conf("", 0, "ldap://h:1/", admin.c_str(), "", tlsmode::starttls), ""},
        {"ldaps URL, TLS from the start", uriglobal("LDAPS://h/", "tlscacert: " + ca + "\n"),
         conf("", 0, "LDAPS://h/", admin.c_str(), "", tlsmode::ldaps, ca.c_str()), ""},
        {"local socket, EXTERNAL in any case",
         uriglobal("ldapi://%2Ftmp%2Fs", "saslmech: external\n", {"rootdn", "rootpw"}),
         conf("", 0, "ldapi://%2Ftmp%2Fs", "", "EXTERNAL", tlsmode::none), ""},
        {"client certificate on host and port",
         global("",
                "ldaptls: ldaps\nsaslmech: EXTERNAL\ntlscert: " + cert + "\ntlskey: " + key + "\n"),
         conf("127.0.0.1", 1, "", "", "EXTERNAL", tlsmode::ldaps, "", cert.c_str(), key.c_str()),
         "T: config warning: [global] rootdn is not used with saslmech: EXTERNAL\n"
         "T: config warning: [global] rootpw is not used with saslmech: EXTERNAL\n"},
        {"password file unused with EXTERNAL",
         uriglobal("ldapi:///", "saslmech: EXTERNAL\nrootpwfile: /nonexistent\n",
                   {"rootdn", "rootpw"}),
         conf("", 0, "ldapi:///", "", "EXTERNAL", tlsmode::none),
         "T: config warning: [global] rootpwfile is not used with saslmech: EXTERNAL\n"},
        // GSSAPI: the caller's ticket cache, or a keytab and its principal.
        {"GSSAPI from the caller's tickets",
         uriglobal("ldap://dc1.example.com/", "saslmech: GSSAPI\n", {"rootdn", "rootpw"}),
         conf("", 0, "ldap://dc1.example.com/", "", "GSSAPI", tlsmode::none), ""},
        {"GSSAPI from a keytab, a principal named",
         uriglobal("ldap://127.0.0.1:1/",
                   "saslmech: Gssapi\nkrb5keytab: " + keytab +
                       "\nkrb5principal: svc@EXAMPLE.COM\nldaptls: starttls\n",
                   {"rootdn", "rootpw"}),
         conf("", 0, "ldap://127.0.0.1:1/", "", "GSSAPI", tlsmode::starttls, "", "", "",
              keytab.c_str(), "svc@EXAMPLE.COM"),
         ""},
        {"GSSAPI with a bind DN and a keytab others may read",
         global("rootpw", "saslmech: GSSAPI\nkrb5keytab: " + shared + "\n"),
         conf("127.0.0.1", 1, "", "", "GSSAPI", tlsmode::none, "", "", "", shared.c_str()),
         "T: warning: krb5keytab [" + shared +
             "] can be read by others, but it holds the account's keys (chmod 600)\n"
             "T: config warning: [global] rootdn is not used with saslmech: GSSAPI\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to happen before read(), because the warnings compared below are written while the
        // file is read.
        testutil::writefile(dir.file("log"), "");
        read(c.text + profile());
        const connectconf& got = cfg->global().connect;
        EXPECT_EQ(got.host, c.want.host);
        EXPECT_EQ(got.port, c.want.port);
        EXPECT_EQ(got.uri, c.want.uri);
        EXPECT_EQ(got.rootdn, c.want.rootdn);
        EXPECT_EQ(got.rootpw, c.want.rootpw);
        EXPECT_EQ(got.saslmech, c.want.saslmech);
        EXPECT_EQ(got.tls, c.want.tls);
        EXPECT_EQ(got.tlscacert, c.want.tlscacert);
        EXPECT_EQ(got.tlscert, c.want.tlscert);
        EXPECT_EQ(got.tlskey, c.want.tlskey);
        EXPECT_EQ(got.krb5keytab, c.want.krb5keytab);
        EXPECT_EQ(got.krb5principal, c.want.krb5principal);
        // Compared in full, so the cases without a warning also prove that nothing needless is
        // logged.
        EXPECT_EQ(log(), c.log);
        // A file URL in the LDIF may never read the client's private key.
        const auto& secrets = cfg->global().fileurls.secretfiles;
        // Exactly once if there is a key file, and not at all if there is none: an empty path may
        // not get into the list.
        EXPECT_EQ(std::count(secrets.begin(), secrets.end(), c.want.tlskey),
                  c.want.tlskey.empty() ? 0 : 1);
        // Nor the keytab.
        EXPECT_EQ(std::count(secrets.begin(), secrets.end(), c.want.krb5keytab),
                  c.want.krb5keytab.empty() ? 0 : 1);
    }
}

TEST_F(ConfRead, SwitchesNeitherYesNorNoAreReportedOnce)
{
    // Read as no, as always, but said once per parameter at level 0: the
    // global ones when the file is read, the profile's when first used.
    read(global("iconv", "iconv: Yes\n") + profile("test", "addentry", "addentry: true\n"));
    // Yes with a capital counts as no. The warning tells the user, who probably meant to turn it
    // on.
    EXPECT_FALSE(cfg->global().charsets.iconv);
    EXPECT_EQ(log(), "T: config warning: [global] iconv: Yes is neither yes nor no: read as no\n");
    // Takes away the message about iconv, so that what follows comes from the profile's switches.
    testutil::writefile(dir.file("log"), "");
    const profilerules rules(cfg->profile("test"));
    // Asked twice on purpose: the same answer both times, but one warning. deleteentry has a
    // proper no and adds nothing.
    EXPECT_FALSE(rules.addentry());
    EXPECT_FALSE(rules.addentry());
    EXPECT_FALSE(rules.deleteentry());
    EXPECT_EQ(log(),
              "T: config warning: [test] addentry: true is neither yes nor no: read as no\n");
}

// moveentry is optional and off without it; yes turns it on, any other
// value is said once and read as no.
TEST_F(ConfRead, MoveentryIsAnOptionalSwitch)
{
    // The line added to the profile, the answer expected and the text logged for it. The empty
    // line stands for a profile without the switch, which must be silent.
    struct {
        const char* line;
        bool on;
        const char* logged;
    } cases[] = {
        {"", false, ""},
        {"moveentry: yes\n", true, ""},
        {"moveentry: no\n", false, ""},
        {"moveentry: Yes\n", false,
         "T: config warning: [test] moveentry: Yes is neither yes nor no: read as no\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        read(global() + profile("test", "", c.line));
        // Cleared after the reading, so that the log compared below shows what the switch itself
        // reports when it is used.
        testutil::writefile(dir.file("log"), "");
        const profilerules rules(cfg->profile("test"));
        EXPECT_EQ(rules.moveentry(), c.on);
        // The second call must give the same answer and not log again, which the comparison of the
        // whole log then confirms.
        EXPECT_EQ(rules.moveentry(), c.on);
        EXPECT_EQ(log(), c.logged);
    }
}

// Without ldaptimeout the limit is 120. The refused values, 0 and 10s, are among the faulty files
// above.
TEST_F(ConfRead, TimeLimitIsOptional)
{
    read(global() + profile());
    EXPECT_EQ(cfg->global().connect.timeout, 120);
    read(global("", "ldaptimeout: 7\n") + profile());
    EXPECT_EQ(cfg->global().connect.timeout, 7);
}

TEST_F(ConfRead, RequestsInFlightAreOptional)
{
    read(global() + profile());
    EXPECT_EQ(cfg->global().output.writesinflight, 64u);
    // Lowest value, default and highest value. Writing the default out must give the same as
    // leaving it away, and 1025 is refused.
    for (const unsigned n : {1u, 64u, 1024u}) {
        read(global("", "writesinflight: " + std::to_string(n) + "\n") + profile());
        EXPECT_EQ(cfg->global().output.writesinflight, n);
    }
}

// Without hashthreads the setting stays empty, and the number is worked out by ldifhashthreads()
// when it is asked for.
TEST_F(ConfRead, PasswordThreadsAreOptional)
{
    read(global() + profile());
    EXPECT_FALSE(cfg->global().hashthreads);
    // hardware_concurrency() may return 0 when the number is not known. One thread is expected
    // then, because with none no password would be checked.
    const unsigned cores = std::thread::hardware_concurrency();
    EXPECT_EQ(ldifhashthreads(cfg->global()), cores == 0 ? 1u : cores);
    for (const unsigned n : {1u, 4u, 1024u}) {
        read(global("", "hashthreads: " + std::to_string(n) + "\n") + profile());
        EXPECT_EQ(cfg->global().hashthreads, n);
        // A number from the file is used as it is, even if it is far above the number of cores.
        EXPECT_EQ(ldifhashthreads(cfg->global()), n);
    }
}

// Without the parameter the optional is empty, which is not the same as a journal with an empty
// path.
TEST_F(ConfRead, JournalIsOptional)
{
    read(global() + profile());
    EXPECT_FALSE(cfg->global().output.journal);
    read(global("", "journal: /var/lib/korvane/journal.ldif\n") + profile());
    EXPECT_EQ(cfg->global().output.journal, "/var/lib/korvane/journal.ldif");
}

// isyes() neither trims nor folds case. "yes " with a blank behind it is off here, although in a
// file the reader would have trimmed the value before.
TEST(ConfSwitch, OnlyTheExactTextYesIsOn)
{
    EXPECT_TRUE(isyes("yes"));
    for (const char* off : {"Yes", "YES", "true", "1", "yes ", "y", "", "no"})
        EXPECT_FALSE(isyes(off)) << off;
}

// Splits one line at its first colon and trims both halves. The return value is 0 for a usable
// pair and -1 otherwise.
TEST(ConfSplit, KeyAndValueAreTrimmedAndNeverEmpty)
{
    std::string key, val;
    // The first colon ends the key group. The second one belongs to the value, which keeps it and
    // the blank between c and d, while the blanks and tabs at the outer ends go.
    EXPECT_EQ(ldifsplitparam(" \tgroup \t: (a=b): c d \t", key, val), 0);
    EXPECT_EQ(key, "group");
    EXPECT_EQ(val, "(a=b): c d");
    // Three faults share the -1: no colon, nothing but blanks before it, and nothing but blanks
    // after it. The caller cannot tell them apart from the result.
    for (const char* bad : {"nocolon", ": v", " \t: v", "k:", "k: \t ", ":"})
        EXPECT_EQ(ldifsplitparam(bad, key, val), -1) << bad;
}

}  // namespace
