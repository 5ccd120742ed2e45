// The offline writer in-process: change lists built with ldifdeltaadd are
// written by ldifofflineupdate, and both files are compared byte for byte.
// The schema cache is off (schemacheck "no"), so the EQUALITY question is
// answered by the profile's noequality list, which names audio.
#include "ldapwrite.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "ldapcmp.h"
#include "ldapconf.h"
#include "ldaplog.h"
#include "ldapschema.h"
#include "testutil.h"

namespace {

using namespace std::string_literals;
using testutil::messages;

// One call of ldifdeltaadd; attr null records only the change itself.
struct change {
    // Written out as spelled here: the row that gives "DN" expects "DN: uid=d,dc=x" in the add
    // file, while the other rows give "dn".
    const char* dnattr;
    std::string dn;
    const char* attr;
    std::string value;
    // Decides between plain text and base64. Going by the table, VAL_BINARY goes out in base64,
    // VAL_TEXT as it stands unless a reader would misread it, and VAL_DIRECTORY as text just for
    // printable ASCII without a leading or trailing space. The name J\xc3\xbcrgen thus stays raw
    // as VAL_TEXT but becomes SsO8cmdlbg== as VAL_DIRECTORY.
    std::uint32_t valtype;
    std::uint32_t changetype;
    // Reaches ldifdeltaadd together with value and valtype, so with a null attr all three are
    // dropped and may hold anything.
    std::uint32_t modop;
};

// Stops right before the line number, so a shifted source line in the writer does not break the
// count.
const char* const warning = "warning ldifwriteval() unexpected parameter: file: ldapwrite, line: ";

// Overlapping hits count, because the search resumes one character after the start of the last
// hit: "aa" is found twice in "aaa". The warning text cannot overlap itself, so for it this is the
// plain number of warnings.
std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// Text of n bytes cycling through the digits, so chunk borders show.
std::string digits(std::size_t n)
{
    // Byte i is the digit i % 10. digits(65) therefore ends in 4, which is the whole second line "
    // 4" of the folded cn. digits(130) splits into 64 + 64 + 2 bytes: the second chunk starts at
    // 64 % 10 = 4, hence digits(68).substr(4) in the table, and the last starts at 128 % 10 = 8,
    // hence " 89".
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
    return s;
}

// Byte i has the value i. 48 bytes make exactly 64 base64 characters, one full line without a
// fold; the 49th byte, 0x30, needs a group of its own and gives the continuation line " MA==".
std::string bytes(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i);
    return s;
}

// Gives a test its own folder with two output paths, a log path and a loaded configuration. A test
// builds a change list, hands it to write() and then reads the files and the log back. Tests that
// need other targets call configure() again before writing.
class OfflineWriter : public ::testing::Test {
protected:
    // Has to stay the first member: the three paths below are initialized from it, and members are
    // initialized in order of declaration.
    testutil::tempdir dir;
    std::string modfile = dir.file("mod.ldif");
    std::string addfile = dir.file("add.ldif");
    std::string logfile = dir.file("log");
    testutil::logreset logreset;
    // Optional because the configuration depends on paths known at SetUp and is swapped for a new
    // one by each configure() call.
    std::optional<testutil::loadedconfig> loaded;
    schemalist noschema;  // the cache is off: noequality answers

    void SetUp() override
    {
        noschema.enabled = false;
        configure(modfile, addfile);
    }

    // Points the writer at other files. May be called repeatedly within one test; modfile and
    // addfile, the members, keep their values, so a test can still look at the usual paths while
    // the run writes elsewhere.
    void configure(const std::string& mod, const std::string& add)
    {
        // The new configuration is loaded completely before emplace destroys the old one, so a
        // reference into the old rules or output settings must not be kept across this call.
        loaded.emplace(testutil::loadconfig(
            dir, 0, {{"modfile", mod}, {"addfile", add}, {"schemacheck", "no"}},
            {{"noequality", "audio"}}));
        // Comes after the load, so the log starts out missing and what a test reads there stems
        // from its own run. On the first call there may be nothing to remove; the result is
        // ignored for that reason.
        std::remove(logfile.c_str());
    }

