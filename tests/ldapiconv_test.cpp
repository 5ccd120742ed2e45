// Character-set conversion of plain LDIF values through the run's converter.
#include "ldapiconv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ldapconf.h"
#include "ldapentry.h"
#include "ldaplog.h"
#include "ldapparse.h"
#include "ldapread.h"
#include "testutil.h"

namespace {

using strmap = std::map<std::string, std::string>;
using testutil::expectmessages;

// Each test calls load first, then open, which dereferences loaded and so needs a configuration in
// place. The log is read back from the temporary directory.
class Iconv : public ::testing::Test {
protected:
    // Declared first, so it is destroyed last: the directory outlasts the configuration and the
    // log reset below.
    testutil::tempdir dir;

    testutil::logreset logreset;
    std::optional<testutil::loadedconfig> loaded;

    void load(const std::string& from, const std::string& to)
    {
        const strmap global{{"iconv", "yes"}, {"ldifcharset", from}, {"ldapcharset", to}};
        // emplace drops any earlier configuration, so a test may call load again for each of its
        // cases.
        loaded.emplace(testutil::loadconfig(dir, 1, global, {{"basedn", "dc=example,dc=com"}}));
    }
    // The converter the configuration asks for.
    std::unique_ptr<charsetconverter> open() const
    {
        const charsetconf& cs = loaded->global().charsets;
        // Target set first, source second, the same order as iconv_open takes them.
        return std::make_unique<charsetconverter>(cs.ldapcharset, cs.ldifcharset);
    }
    std::vector<std::string> log() const { return testutil::logmessages(dir.file("log")); }
    void clearlog() const { std::remove(dir.file("log").c_str()); }
};

TEST_F(Iconv, Latin1UpperHalfBecomesTwoByteUtf8)
{
    load("ISO-8859-1", "UTF-8");
    std::string in, want;
    // The counter is an int because an unsigned char would wrap from 0xff to 0 and the loop would
    // not end.
    for (int c = 0xa0; c <= 0xff; ++c) {
        in += static_cast<char>(c);
        want += static_cast<char>(c < 0xc0 ? 0xc2 : 0xc3);
        // Up to 0xbf the byte itself follows 0xc2. From 0xc0 on it is lowered by 0x40 after 0xc3,
        // so 0xe9 gives 0xc3 0xa9.
        want += static_cast<char>(c < 0xc0 ? c : c - 0x40);
    }
    auto conv = open();
    std::string out;
    ASSERT_EQ(conv->convert(in, out), 0);
    EXPECT_EQ(out, want);
    EXPECT_EQ(out.size(), 2 * in.size());
    // The same converter and string serve a second call, which must replace the earlier output,
    // not append to it.
    ASSERT_EQ(conv->convert("plain ascii", out), 0);
    EXPECT_EQ(out, "plain ascii");
    conv->close();
    conv->close();  // already closed: nothing changes
    EXPECT_TRUE(log().empty());
}

TEST_F(Iconv, InvalidInputFails)
{
    const struct {
        const char* from;
        const char* to;
        std::string text;
    } cases[] = {
        {"UTF-8", "UTF-8", "a\x80z"},             // lone continuation byte
        {"UTF-8", "ISO-8859-1", "a\xc3"},         // incomplete sequence at the end
        {"UTF-8", "ISO-8859-1", "\xe2\x82\xac"},  // no such character in the target
    };
    for (const auto& c : cases) {
        load(c.from, c.to);
        auto conv = open();
        std::string out;
        EXPECT_EQ(conv->convert(c.text, out), -1) << c.from << " -> " << c.to;
        expectmessages(log(), {"iconv failed: file:ldapiconv line:<N>"});
        conv->close();
    }
}

TEST_F(Iconv, OutputLongerThanTwiceTheInputIsWhole)
{
    // One input byte may become three or four output bytes: the output
    // grows as the converter needs, for short and for long values.
    const std::string euro = "\xe2\x82\xac", lquote = "\xe2\x80\x9c", rquote = "\xe2\x80\x9d";
    const struct {
        const char* from;
        const char* to;
        // A std::string carries its length, which the UTF-32LE result needs: built from the bare
        // literal, it would stop at the first zero byte after "x".
        std::string text;
        std::string want;
    } cases[] = {
        {"CP1252", "UTF-8", "\x80", euro},
        {"CP1252", "UTF-8", "\x93quoted\x94 \x80", lquote + "quoted" + rquote + " " + euro},
        {"CP1252", "UTF-8", std::string(10000, '\x80'),
         [&] {
             // The fill constructor repeats a single char only, so the three-byte sign is appended
             // in a loop: 10000 input bytes become 30000.
             std::string w;
             for (int i = 0; i < 10000; ++i) w += euro;
             return w;
         }()},
        {"UTF-8", "UTF-32LE", "x", std::string("x\0\0\0", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        load(c.from, c.to);
        auto conv = open();
        std::string out;
        ASSERT_EQ(conv->convert(c.text, out), 0);
        EXPECT_EQ(out, c.want);
        conv->close();
        EXPECT_TRUE(log().empty());
    }
}

TEST_F(Iconv, ClosedConverterFailsQuietly)
{
    load("ISO-8859-1", "UTF-8");
    auto conv = open();
    conv->close();
    std::string out;
    EXPECT_EQ(conv->convert("abc", out), -1);
    // The return value is the same -1 as for invalid input, but here no message is logged.
    EXPECT_TRUE(log().empty());
}

TEST_F(Iconv, UnknownCharsetEndsTheRun)
{
    for (const auto& [from, to] :
         {std::pair{"NO-SUCH-CHARSET", "UTF-8"}, std::pair{"ISO-8859-1", "NO-SUCH-CHARSET"}}) {
        // Loading accepts the unknown name. The failure comes only when the converter is opened.
        load(from, to);
        EXPECT_THROW(open(), fatalerror);
        expectmessages(log(), {"iconv_open failed: file:ldapiconv line:<N>"});
    }
}

TEST_F(Iconv, OnlyPlainValuesAreConverted)
{
    load("ISO-8859-1", "UTF-8");
    const std::string file = dir.write("photo", "\xe9");
    auto conv = open();
    // The byte 0xe9 stands in each line in another form. Only the plain value becomes 0xc3 0xa9:
    // an attribute name keeps its byte, and so do base64 ("6Q==" decodes to 0xe9) and file
    // contents.
    const struct {
        std::string line;
        std::string name;
        std::string value;
        std::uint32_t valtype;
    } cases[] = {
        {"cn: caf\xe9", "cn", "caf\xc3\xa9", VAL_TEXT},
        {"c\xe9: \xe9", "c\xe9", "\xc3\xa9", VAL_TEXT},
        {"cn:: 6Q==", "cn", "\xe9", VAL_BINARY},
        {"photo:< file://" + file, "photo", "\xe9", VAL_BINARY},
    };
    for (const auto& c : cases) {
        std::string name, value;
        std::uint32_t valtype = 99;
        // The parser gets a plain pointer, and conv stays the owner across all cases.
        ASSERT_EQ(ldifparse(c.line, name, value, valtype, conv.get()), 0) << c.line;
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(valtype, c.valtype);
    }
}

TEST_F(Iconv, ReaderConvertsAFile)
{
    load("ISO-8859-1", "UTF-8");
    const std::string path = dir.write("in.ldif",
                                       "dn: cn=Ren\xe9,dc=example,dc=com\n"
                                       "cn: Ren\xe9\n"
                                       "sn:: 6Q==\n");
    entrylist entries;
    ldifread(entries, path, loaded->global().charsets, loaded->rules);
    ASSERT_EQ(entries.size(), 1u);
    // The DN is converted first and escaped afterwards: 0xe9 becomes 0xc3 0xa9, then the text
    // \C3\A9. Escaping before conversion would give \E9.
    EXPECT_EQ(entries[0].dn, "cn=Ren\\C3\\A9,dc=example,dc=com");
    ASSERT_EQ(entries[0].attrs.size(), 2u);
    EXPECT_EQ(entries[0].attrs[0].values.front(), "Ren\xc3\xa9");
    // The base64 value keeps its single byte here too, next to a converted cn in the same entry.
    EXPECT_EQ(entries[0].attrs[1].values.front(), "\xe9");
}

}  // namespace
