// The LDIF line parser: plain, base64, file URL and empty forms, name
// trimming and the lines that cannot be parsed.
#include "ldapparse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ldapconf.h"
#include "ldapentry.h"
#include "ldaplog.h"
#include "testutil.h"

namespace {

using testutil::expectmessages;

// Each test gets its own folder with the log in it. Tests run the parser on single lines and then
// compare both the results and the exact messages.
class Parse : public ::testing::Test {
protected:
    testutil::tempdir dir;

    testutil::logreset logreset;

    // The line parser needs no configuration: only a log.
    void SetUp() override { testutil::logto(dir, 2); }
    std::vector<std::string> log() const { return testutil::logmessages(dir.file("log")); }
    // Called at the top of a loop, so that each case sees just its own messages. The file is
    // removed, not emptied; the next message has to create it again under the same path.
    void clearlog() const { std::remove(dir.file("log").c_str()); }
};

// One line and what the parser must make of it. valtype tells how the value was given: as text, as
// binary or not at all.
struct linecase {
    std::string line;
    std::string name;
    std::string value;
    std::uint32_t valtype;
};

TEST_F(Parse, PlainLines)
{
    // Blanks before the value are dropped, those after it are kept: "cn: Babs  " gives "Babs  ".
    // The name loses blanks on both sides but keeps those inside. A second colon or a "<" is a
    // marker only directly after the first colon, so "cn: :x" is the text ":x". Carriage returns
    // and bytes outside ASCII pass unchanged.
    const linecase cases[] = {
        {"cn: Babs Jensen", "cn", "Babs Jensen", VAL_TEXT},
        {"cn:Babs", "cn", "Babs", VAL_TEXT},
        {"cn:x", "cn", "x", VAL_TEXT},
        {"cn:xy", "cn", "xy", VAL_TEXT},
        {"cn:  Babs", "cn", "Babs", VAL_TEXT},
        {"cn: \t Babs", "cn", "Babs", VAL_TEXT},
        {"cn: Babs  ", "cn", "Babs  ", VAL_TEXT},
        {"cn: a  b", "cn", "a  b", VAL_TEXT},
        {"  cn\t : v", "cn", "v", VAL_TEXT},
        {"my attr: v", "my attr", "v", VAL_TEXT},
        {"labeledURI: http://x/ a:b", "labeledURI", "http://x/ a:b", VAL_TEXT},
        {"cn: :x", "cn", ":x", VAL_TEXT},
        {"cn: <x", "cn", "<x", VAL_TEXT},
        {"cn: #x", "cn", "#x", VAL_TEXT},
        {"cn: \xe9t\xe9", "cn", "\xe9t\xe9", VAL_TEXT},
        {"cn: a\rb\r", "cn", "a\rb\r", VAL_TEXT},
    };
    for (const auto& c : cases) {
        // Filled with leftovers on purpose: the parser has to replace what a previous line left in
        // these variables, not add to it.
        std::string name = "stale", value = "stale";
        std::uint32_t valtype = 99;
        ASSERT_EQ(ldifparse(c.line, name, value, valtype), 0) << c.line;
        EXPECT_EQ(name, c.name) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
        EXPECT_EQ(valtype, c.valtype) << c.line;
    }
    EXPECT_TRUE(log().empty());
}

TEST_F(Parse, EmptyForms)
{
    // Blanks alone count as no value. Only the return code and the type are checked here; a caller
    // has to go by VAL_EMPTY.
    for (const char* line : {"cn:", "cn: ", "cn:   ", "cn:\t", "cn: \t ", "dn:"}) {
        std::string name = "stale", value = "stale";
        std::uint32_t valtype = 99;
        ASSERT_EQ(ldifparse(line, name, value, valtype), 0) << line;
        EXPECT_EQ(valtype, VAL_EMPTY) << line;
    }
    EXPECT_TRUE(log().empty());
}

TEST_F(Parse, Base64Lines)
{
    // Blanks inside and after the encoded text are skipped, so "Zm9v YmFy " decodes as one value.
    // The string with a zero byte needs its length of 4, or it would end at that byte. An empty
    // base64 value is VAL_BINARY with no bytes, unlike the bare "cn:", which is VAL_EMPTY.
    const linecase cases[] = {
        {"cn:: Zm9v", "cn", "foo", VAL_BINARY},
        {"cn::Zm9v", "cn", "foo", VAL_BINARY},
        {"cn::  \tZm9v", "cn", "foo", VAL_BINARY},
        {"cn:: Zm9v YmFy ", "cn", "foobar", VAL_BINARY},
        {"cn:: AAEC/w==", "cn", std::string("\0\1\2\xff", 4), VAL_BINARY},
        {"cn::", "cn", "", VAL_BINARY},
        {"cn:: ", "cn", "", VAL_BINARY},
        {" userPassword :: e1NTSEF9", "userPassword", "{SSHA}", VAL_BINARY},
    };
    for (const auto& c : cases) {
        clearlog();
        std::string name, value;
        std::uint32_t valtype = 99;
        ASSERT_EQ(ldifparse(c.line, name, value, valtype), 0) << c.line;
        EXPECT_EQ(name, c.name) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
        EXPECT_EQ(valtype, c.valtype) << c.line;
        // Exactly one message, with the name already trimmed, as the last row shows with its
        // blanks around userPassword.
        expectmessages(log(), {"read: base64 attribute detected attribute: " + c.name});
    }
}

TEST_F(Parse, UrlLinesReadRealFiles)
{
    // 7 has no factor in common with 256, so any 256 bytes in a row contain every byte value once,
    // zero and newline included. A reader that stops at either would lose part of the file.
    std::string big;
    for (int i = 0; i < 3000; ++i) big += static_cast<char>(i * 7);
    // The sizes are 0, 4, 1024, 1025 and 3000 bytes, so files at a block's edge and just past it
    // are covered. The prefixes vary the blanks around the marker and the case of "file", which
    // does not matter.
    const struct {
        std::string file;
        std::string content;
        std::string prefix;  // the line up to the path
    } cases[] = {
        {"empty", "", "photo:< file://"},
        {"small", "abc\n", "photo:<file://"},
        {"exact", std::string(1024, 'x'), "photo:<  \tFILE://"},
        {"onemore", std::string(1025, 'y'), "jpegPhoto :< File://"},
        {"big", big, "photo:< file://"},
    };
    for (const auto& c : cases) {
        clearlog();
        const std::string path = dir.write(c.file, c.content);
        std::string name, value;
        std::uint32_t valtype = 99;
        ASSERT_EQ(ldifparse(c.prefix + path, name, value, valtype), 0) << c.file;
        // A file's content is binary even when it is plain text or empty; there is no VAL_EMPTY
        // here.
        EXPECT_EQ(valtype, VAL_BINARY);
        EXPECT_EQ(value.size(), c.content.size()) << c.file;
        // A plain bool comparison, so that a failure does not print the binary content; the size
        // check above already tells a short read apart.
        EXPECT_TRUE(value == c.content) << c.file;
        expectmessages(log(), {"read: url attribute detected attribute: " + name,
                               "read: file [" + path + "] with " +
                                   std::to_string(c.content.size()) + " bytes read"});
    }
}

TEST_F(Parse, RejectedLines)
{
    // Only a name: nothing is created there, so opening it has to fail.
    const std::string missing = dir.file("missing");
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Lines without a colon or with a blank name fail without a message. The base64 rows lack a
    // padding sign, hold a character outside the alphabet, or use "-" from the URL variant.
    // "file:" without the two slashes is refused for its form, before the file is looked for. By
    // then the kind of value is already logged, so that message comes first.
    const struct {
        std::string line;
        std::vector<std::string> messages;
    } cases[] = {
        {"cn", {}},
        {"-", {}},
        {"", {}},
        {": value", {}},
        {" \t : value", {}},
        {"cn:: Zm9",
         {"read: base64 attribute detected attribute: cn",
          "b64_pton() failed: file: ldapparse, line: <N>"}},
        {"cn:: Zm9v!",
         {"read: base64 attribute detected attribute: cn",
          "b64_pton() failed: file: ldapparse, line: <N>"}},
        {"cn:: Zm-v",
         {"read: base64 attribute detected attribute: cn",
          "b64_pton() failed: file: ldapparse, line: <N>"}},
        {"photo:<",
         {"read: url attribute detected attribute: photo",
          "ldifparseurl() failed (\"file://\") file: ldapparse line: <N>"}},
        {"photo:< ",
         {"read: url attribute detected attribute: photo",
          "ldifparseurl() failed (\"file://\") file: ldapparse line: <N>"}},
        {"photo:< http://host/p.jpg",
         {"read: url attribute detected attribute: photo",
          "ldifparseurl() failed (\"file://\") file: ldapparse "
          "line: <N>"}},
        {"photo:< file:" + missing,
         {"read: url attribute detected attribute: photo",
          "ldifparseurl() failed (\"file://\") file: ldapparse "
          "line: <N>"}},
        {"photo:< file://" + missing,
         {"read: url attribute detected attribute: photo",
          "fopen() of " + missing + " failed: file: ldapparse, line: <N>"}},
        // Only regular files are read: a folder, a FIFO without a writer
        // (which would block for ever) and an endless device fail at once.
        {"photo:< file://" + dir.path,
         {"read: url attribute detected attribute: photo",
          "fopen() of " + dir.path + " failed: file: ldapparse, line: <N>"}},
        {"photo:< file://" + fifo,
         {"read: url attribute detected attribute: photo",
          "fopen() of " + fifo + " failed: file: ldapparse, line: <N>"}},
        {"photo:< file:///dev/zero",
         {"read: url attribute detected attribute: photo",
          "error: file URL of /dev/zero refused: a system file"}},
    };
    for (const auto& c : cases) {
        clearlog();
        std::string name, value;
        std::uint32_t valtype = 0;
        EXPECT_EQ(ldifparse(c.line, name, value, valtype), -1) << c.line;
        expectmessages(log(), c.messages);
    }
}

// What a file URL may read: never korvane's secret files or the system's
// pseudo-files, and with a base only files whose resolved path lies in it.
TEST_F(Parse, FileUrlsReadOnlyWhatThePolicyAllows)
{
    // files is the base. Around it and in it lie the ways to leave it or to reach a secret: a link
    // to a file, a link to a folder, a path with "..", and a password file that lies in the base
    // itself.
    const std::string files = dir.path + "/files";
    ASSERT_EQ(mkdir(files.c_str(), 0700), 0);
    const std::string inside = dir.write("files/photo", "ok");
    const std::string outside = dir.write("elsewhere", "secret");
    const std::string config = dir.write("korvane.conf", "rootpw: secret\n");
    const std::string pwfile = dir.write("files/rootpw", "secret\n");
    // Links inside the base to what lies outside, and to a secret file.
    const std::string tooutside = files + "/link";
    ASSERT_EQ(symlink(outside.c_str(), tooutside.c_str()), 0);
    const std::string toconfig = files + "/conf";
    ASSERT_EQ(symlink(config.c_str(), toconfig.c_str()), 0);
    const std::string toinside = files + "/samefolder";
    ASSERT_EQ(symlink(inside.c_str(), toinside.c_str()), 0);
    const std::string folderlink = files + "/up";
    // Leads from the base up to its parent, so the path built from it below begins inside the base
    // and has its link in the middle, not at the end.
    ASSERT_EQ(symlink(dir.path.c_str(), folderlink.c_str()), 0);
    const std::string viafolderlink = folderlink + "/elsewhere";
    const std::string dotdot = files + "/../elsewhere";
    const std::string tosystem = files + "/env";
    ASSERT_EQ(symlink("/proc/self/environ", tosystem.c_str()), 0);

    // The first member is the base, where an empty one means no restriction by folder; the second
    // lists further secret files. The configuration file is passed separately and is secret as
    // well.
    const fileurlconf withbase{files, {pwfile}};
    const fileurlconf nobase{"", {pwfile}};
    const fileurlpolicy based = ldiffileurlpolicy(withbase, config);
    const fileurlpolicy anywhere = ldiffileurlpolicy(nobase, config);
    // A base that cannot be found must not turn into no base: every path counts as outside it.
    const fileurlpolicy missingbase = ldiffileurlpolicy({dir.path + "/none", {}}, config);
    const struct {
        const char* name;
        const fileurlpolicy* policy;
        std::string path;
        std::string refusal;  // "" when the file is read
    } cases[] = {
        {"inside the base", &based, inside, ""},
        {"inside, with . and //", &based, files + "/.//photo", ""},
        {"outside the base", &based, outside, "outside fileurlbase"},
        {"link out of the base", &based, tooutside, "a symbolic link under fileurlbase"},
        {"link inside the base", &based, toinside, "a symbolic link under fileurlbase"},
        {"a folder of the base that is a link", &based, viafolderlink,
         "a symbolic link under fileurlbase"},
        {".. out of the base", &based, dotdot, "outside fileurlbase"},
        {"base that does not exist", &missingbase, inside, "outside fileurlbase"},
        {"no base", &anywhere, outside, ""},
        {"the configuration", &anywhere, config, "a secret file of korvane"},
        {"the configuration by a link", &anywhere, toconfig, "a secret file of korvane"},
        {"the password file", &based, pwfile, "a secret file of korvane"},
        {"the environment", &anywhere, "/proc/self/environ", "a system file"},
        {"a system file by a link", &anywhere, tosystem, "a system file"},
        {"no policy: still no /proc", nullptr, "/proc/self/environ", "a system file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearlog();
        std::string name, value;
        std::uint32_t valtype = 0;
        const int rc =
            ldifparse("photo:< file://" + c.path, name, value, valtype, nullptr, c.policy);
        // An allowed file has to arrive with its content unchanged; the rows with a reason go on
        // to the checks below.
        if (c.refusal.empty()) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(value, testutil::readfile(c.path));
            continue;
        }
        EXPECT_EQ(rc, -1);
        // A refusal must leave nothing of the file in value, whatever the return code says.
        EXPECT_EQ(value, "");
        expectmessages(log(), {"read: url attribute detected attribute: photo",
                               "error: file URL of " + c.path + " refused: " + c.refusal});
    }
}

// A folder under the base swapped with a link to a folder outside it, over
// and over, while file URLs read a file in it: every read gives the file in
// the base or is refused, never the file outside (the name is looked up
// once, from the base's own descriptor).
TEST_F(Parse, FileUrlsNeverFollowAFolderSwappedForALink)
{
    // sub is a real folder with the right file, swap a link to the outside folder with a file of
    // the same name. Once the two names are exchanged, base/sub/photo leads outside.
    const std::string base = dir.path + "/base";
    const std::string outside = dir.path + "/outside";
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base + "/sub").c_str(), 0700), 0);
    dir.write("base/sub/photo", "inside");
    dir.write("outside/photo", "outside the base");
    ASSERT_EQ(symlink(outside.c_str(), (base + "/swap").c_str()), 0);

    std::atomic<bool> stop = false;
    std::atomic<long> swaps = 0;
    // Uses base, stop and swaps by reference, so it has to be joined before they go. No ASSERT may
    // return from the test while it runs, since destroying a thread that was not joined ends the
    // program.
    std::thread swapper([&] {
        while (!stop) {
            // The exchange is a single step, so at any moment base/sub exists, as the folder or as
            // the link. A read can therefore not fail because the name is missing, and a refusal
            // has only one reason.
            if (renameat2(AT_FDCWD, (base + "/sub").c_str(), AT_FDCWD, (base + "/swap").c_str(),
                          RENAME_EXCHANGE) == 0)
                ++swaps;
        }
    });
    int inside = 0, refused = 0, other = 0;
    // 50 runs, each with a policy of its own and 100 records reading the file.
    for (int run = 0; run < 50; ++run) {
        // Made while the swaps go on, so setting up a policy is exposed to them as well as using
        // one.
        const fileurlpolicy policy = ldiffileurlpolicy({base, {}}, dir.file("none.conf"));
        for (int record = 0; record < 100; ++record) {
            std::string name, value;
            std::uint32_t valtype = 0;
            const int rc = ldifparse("photo:< file://" + base + "/sub/photo", name, value, valtype,
                                     nullptr, &policy);
            // Only two outcomes are right: the file in the base, or -1 with nothing in value. All
            // else counts as other, also a failure that left content behind.
            if (rc == 0 && value == "inside")
                ++inside;
            else if (rc == -1 && value.empty())
                ++refused;
            else
                ++other;
        }
    }
    stop = true;
    // Has to come before the checks, so that the count of swaps is final and nothing moves under
    // the folder any more.
    swapper.join();
    EXPECT_EQ(other, 0) << "a value from outside the base was read";
    // 50 runs of 100 records. How they divide between read and refused depends on timing and is
    // left open.
    EXPECT_EQ(inside + refused, 5000);
    // Without a single swap the test would pass and prove nothing, for instance where the file
    // system cannot exchange names.
    EXPECT_GT(swaps.load(), 0);
    // Every refusal says why.
    for (const std::string& m : log()) {
        // The log also has the "read:" lines of every record; only the refusals are compared.
        if (m.rfind("error: ", 0) != 0) continue;
        EXPECT_EQ(m, "error: file URL of " + base +
                         "/sub/photo refused: a symbolic link under fileurlbase");
    }
}

}  // namespace