    // Writes the changes to the configured files.
    void write(const changelist& changes) const
    {
        // The paths come from the loaded configuration, not from the members, so setting modfile
        // or addfile in a test has no effect until configure() is called with them.
        const outputconf& out = loaded->global().output;
        ldifofflineupdate(changes, noschema, loaded->rules, {out.modfile, out.addfile});
    }

    // Replays the rows in order. The expected files show what becomes of neighbours: calls for the
    // same DN and kind of change end in one record, and values of one attribute stand together
    // under its first spelling. "Mail" after "mail" goes under "mail", and the objectClass values
    // top and person come out side by side although a cn was given between them.
    static changelist build(const std::vector<change>& list)
    {
        changelist changes;
        for (const change& c : list) {
            // A null attr must take the call without a value. This is how a delete of a whole
            // entry is recorded, which has no attribute lines.
            if (c.attr == nullptr)
                ldifdeltaadd(changes, {c.dnattr, c.dn, c.changetype});
            else
                ldifdeltaadd(changes, {c.dnattr, c.dn, c.changetype},
                             {c.attr, c.value, c.valtype, c.modop});
        }
        return changes;
    }

    std::string log() const
    {
        // Opened just to see whether the file exists. configure() removes the log, so a run
        // without messages may leave none, and that has to read as an empty log.
        std::FILE* f = std::fopen(logfile.c_str(), "r");
        if (f == nullptr) return "";
        std::fclose(f);
        return testutil::readfile(logfile);
    }
};

// One run of the writer: the changes going in, the complete text of both files coming out. An
// empty mod or add means that the file is there with nothing in it.
struct filecase {
    const char* name;
    std::vector<change> changes;
    std::string mod;
    std::string add;
    // Compared with the warnings and also with all messages in the log, so 0 stands for a silent
    // run.
    std::size_t warnings;
};

// Must stay above filecases: both are initialized at start-up in order of definition, and the
// table copies this string.
const std::string dnA = "uid=a,dc=x";

