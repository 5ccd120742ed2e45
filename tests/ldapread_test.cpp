// The LDIF reader in-process: unfolding, comments, line ends, the entry state
// machine, its warnings and its counters. The paths that end the run are
// tested through the binary in ldapread_ldaptest.cpp.
#include "ldapread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ldapconf.h"
#include "ldapentry.h"
#include "ldaplog.h"
#include "testutil.h"

namespace {

const std::string base = "dc=example,dc=com";

// The five summary lines.
std::vector<std::string> counts(int lines, int entries, int attrs, int empty, int errors)
{
    const std::pair<const char*, int> rows[] = {
        {"lines      processed", lines},  {"entries    processed", entries},
        {"attributes processed", attrs},  {"empty attr processed", empty},
        {"errors     proceesed", errors},
    };
    std::vector<std::string> out;
    for (const auto& [what, n] : rows) {
        std::string number = std::to_string(n);
        out.push_back("read:   " + std::string(10 - number.size(), ' ') + number + " " + what);
    }
    return out;
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The entry list as text: one line per entry and one per value.
std::string render(const entrylist& list)
{
    std::string s;
    for (const auto& e : list) {
        s += e.dnattr + ": " + e.dn + "\n";
        for (const auto& a : e.attrs)
            for (const auto& v : a.values)
                s += " " + a.name + ";" + std::to_string(a.valtype) + ": " + std::string(v) + "\n";
    }
    return s;
}

class Read : public ::testing::Test {
protected:
    testutil::tempdir dir;
    entrylist entries;

    testutil::logreset logreset;
    std::optional<testutil::loadedconfig> loaded;

    void SetUp() override { loaded.emplace(testutil::loadconfig(dir, 1, {}, {{"basedn", base}})); }

    // Reads the content as text (no file) into a fresh list; returns the
    // messages.
    std::vector<std::string> read(const std::string& content, unsigned level = 1)
    {
        ldifentryfree(entries);
        testutil::logto(dir, level);
        ldifreadtext(entries, content, loaded->global().charsets, loaded->rules);
        return testutil::logmessages(dir.file("log"));
    }
};

TEST_F(Read, EmptyInputs)
{
    EXPECT_EQ(read(""), (std::vector<std::string>{
                            "read:            0 lines      processed",
                            "read:            0 entries    processed",
                            "read:            0 attributes processed",
                            "read:            0 empty attr processed",
                            "read:            0 errors     proceesed",
                        }));
    EXPECT_TRUE(entries.empty());
    // Comments and empty lines are counted as lines and nothing else.
    EXPECT_EQ(read("# a comment\n\n\r\n#\n"), counts(4, 0, 0, 0, 0));
    EXPECT_TRUE(entries.empty());
}

TEST_F(Read, CrlfAndLfGiveTheSameEntries)
{
    const std::string lf =
        "# people\n"
        "version: 1\n"
        "dn: cn=Babs,dc=example,dc=com\n"
        "objectClass: person\n"
        "description: one\n"
        "  two\n"
        "cn:: QmFicw==\n"
        "\n"
        "dn: cn=Zed,dc=example,dc=com\n"
        "cn: Zed\n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::string want =
        "dn: cn=Babs,dc=example,dc=com\n"
        " objectClass;0: person\n"
        " description;0: one two\n"
        " cn;1: Babs\n"
        "dn: cn=Zed,dc=example,dc=com\n"
        " cn;0: Zed\n";
    const auto lflog = read(lf);
    EXPECT_EQ(render(entries), want);
    EXPECT_EQ(read(crlf), lflog);
    EXPECT_EQ(render(entries), want);
    EXPECT_EQ(lflog, join({"fread: warning, unexpected attribute in line 2:", "read: [version: 1]"},
                          counts(10, 2, 4, 0, 1)));
}

TEST_F(Read, UnfoldingDropsExactlyOneBlank)
{
    const struct {
        std::string input;
        std::string want;
        int lines;
        int attrs;
    } cases[] = {
        // Three physical lines: one blank dropped from each continuation.
        {"dn: cn=a,dc=example,dc=com\ndescription: abc\n  def\n\tghi\n",
         " description;0: abc defghi\n", 4, 1},
        // A folded DN and a folded base64 value.
        {"dn: cn=a,dc=exam\n ple,dc=com\ncn:: QmF\n  icw==\n", " cn;1: Babs\n", 4, 1},
        // A blank in column 1 after an attribute line is a continuation,
        // not a comment.
        {"dn: cn=a,dc=example,dc=com\ncn: a\n # b\n", " cn;0: a# b\n", 3, 1},
        // A comment in column 1 only: elsewhere "#" is text.
        {"dn: cn=a,dc=example,dc=com\ncn: a # b\n#cn: c\n", " cn;0: a # b\n", 3, 1},
        // A continuation of a comment belongs to the comment; after an
        // empty line, a line that begins with a blank is a line of its own.
        {"dn: cn=a,dc=example,dc=com\n#c\n sn: x\n\n\tsn: y\n", " sn;0: y\n", 5, 1},
        {"dn: cn=a,dc=example,dc=com\n# c\n sn: x\n\tsn: w\nsn: z\n", " sn;0: z\n", 5, 1},
        // A value of any length may be folded into any number of lines.
        {"dn: cn=a,dc=example,dc=com\nsn: " + std::string(5000, 'a') + "\n " +
             std::string(5000, 'b') + "\n",
         " sn;0: " + std::string(5000, 'a') + std::string(5000, 'b') + "\n", 3, 1},
        // A carriage return without a line feed stays.
        {"dn: cn=a,dc=example,dc=com\ncn: a\r\r\n", " cn;0: a\r\n", 2, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.input), counts(c.lines, 1, c.attrs, 0, 0)) << c.input;
        EXPECT_EQ(render(entries), "dn: cn=a,dc=example,dc=com\n" + c.want) << c.input;
    }
}

// A last line without its line end is a file cut short: its value may be
// cut, and the records after it are missing. Nothing of it is used.
TEST_F(Read, CutLastLineIsFatal)
{
    const struct {
        std::string input;
        int line;
    } cases[] = {
        {"dn: cn=a,dc=example,dc=com\nmail: d5@exa", 2},
        {"dn: cn=a,dc=example,dc=com\ncn: a\n b", 3},
        {"dn: cn=a,dc=exa", 1},
        {"dn: cn=a,dc=example,dc=com\n\n# a comment", 3},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(read(c.input), fatalerror) << c.input;
        testutil::expectmessages(
            testutil::logmessages(dir.file("log")),
            {"read: line " + std::to_string(c.line) + " has no line end: the input is cut short"},
            c.input);
    }
}

// A UTF-8 byte order mark at the start is no part of the first record; the
// same bytes elsewhere are data.
TEST_F(Read, ByteOrderMarkAtTheStartIsSkipped)
{
    const std::string bom = "\xef\xbb\xbf";
    EXPECT_EQ(read(bom + "dn: cn=a,dc=example,dc=com\ncn: a\n"), counts(2, 1, 1, 0, 0));
    EXPECT_EQ(render(entries), "dn: cn=a,dc=example,dc=com\n cn;0: a\n");
    read("dn: cn=a,dc=example,dc=com\ncn: " + bom + "a\n");
    EXPECT_EQ(render(entries), "dn: cn=a,dc=example,dc=com\n cn;0: " + bom + "a\n");
}

TEST_F(Read, ContinuationSizeLimit)
{
    // The first physical line with its line end plus each continuation
    // without its first blank may reach 4096, whatever the total.
    const std::string head = "dn: cn=a,dc=example,dc=com\n";
    std::string first = "description: " + std::string(2000, 'a') + "\n";
    std::string cont = " " + std::string(4096 - first.size(), 'b');
    read(head + first + cont + "\n" + cont + "\n");
    EXPECT_EQ(entries.at(0).attrs.at(0).values.front(),
              std::string(2000, 'a') + std::string(2 * (cont.size() - 1), 'b'));

    // Many lines of 76 characters.
    std::string folded = "description: ";
    std::string want;
    for (int i = 0; i < 300; ++i) {
        const std::string piece(75, static_cast<char>('a' + i % 26));
        folded += (i == 0 ? "" : " ") + piece + "\n";
        want += piece;
    }
    EXPECT_EQ(read(head + folded), counts(301, 1, 1, 0, 0));
    EXPECT_EQ(entries.at(0).attrs.at(0).values.front(), want);
}

TEST_F(Read, LongLinesAreReadWhole)
{
    // A value as an unwrapped dump writes it: its tail must not become a
    // line of its own, even when it holds a colon.
    const std::string value = std::string(4094, 'x') + ": tail" + std::string(10000, 'y');
    EXPECT_EQ(read("dn: cn=a,dc=example,dc=com\ndescription: " + value + "\ncn: a\n"),
              counts(3, 1, 2, 0, 0));
    ASSERT_EQ(entries.at(0).attrs.size(), 2u);
    EXPECT_EQ(entries[0].attrs[0].values.front(), value);
    EXPECT_EQ(entries[0].attrs[1].name, "cn");
}

TEST_F(Read, EntryStateMachine)
{
    const std::string input =
        "version: 2\n"                    // 1
        "dn: cn=out,dc=other,dc=com\n"    // 2
        "cn: out\n"                       // 3
        "sn: out\n"                       // 4
        "DN: cn=a, dc=example, dc=com\n"  // 5
        "cn: a\n"                         // 6
        "changetype: modify\n"            // 7
        "description:\n"                  // 8
        "Dn: cn=a,dc=example,dc=com\n"    // 9
        "CN: again\n"                     // 10
        "dn : cn=b,dc=example,dc=com\n"   // 11
        "cn: b\n"                         // 12
        "dn:\n"                           // 13
        "cn: lost\n"                      // 14
        "dn: cn=x,xdc=example,dc=com\n"   // 15
        "cn: x\n"                         // 16
        "dn: cn=c,dc=example,dc=com\n"    // 17
        "cn: c\n";                        // 18
    const auto log = read(input, 2);
    // A second record of one DN is skipped: merged, it would match neither.
    EXPECT_EQ(render(entries),
              "DN: cn=a,dc=example,dc=com\n"
              " cn;0: a\n"
              " changetype;0: modify\n"
              "dn: cn=b,dc=example,dc=com\n"
              " cn;0: b\n"
              "dn: cn=c,dc=example,dc=com\n"
              " cn;0: c\n");
    EXPECT_EQ(log, join(
                       {
                           "fread: warning, unexpected attribute in line 1:",
                           "read: [version: 2]",
                           "read: warning: unknown basedn ignored 2:",
                           "read: [dn: cn=out,dc=other,dc=com]",
                           "fread: warning, unexpected attribute in line 3:",
                           "read: [cn: out]",
                           "fread: warning, unexpected attribute in line 4:",
                           "read: [sn: out]",
                           "warning: dn normalized [cn=a, dc=example, dc=com]->"
                           "[cn=a,dc=example,dc=com]",
                           "read: warning, empty attribute ignored in line 8:",
                           "read: warning: duplicate dn ignored in line 9, first in line 5:",
                           "read: [Dn: cn=a,dc=example,dc=com]",
                           "read: warning, empty attribute ignored in line 13:",
                           "fread: warning, unexpected attribute in line 14:",
                           "read: [cn: lost]",
                           "read: warning: unknown basedn ignored 15:",
                           "read: [dn: cn=x,xdc=example,dc=com]",
                           "fread: warning, unexpected attribute in line 16:",
                           "read: [cn: x]",
                       },
                       counts(18, 3, 4, 2, 9)));
}

// A DN the library refuses: after its words, the input line, and for bytes
// that are not UTF-8 (a Latin-1 export read with iconv: no) the way out.
TEST_F(Read, RefusedDnNamesItsLineAndTheCharsetSettings)
{
    const struct {
        std::string input;
        const char* library;  // the library's pair, first
        const char* plain;
    } cases[] = {
        {"dn: cn=a,dc=example,dc=com\ncn: a\n\ndn: cn=B\xf6hm,dc=example,dc=com\ncn: b\n",
         "ldap_dn2str() failed: file: ldapmisc, line: <N>\nldap_err2string(): Encoding error",
         "read: the DN in line 4 is not valid UTF-8: export the input as UTF-8, or set iconv: yes "
         "and ldifcharset to its character set"},
        {"dn: foo\ncn: a\n",
         "ldap_str2dn() failed: file: ldapmisc, line: <N>\nldap_err2string(): Decoding error",
         "read: the DN in line 1 is not a valid DN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        ldifentryfree(entries);
        testutil::logto(dir, 1);
        EXPECT_THROW(ldifreadtext(entries, c.input, loaded->global().charsets, loaded->rules),
                     fatalerror);
        const std::vector<std::string> log = testutil::logmessages(dir.file("log"));
        ASSERT_GE(log.size(), 3u) << testutil::readfile(dir.file("log"));
        EXPECT_TRUE(testutil::matches(log[log.size() - 3] + "\n" + log[log.size() - 2], c.library))
            << testutil::readfile(dir.file("log"));
        EXPECT_EQ(log.back(), c.plain);
    }
}

// An export's own version line is no stray attribute when it opens the
// input; anywhere else, or with another value, it is one as before.
TEST_F(Read, VersionLineIsQuietOnlyAsTheFirstLineWithVersionOne)
{
    const std::string entry = "dn: cn=a,dc=example,dc=com\ncn: a\n";
    const struct {
        const char* name;
        std::string input;
        std::vector<std::string> want;
        std::string entries;
    } cases[] = {
        {"first line", "version: 1\n" + entry, counts(3, 1, 1, 0, 0),
         "dn: cn=a,dc=example,dc=com\n cn;0: a\n"},
        {"first line, CRLF", "version: 1\r\n" + entry, counts(3, 1, 1, 0, 0),
         "dn: cn=a,dc=example,dc=com\n cn;0: a\n"},
        {"after a comment", "# export\nversion: 1\n" + entry,
         join({"fread: warning, unexpected attribute in line 2:", "read: [version: 1]"},
              counts(4, 1, 1, 0, 1)),
         "dn: cn=a,dc=example,dc=com\n cn;0: a\n"},
        {"twice", "version: 1\nversion: 1\n" + entry,
         join({"fread: warning, unexpected attribute in line 2:", "read: [version: 1]"},
              counts(4, 1, 1, 0, 1)),
         "dn: cn=a,dc=example,dc=com\n cn;0: a\n"},
        {"another version", "version: 2\n" + entry,
         join({"fread: warning, unexpected attribute in line 1:", "read: [version: 2]"},
              counts(3, 1, 1, 0, 1)),
         "dn: cn=a,dc=example,dc=com\n cn;0: a\n"},
        {"inside an entry", entry + "version: 1\n", counts(3, 1, 2, 0, 0),
         "dn: cn=a,dc=example,dc=com\n cn;0: a\n version;0: 1\n"},
        {"alone", "version: 1\n", counts(1, 0, 0, 0, 0), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.input), c.want) << c.name;
        EXPECT_EQ(render(entries), c.entries) << c.name;
    }
}

TEST_F(Read, WarningsAreLevelZeroAndDetailLevelTwo)
{
    const std::string input =
        "dn: cn=a, dc=example, dc=com\n"
        "cn:\n"
        "dn: o=else\n";
    EXPECT_EQ(read(input, 0), (std::vector<std::string>{
                                  "read: warning: unknown basedn ignored 3:",
                                  "read: [dn: o=else]",
                              }));
    EXPECT_EQ(entries.size(), 1u);
}

// The input is cut into pieces where no continuation line can cross; the
// outcome must not depend on where the cuts fall. Every input is read once
// in pieces as large as a run takes, and again in pieces of a few bytes,
// so that each line boundary is a cut somewhere: the entries, the counts,
// every message at level 2 and a fatal end must be the same.
TEST_F(Read, PiecesOfAnySizeGiveTheSameRead)
{
    const std::string photo = dir.write("photo.bin", std::string("\x89PNG\0\x01", 6));
    const std::string a = "dn: uid=a,dc=example,dc=com\nuid: a\n";
    // From Latin-1, and to ASCII, which refuses the bytes above 127.
    const charsetconf latin1{true, "ISO-8859-1", "UTF-8"};
    const charsetconf ascii{true, "UTF-8", "ASCII"};
    const struct {
        const char* name;
        std::string input;
        const charsetconf* charsets = nullptr;  // none: those of the configuration
    } cases[] = {
        {"folds, comments, blank lines, CRLF",
         "# head\n # folded comment\n\tmore\n\r\n" + a +
             "description: one\r\n  two\r\n\tthree\r\n\ncn: after a blank line\n"
             "#c\n sn: x\n\n\tsn: y\r\n"},
        {"byte order mark and version line",
         "\xEF\xBB\xBFversion: 1\n" + a + "version: 1\ncn:: QmFicw==\ncn::\ncn:\n"},
        {"version line not first", "\n# x\nversion: 1\n" + a},
        {"duplicates, outside the base, lines outside records",
         "uid: stray\ncn: stray\n" + a + "dn: uid=b,o=elsewhere\nuid: b\n" + a +
             "uid: again\ndn:\nuid: lost\ndn: uid=c, dc=example, dc=com\nuid: c\n"},
        {"base64, empty values, NUL in a base64 value, a file URL",
         a + "jpegPhoto:: AAEC\n  AwQF\nmail::\nsn: \ndescription:: AGEAYg==\nphoto:< file://" +
             photo + "\n"},
        {"long folded value", a + "description: " + std::string(3000, 'd') + "\n " +
                                  std::string(5000, 'e') + "\n " + std::string(10, 'f') + "\n"},
        {"cut last line", a + "cn: a\n\n# x\ndn: uid=b,dc=example,dc=com\ncn: b"},
        {"cut continuation", a + "cn: a\n b"},
        {"cut after an empty line", a + "\n "},
        {"cut comment continuation", a + "#x\n y"},
        {"parse error at the end", a + "cn: a\n-\n"},
        {"parse error in the middle", a + "cn: a\n" + a + "no colon\n" + a + "cn: later\n"},
        {"NUL byte in a line", a + std::string("cn: a\0b\n", 8) + "sn: s\n"},
        {"invalid base64 after an entry", a + "cn: a\ncn:: Zm9v=\nsn: s\n"},
        {"invalid DN", a + "dn: foo\ncn: x\n"},
        {"DN that is not UTF-8", a + "dn: cn=B\xf6hm,dc=example,dc=com\ncn: b\n"},
        {"file URL refused", a + "photo:< http://example.com/x\ncn: c\n"},
        {"Latin-1 converted", a + "cn: B\xf6hm\ndn: uid=\xe4,dc=example,dc=com\nuid: x\n", &latin1},
        {"conversion refused", a + "cn: ok\n" + a + "cn: B\xc3\xb6hm\n", &ascii},
    };
    struct outcome {
        bool fatal = false;
        readcounts counts;
        std::string entries;
        std::vector<std::string> log;
    };
    auto readwith = [&](const std::string& input, const charsetconf& charsets,
                        const readtuning& tuning) {
        outcome o;
        ldifentryfree(entries);
        testutil::logto(dir, 2);
        try {
            o.counts = ldifreadtext(entries, input, charsets, loaded->rules, nullptr, tuning);
        } catch (const fatalerror&) {
            o.fatal = true;
        }
        o.entries = render(entries);
        o.log = testutil::logmessages(dir.file("log"));
        return o;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const charsetconf& charsets = c.charsets ? *c.charsets : loaded->global().charsets;
        const outcome whole = readwith(c.input, charsets, {});
        // Each case says something: an entry read, or a fatal end.
        EXPECT_TRUE(whole.fatal || !whole.entries.empty());
        for (std::size_t size : {1, 2, 3, 7, 16, 61}) {
            SCOPED_TRACE("pieces of " + std::to_string(size));
            readtuning tuning;
            tuning.chunksize = size;
            const outcome pieces = readwith(c.input, charsets, tuning);
            EXPECT_EQ(pieces.fatal, whole.fatal);
            EXPECT_EQ(pieces.entries, whole.entries);
            EXPECT_EQ(pieces.log, whole.log);
            if (whole.fatal) continue;
            EXPECT_EQ(pieces.counts.lines, whole.counts.lines);
            EXPECT_EQ(pieces.counts.entries, whole.counts.entries);
            EXPECT_EQ(pieces.counts.attrs, whole.counts.attrs);
            EXPECT_EQ(pieces.counts.empty, whole.counts.empty);
            EXPECT_EQ(pieces.counts.errors, whole.counts.errors);
            EXPECT_EQ(pieces.counts.skippedfiltervalues, whole.counts.skippedfiltervalues);
        }
    }
}

}  // namespace