// Some rows hold cases that are easy to miss. Change type 7 leaves no trace in either file, while
// an unknown modop of 5 still leaves the dn and changetype lines of its record. Deletes and adds
// of uid=b go to different files, so their order is kept within a file but not across the two. The
// value of one space and 59 letters has 60 bytes, thus 80 base64 characters, folded as 64 + 16.
const filecase filecases[] = {
    {"empty change list", {}, "", "", 0},
    {"modify with replace, add and delete",
     {
         {"dn", dnA, "mail", "a@new", VAL_TEXT, CHANGE_MODIFY, MOD_REPLACE},
         {"dn", dnA, "Mail", "b@new", VAL_TEXT, CHANGE_MODIFY, MOD_ADD},
         {"dn", dnA, "telephoneNumber", "+49 1", VAL_TEXT, CHANGE_MODIFY, MOD_ADD},
         {"dn", dnA, "jpegPhoto", "\xff\xd8\xff", VAL_BINARY, CHANGE_MODIFY, MOD_REPLACE},
         {"dn", dnA, "description", "old", VAL_DIRECTORY, CHANGE_MODIFY, MOD_DELETE},
         {"dn", dnA, "Description", "older", VAL_DIRECTORY, CHANGE_MODIFY, MOD_DELETE},
     },
     "dn: uid=a,dc=x\n"
     "changetype: modify\n"
     "replace: mail\n"
     "mail: a@new\n"
     "mail: b@new\n"
     "-\n"
     "add: telephoneNumber\n"
     "telephoneNumber: +49 1\n"
     "-\n"
     "replace: jpegPhoto\n"
     "jpegPhoto:: /9j/\n"
     "-\n"
     "delete: description\n"
     "description: old\n"
     "description: older\n"
     "-\n"
     "\n",
     "",
     0},
    {"directory values: printable ASCII as text, anything else in base64",
     {
         {"dn", dnA, "description", "plain one", VAL_DIRECTORY, CHANGE_MODIFY, MOD_DELETE},
         {"dn", dnA, "description", " lead", VAL_DIRECTORY, CHANGE_MODIFY, MOD_DELETE},
         {"dn", dnA, "description", "x ", VAL_DIRECTORY, CHANGE_MODIFY, MOD_DELETE},
         {"dn", dnA, "description", "J\xc3\xbcrgen", VAL_DIRECTORY, CHANGE_MODIFY, MOD_DELETE},
         {"dn", dnA, "description", "tab\tx", VAL_DIRECTORY, CHANGE_MODIFY, MOD_DELETE},
         {"dn", dnA, "objectGUID", "\x01\x02", VAL_DIRECTORY, CHANGE_MODIFY, MOD_DELETE},
     },
     "dn: uid=a,dc=x\n"
     "changetype: modify\n"
     "delete: description\n"
     "description: plain one\n"
     "description:: IGxlYWQ=\n"
     "description:: eCA=\n"
     "description:: SsO8cmdlbg==\n"
     "description:: dGFiCXg=\n"
     "-\n"
     "delete: objectGUID\n"
     "objectGUID:: AQI=\n"
     "-\n"
     "\n",
     "",
     0},
    {"delete without EQUALITY names no value; an empty deleted value is skipped",
     {
         {"dn", dnA, "audio", "\x01\x02", VAL_DIRECTORY, CHANGE_MODIFY, MOD_DELETE},
         {"dn", dnA, "audio", "more", VAL_DIRECTORY, CHANGE_MODIFY, MOD_DELETE},
         {"dn", dnA, "description", "", VAL_DIRECTORY, CHANGE_MODIFY, MOD_DELETE},
         {"dn", dnA, "description", "x", VAL_DIRECTORY, CHANGE_MODIFY, MOD_DELETE},
     },
     "dn: uid=a,dc=x\n"
     "changetype: modify\n"
     "delete: audio\n"
     "-\n"
     "delete: description\n"
     "description: x\n"
     "-\n"
     "\n",
     "",
     0},
    {"delete and add entries in list order; DN kept as dnattr; unknown kinds write nothing",
     {
         {"dn", "uid=b,dc=x", nullptr, "", VAL_TEXT, CHANGE_DELETE, MOD_DELETE},
         {"dn", "uid=b,dc=x", "objectClass", "top", VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", "uid=b,dc=x", "cn", "B", VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", "uid=b,dc=x", "objectClass", "person", VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", "uid=b,dc=x", "jpegPhoto", "\xff\xd8\xff", VAL_BINARY, CHANGE_ADD, MOD_ADD},
         {"dn", "uid=c,dc=x", nullptr, "", VAL_TEXT, CHANGE_DELETE, MOD_DELETE},
         {"DN", "uid=d,dc=x", "cn", "D", VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", "uid=e,dc=x", "cn", "E", VAL_TEXT, 7, MOD_ADD},
         {"dn", "uid=f,dc=x", "cn", "F", VAL_TEXT, CHANGE_MODIFY, 5},
     },
     "dn: uid=b,dc=x\n"
     "changetype: delete\n"
     "\n"
     "dn: uid=c,dc=x\n"
     "changetype: delete\n"
     "\n"
     "dn: uid=f,dc=x\n"
     "changetype: modify\n"
     "\n",
     "dn: uid=b,dc=x\n"
     "objectClass: top\n"
     "objectClass: person\n"
     "cn: B\n"
     "jpegPhoto:: /9j/\n"
     "\n"
     "DN: uid=d,dc=x\n"
     "cn: D\n"
     "\n",
     0},
    {"text folded in chunks of 64 bytes",
     {
         {"dn", dnA, "description", digits(64), VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", dnA, "cn", digits(65), VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", dnA, "sn", digits(130), VAL_TEXT, CHANGE_ADD, MOD_ADD},
     },
     "",
     "dn: uid=a,dc=x\n"
     "description: " +
         digits(64) +
         "\n"
         "cn: " +
         digits(64) +
         "\n"
         " 4\n"
         "sn: " +
         digits(64) +
         "\n"
         " " +
         digits(68).substr(4) +
         "\n"
         " 89\n"
         "\n",
     0},
    {"base64 folded in chunks of 64 characters",
     {
         {"dn", dnA, "jpegPhoto", bytes(48), VAL_BINARY, CHANGE_MODIFY, MOD_REPLACE},
         {"dn", dnA, "audio", bytes(49), VAL_BINARY, CHANGE_MODIFY, MOD_ADD},
     },
     "dn: uid=a,dc=x\n"
     "changetype: modify\n"
     "replace: jpegPhoto\n"
     "jpegPhoto:: AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\n"
     "-\n"
     "add: audio\n"
     "audio:: AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\n"
     " MA==\n"
     "-\n"
     "\n",
     "",
     0},
    {"empty values warn and are still written",
     {
         {"dn", dnA, "description", "", VAL_TEXT, CHANGE_MODIFY, MOD_REPLACE},
         {"dn", dnA, "seeAlso", "", VAL_TEXT, CHANGE_MODIFY, MOD_ADD},
         {"dn", "uid=n,dc=x", "cn", "", VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", "uid=n,dc=x", "jpegPhoto", "", VAL_BINARY, CHANGE_ADD, MOD_ADD},
         {"dn", "uid=n,dc=x", "sn", "N", VAL_TEXT, CHANGE_ADD, MOD_ADD},
     },
     "dn: uid=a,dc=x\n"
     "changetype: modify\n"
     "replace: description\n"
     "description: \n"
     "-\n"
     "add: seeAlso\n"
     "seeAlso: \n"
     "-\n"
     "\n",
     "dn: uid=n,dc=x\n"
     "cn: \n"
     "jpegPhoto:: \n"
     "sn: N\n"
     "\n",
     4},
    {"text values an LDIF reader would not read back go in base64",
     {
         {"dn", dnA, "description", " lead", VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", dnA, "description", "trail ", VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", dnA, "description", ":colon", VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", dnA, "description", "<angle", VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", dnA, "description", "nul\0x"s, VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", dnA, "description", "cr\rx", VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", dnA, "description", "lf\nx", VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", dnA, "description", " " + std::string(59, 'a'), VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", dnA, "cn", "in: side <x> a b", VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", dnA, "cn", "J\xc3\xbcrgen", VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", dnA, "cn", "\x80\xff\xfe", VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", "uid=m,dc=x", "sn", "trail ", VAL_TEXT, CHANGE_MODIFY, MOD_REPLACE},
     },
     "dn: uid=m,dc=x\n"
     "changetype: modify\n"
     "replace: sn\n"
     "sn:: dHJhaWwg\n"
     "-\n"
     "\n",
     "dn: uid=a,dc=x\n"
     "description:: IGxlYWQ=\n"
     "description:: dHJhaWwg\n"
     "description:: OmNvbG9u\n"
     "description:: PGFuZ2xl\n"
     "description:: bnVsAHg=\n"
     "description:: Y3INeA==\n"
     "description:: bGYKeA==\n"
     "description:: IGFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh\n"
     " YWFhYWFhYWFhYWFh\n"
     "cn: in: side <x> a b\n"
     "cn: J\xc3\xbcrgen\n"
     "cn: \x80\xff\xfe\n"
     "\n",
     0},
    {"a DN that is not safe as a plain string goes in base64",
     {
         {"dn", "cn=line\nbreak,dc=x", nullptr, "", VAL_TEXT, CHANGE_DELETE, MOD_DELETE},
         {"dn", " cn=lead,dc=x", "cn", "lead", VAL_TEXT, CHANGE_MODIFY, MOD_REPLACE},
         {"DN", "cn=t,dc=trail ", "cn", "T", VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", ":cn=x", "cn", "x", VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", "<cn=x", "cn", "x", VAL_TEXT, CHANGE_ADD, MOD_ADD},
         {"dn", "cn=J\xc3\xbcrgen,dc=x", "cn", "J", VAL_TEXT, CHANGE_ADD, MOD_ADD},
     },
     "dn:: Y249bGluZQpicmVhayxkYz14\n"
     "changetype: delete\n"
     "\n"
     "dn:: IGNuPWxlYWQsZGM9eA==\n"
     "changetype: modify\n"
     "replace: cn\n"
     "cn: lead\n"
     "-\n"
     "\n",
     "DN:: Y249dCxkYz10cmFpbCA=\n"
     "cn: T\n"
     "\n"
     "dn:: OmNuPXg=\n"
     "cn: x\n"
     "\n"
     "dn:: PGNuPXg=\n"
     "cn: x\n"
     "\n"
     "dn: cn=J\xc3\xbcrgen,dc=x\n"
     "cn: J\n"
     "\n",
     0},
};

// The rows share the configuration loaded by SetUp, so files and log are reset by hand for each
// row.
TEST_F(OfflineWriter, FilesHoldExactlyTheChangeRecords)
{
    for (const filecase& c : filecases) {
        SCOPED_TRACE(c.name);
        // Both files exist with old content: every run empties them first.
        testutil::writefile(modfile, "old modifications\n");
        testutil::writefile(addfile, "old additions\n");
        // Without this, the warnings of an earlier row would be counted again in the next one.
        testutil::writefile(logfile, "");
        changelist changes = build(c.changes);
        write(changes);
        EXPECT_EQ(testutil::readfile(modfile), c.mod);
        EXPECT_EQ(testutil::readfile(addfile), c.add);
        const std::string text = log();
        // The first check counts the expected warning, the second the messages of whatever kind.
        // With both equal to c.warnings, nothing else was logged.
        EXPECT_EQ(count(text, warning), c.warnings) << text;
        EXPECT_EQ(messages(text).size(), c.warnings) << text;
    }
}

// A rename is a modrdn record in the modification file, in list order: the
// new superior only where the parent changes, a value that is not a safe
// string in base64.
TEST_F(OfflineWriter, RenamesAreModrdnRecords)
{
    changelist changes;
    // Fills in the rename through the reference ldifdeltaadd returns, before the next change is
    // added to the list.
    auto rename = [&](const std::string& dn, const std::string& rdn, const std::string& parent,
                      bool deleteold) {
        deltaentry& e = ldifdeltaadd(changes, {"dn", dn, CHANGE_RENAME});
        e.newrdn = rdn;
        // An empty parent means the entry stays where it is, and the record gets no newsuperior
        // line, as for Dora Lind below.
        e.newsuperior = parent;
        e.deleteoldrdn = deleteold;
    };
    rename("cn=Dora Lind,ou=a,dc=x", "cn=Dora Berg", "", true);
    // Uses the DN the entry has after the rename. The record must therefore follow the modrdn
    // record in the file; applied the other way round, the entry would not be found.
    ldifdeltaadd(changes, {"dn", "cn=Dora Berg,ou=a,dc=x", CHANGE_MODIFY},
                 {"sn", "Berg", VAL_TEXT, MOD_REPLACE});
    // Moves the entry with its RDN unchanged. The false flag has to appear as "deleteoldrdn: 0",
    // not as a missing line.
    rename("cn=Emil,ou=a,dc=x", "cn=Emil", "ou=b,dc=x", false);
    // The leading space forces the new RDN into base64, while the non-ASCII letters of the parent
    // stay raw, the same rule as for text values and DNs.
    rename("cn=x,dc=x", " cn=lead", "ou=J\xc3\xbcrgen,dc=x", true);
    write(changes);
    EXPECT_EQ(testutil::readfile(modfile),
              "dn: cn=Dora Lind,ou=a,dc=x\n"
              "changetype: modrdn\n"
              "newrdn: cn=Dora Berg\n"
              "deleteoldrdn: 1\n"
              "\n"
              "dn: cn=Dora Berg,ou=a,dc=x\n"
              "changetype: modify\n"
              "replace: sn\n"
              "sn: Berg\n"
              "-\n"
              "\n"
              "dn: cn=Emil,ou=a,dc=x\n"
              "changetype: modrdn\n"
              "newrdn: cn=Emil\n"
              "deleteoldrdn: 0\n"
              "newsuperior: ou=b,dc=x\n"
              "\n"
              "dn: cn=x,dc=x\n"
              "changetype: modrdn\n"
              "newrdn:: IGNuPWxlYWQ=\n"
              "deleteoldrdn: 1\n"
              "newsuperior: ou=J\xc3\xbcrgen,dc=x\n"
              "\n");
    // Renames belong in the modification file alone; the add file is still made, but empty.
    EXPECT_EQ(testutil::readfile(addfile), "");
}

// Differs from the first row of filecases in that no old files are put there beforehand, so the
// run itself has to create both.
TEST_F(OfflineWriter, EmptyChangeListCreatesBothFiles)
{
    write(changelist{});
    EXPECT_EQ(testutil::readfile(modfile), "");
    EXPECT_EQ(testutil::readfile(addfile), "");
}

// A run that cannot write its files ends with status 1 and says why, in the
// log file (read after the child has ended).
struct failcase {
    const char* name;
    std::string mod;  // "" : the fixture's file
    std::string add;
    // With 10 bytes the output can sit in the stream's buffer, and the error may first show when
    // it is flushed. 300000 bytes are meant to overflow the buffer, so that writing can fail
    // earlier.
    std::size_t valuesize;
    // Has to match the whole message, since it is used with regex_match.
    std::string pattern;  // regex on the first log message
    const char* second;   // expected second message, or null
    bool modkept;         // modfile was written before the failure, and not replaced
};

TEST_F(OfflineWriter, FailingFilesEndTheRun)
{
    // Linux reports "no space" for writes to /dev/full. Which call notices it depends on
    // buffering, so the pattern accepts any of the three.
    const std::string io =
        "(fwrite|fflush|fclose)\\(\\) of /dev/full failed: file: ldapwrite, "
        "line: [0-9]+";
    const failcase cases[] = {
        {"modfile on a full device", "/dev/full", "", 10, io, "strerror(): No space left on device",
         false},
        {"addfile on a full device", "", "/dev/full", 10, io, "strerror(): No space left on device",
         false},
        {"modfile on a full device, more than a buffer", "/dev/full", "", 300000, io,
         "strerror(): No space left on device", false},
        {"modfile in a missing folder", dir.file("none/mod"), "", 10,
         "fopen\\(\\) of " + dir.file("none/mod") + " failed: file: ldapwrite, line: [0-9]+",
         "strerror(): No such file or directory", false},
        {"addfile in a missing folder", "", dir.file("none/add"), 10,
         "fopen\\(\\) of " + dir.file("none/add") + " failed: file: ldapwrite, line: [0-9]+",
         "strerror(): No such file or directory", true},
    };
    for (const failcase& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.mod.empty() ? modfile : c.mod, c.add.empty() ? addfile : c.add);
        // Written for every row, though a row with its own modfile does not touch it. Where
        // modkept is set, this is the content that must survive.
        testutil::writefile(modfile, "old\n");
        testutil::writefile(logfile, "");
        const std::string value(c.valuesize, 'v');
        changelist changes;
        // One modification and one addition, so both files get content and a failure of either one
        // can show.
        ldifdeltaadd(changes, {"dn", dnA, CHANGE_MODIFY},
                     {"description", value, VAL_TEXT, MOD_REPLACE});
        ldifdeltaadd(changes, {"dn", "uid=z,dc=x", CHANGE_ADD}, {"cn", value, VAL_TEXT, MOD_ADD});
        // The writer reports the failure by throwing, so the test goes on in the same process and
        // can look at log and files afterwards.
        EXPECT_THROW(write(changes), fatalerror);
        const auto lines = messages(log());
        // ASSERT, because lines[0] and lines[1] are read below. If it fails it ends the test,
        // leaving the remaining rows unrun.
        ASSERT_EQ(lines.size(), c.second ? 2u : 1u) << log();
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.pattern))) << lines[0];
        if (c.second) {
            EXPECT_EQ(lines[1], c.second);
        }
        if (c.modkept) {
            // The file written before the failure never replaces the old one.
            EXPECT_EQ(testutil::readfile(modfile), "old\n");
        }
    }
}

// Calls ldifwriteval directly, without a change list, with a value kind it has no output form for.
TEST_F(OfflineWriter, UnknownValueKindEndsTheRun)
{
    // A stream without a name in the test folder; the system removes the file when it is closed.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // An EXPECT, so that fclose below is reached even when the check fails.
    EXPECT_THROW(ldifwriteval(out, "x", 1, VAL_EMPTY), fatalerror);
    std::fclose(out);
    const auto lines = messages(log());
    ASSERT_EQ(lines.size(), 1u) << log();
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex("error unknown attribute type detected: file: ldapwrite, line: [0-9]+")))
        << lines[0];
}

}  // namespace

namespace {

// The names in a folder but the log file, sorted.
std::vector<std::string> folder(const std::string& path)
{
    // Used to show that a run leaves nothing but its two results. The log is left out because it
    // lives in the same folder and may or may not exist.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path))
        if (e.path().filename() != "log") names.push_back(e.path().filename().string());
    // A directory iterator gives names in no fixed order; sorted, they can be compared with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
}

// Follows symbolic links, as stat does, and returns the permission bits without the file type.
mode_t filemode(const std::string& path)
{
    // Zeroed first: if stat fails, EXPECT_EQ records it and goes on, and the result is 0, which
    // does not pass for 0600. ASSERT_EQ is not possible in a function that returns a value.
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace

TEST_F(OfflineWriter, FilesAreNewPrivateFilesPutInPlaceWhole)
{
    // The zeros are never used, since the null attr drops valtype and modop. The list is const and
    // serves both passes, so equal results come from equal input.
    const changelist changes =
        build({{"dn", dnA, nullptr, "", 0, CHANGE_DELETE, 0},
               {"dn", "uid=z,dc=x", "cn", "z", VAL_TEXT, CHANGE_ADD, MOD_ADD}});
    // First nothing there, then old files of mode 0644: the result is the
    // same, mode 0600, and no other file is left in the folder.
    for (bool old : {false, true}) {
        SCOPED_TRACE(old ? "replacing old files" : "new files");
        if (old) {
            testutil::writefile(modfile, "old mod\n");
            testutil::writefile(addfile, "old add\n");
            // An explicit chmod makes the mode independent of the umask and of the 0600 files the
            // first pass left. Were the old files written in place, they would keep 0644, so
            // finding 0600 later tells that the mode was not taken over.
            chmod(modfile.c_str(), 0644);
            chmod(addfile.c_str(), 0644);
        }
        write(changes);
        EXPECT_EQ(testutil::readfile(modfile), "dn: " + dnA + "\nchangetype: delete\n\n");
        EXPECT_EQ(testutil::readfile(addfile), "dn: uid=z,dc=x\ncn: z\n\n");
        EXPECT_EQ(filemode(modfile), 0600u);
        EXPECT_EQ(filemode(addfile), 0600u);
        // A temporary file left behind under whatever name would appear in this list.
        EXPECT_EQ(folder(dir.path), (std::vector<std::string>{"add.ldif", "mod.ldif"}));
    }
}

// Covers links to a file, to nothing and to a device, and one file given under two spellings. For
// the refused rows, neither output may appear, even if just one of the two paths is at fault.
TEST_F(OfflineWriter, LinksAndOneFileNamedTwiceAreRefused)
{
    const std::string victim = dir.write("victim", "precious\n");
    const std::string tolink = dir.file("tovictim");
    const std::string dangling = dir.file("dangling");
    const std::string tonull = dir.file("tonull");
    ASSERT_EQ(symlink(victim.c_str(), tolink.c_str()), 0);
    // Opening this link for writing would create its target, which is why "nothing" is checked for
    // afterwards.
    ASSERT_EQ(symlink(dir.file("nothing").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", tonull.c_str()), 0);
    const changelist changes =
        build({{"dn", dnA, nullptr, "", 0, CHANGE_DELETE, 0},
               {"dn", "uid=z,dc=x", "cn", "z", VAL_TEXT, CHANGE_ADD, MOD_ADD}});
    const struct {
        std::string mod, add, message;  // message "": written
    } cases[] = {
        {tolink, addfile,
         "error: " + tolink + " is a symbolic link, not written: file: ldapwrite, line: <N>"},
        {modfile, dangling,
         "error: " + dangling + " is a symbolic link, not written: file: ldapwrite, line: <N>"},
        {modfile, modfile,
         "config error: modfile and addfile name the same file [" + modfile + "]"},
        {modfile, dir.path + "/./mod.ldif",
         "config error: modfile and addfile name the same file [" + modfile + "]"},
        // Devices are written in place, through a link too, and may take both.
        {tonull, "/dev/null", ""},
        {"/dev/null", "/dev/null", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mod + " " + c.add);
        // Loading the paths is outside the EXPECT_THROW, and the log is removed after loading, so
        // the refusal and its message must both come from write().
        configure(c.mod, c.add);
        // Starts the row without a modfile, so that finding one later would mean this run had
        // written it.
        std::remove(modfile.c_str());
        if (c.message.empty()) {
            EXPECT_NO_THROW(write(changes));
            EXPECT_EQ(log(), "");
        } else {
            EXPECT_THROW(write(changes), fatalerror);
            testutil::expectmessages(messages(log()), {c.message});
        }
        // Shows that the link was not followed: its target still has the old content.
        EXPECT_EQ(testutil::readfile(victim), "precious\n");
        EXPECT_FALSE(std::filesystem::exists(dir.file("nothing")));
        // Holds for the refused rows, where a valid modfile next to a refused addfile must not be
        // written either, and for the device rows, which do not name it.
        EXPECT_FALSE(std::filesystem::exists(modfile));
        // Putting a finished file in place by renaming would turn the device into a regular file;
        // a process with enough rights could really do that.
        EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    }
}

TEST_F(OfflineWriter, FullDiskLeavesThePreviousFilesAndNoOther)
{
    // A file size limit stands in for a full disk: writes past it fail.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. Ignored, the write past the limit fails with an error
    // instead, which the writer can report.
    auto oldhandler = std::signal(SIGXFSZ, SIG_IGN);
    const std::string value(300000, 'v');
    changelist changes;
    // Ten values of 300000 bytes make about 3 MB per file against a limit of 1048576 bytes. Three
    // values fit with 900000 bytes, the fourth goes past, so the failure comes after part of the
    // output is written.
    for (int i = 0; i < 10; ++i) {
        ldifdeltaadd(changes, {"dn", "uid=m" + std::to_string(i) + ",dc=x", CHANGE_MODIFY},
                     {"description", value, VAL_TEXT, MOD_REPLACE});
        ldifdeltaadd(changes, {"dn", "uid=a" + std::to_string(i) + ",dc=x", CHANGE_ADD},
                     {"cn", value, VAL_TEXT, MOD_ADD});
    }
    testutil::writefile(modfile, "old mod\n");
    testutil::writefile(addfile, "old add\n");
    struct rlimit small = saved;
    // Lowers the soft limit alone. An unprivileged process may raise that again up to the hard
    // limit, but could not restore a lowered hard limit.
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // An EXPECT, so that limit and signal handler are put back even if nothing is thrown; both
    // apply to the whole process and would affect later tests.
    EXPECT_THROW(write(changes), fatalerror);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldhandler);
    const auto lines = messages(log());
    ASSERT_EQ(lines.size(), 2u) << log();
    // The message names modfile, so the run fails there although the additions are just as large.
    // Which call hits the limit depends on buffering.
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex("(fwrite|fflush|fsync|fclose)\\(\\) of " + modfile +
                                              " failed: file: ldapwrite, "
                                              "line: [0-9]+")))
        << lines[0];
    EXPECT_EQ(lines[1], "strerror(): File too large");
    // Both old files must be whole: the one whose new content failed and the one that was still to
    // be replaced.
    EXPECT_EQ(testutil::readfile(modfile), "old mod\n");
    EXPECT_EQ(testutil::readfile(addfile), "old add\n");
    // The partly written output must be gone as well, not just kept away from the final names.
    EXPECT_EQ(folder(dir.path), (std::vector<std::string>{"add.ldif", "mod.ldif"}));
}
