// Base64 codec: the RFC 4648 vectors both ways, the decoder's rules on
// padding, whitespace and unused bits, and the target size checks.
#include "ldapbase64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const unsigned char* bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Encodes into a target of the given size; the text is empty on -1.
std::int32_t encode(const std::string& src, std::uint64_t targsize, std::string& text)
{
    std::vector<char> target(targsize + 1, 'X');
    std::int32_t n = b64_ntop(bytes(src), src.size(), target.data(), targsize);
    text = n < 0 ? std::string() : std::string(target.data());
    return n;
}

// Decodes into a target of the given size; out holds the decoded bytes.
std::int32_t decode(const std::string& text, std::uint64_t targsize, std::string& out)
{
    std::vector<unsigned char> target(targsize + 1, 0);
    std::int32_t n = b64_pton(text.c_str(), target.data(), targsize);
    out = n < 0 ? std::string()
                : std::string(reinterpret_cast<const char*>(target.data()),
                              static_cast<std::size_t>(n));
    return n;
}

struct vector_case {
    std::string data;
    std::string text;
};

const vector_case rfcvectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    // Bytes from 0x80 up use the last characters of the alphabet.
    {"\xff\xfe\xfd", "//79"},
    {"\xfb\xff", "+/8="},
    {std::string("\0\0\0", 3), "AAAA"},
};

TEST(Base64, RfcVectorsEncode)
{
    for (const auto& v : rfcvectors) {
        std::string text;
        // Exactly the text and its NUL fit.
        EXPECT_EQ(encode(v.data, v.text.size() + 1, text), static_cast<int>(v.text.size()))
            << v.text;
        EXPECT_EQ(text, v.text);
        // One byte less leaves no room for the NUL.
        EXPECT_EQ(encode(v.data, v.text.size(), text), -1) << v.text;
    }
}

TEST(Base64, RfcVectorsDecode)
{
    for (const auto& v : rfcvectors) {
        std::string out;
        EXPECT_EQ(decode(v.text, 4 * v.text.size(), out), static_cast<int>(v.data.size()))
            << v.text;
        EXPECT_EQ(out, v.data) << v.text;
    }
}

TEST(Base64, EveryByteRoundTrips)
{
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (std::size_t len : {std::size_t{256}, std::size_t{255}, std::size_t{254}}) {
        const std::string src = all.substr(256 - len);
        std::string text, back;
        const std::uint64_t textlen = (len + 2) / 3 * 4;
        ASSERT_EQ(encode(src, textlen + 1, text), static_cast<int>(textlen));
        EXPECT_EQ(text.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        ASSERT_EQ(decode(text, 4 * text.size(), back), static_cast<int>(len));
        EXPECT_EQ(back, src);
    }
}

TEST(Base64, EncodeTargetSize)
{
    std::string text;
    char target[8] = {'X', 'X'};
    // Zero bytes: only the NUL is written.
    EXPECT_EQ(b64_ntop(bytes(""), 0, target, 1), 0);
    EXPECT_EQ(target[0], '\0');
    EXPECT_EQ(b64_ntop(bytes(""), 0, target, 0), -1);
    // A group that does not fit whole is not written.
    EXPECT_EQ(encode("foo", 3, text), -1);
    EXPECT_EQ(encode("foob", 7, text), -1);
    EXPECT_EQ(encode("foob", 8, text), -1);
    EXPECT_EQ(encode("foob", 9, text), 8);
    EXPECT_EQ(text, "Zm9vYg==");
}

struct decode_case {
    const char* what;
    std::string text;
    std::uint64_t targsize;
    int result;  // -1 or the decoded length
    std::string data;
};

TEST(Base64, DecodeRules)
{
    const decode_case cases[] = {
        {"empty text", "", 16, 0, ""},
        {"empty text, no room", "", 0, 0, ""},
        {"whitespace only", " \t\n\v\f\r", 16, 0, ""},
        {"whitespace inside groups", " Zm\t9v\r\nYm Fy ", 32, 6, "foobar"},
        {"whitespace between the two pads", "Zg=\t\n=", 16, 1, "f"},
        {"whitespace after the padding", "Zm8= \r\n", 16, 2, "fo"},
        {"one char of a group, no pad", "Z", 16, -1, ""},
        {"three chars of a group, no pad", "Zm9", 16, -1, ""},
        {"unpadded two-char group", "Zg", 16, -1, ""},
        {"pad in the first position", "=", 16, -1, ""},
        {"pad in the first position after a group", "Zm9v====", 16, -1, ""},
        {"pad in the second position", "Z===", 16, -1, ""},
        {"one pad where two are needed", "Zg=", 16, -1, ""},
        {"other char after one pad of two", "Zg=x", 16, -1, ""},
        {"text after the padding", "Zm8=x", 16, -1, ""},
        {"two padded groups", "Zg==Zg==", 16, -1, ""},
        {"non-zero unused bits, one byte", "Zh==", 16, -1, ""},
        {"non-zero unused bits, two bytes", "Zm9=", 16, -1, ""},
        {"zero unused bits, two bytes", "Zm8=", 16, 2, "fo"},
        {"url-safe minus", "Zm-v", 16, -1, ""},
        {"url-safe underscore", "Zm_v", 16, -1, ""},
        {"byte 0x80", "Zm\x80v", 16, -1, ""},
        {"byte 0xff", "\xffZm9v", 16, -1, ""},
        {"byte 0xa0 is no blank", "Zm9v\xa0", 16, -1, ""},
        {"other punctuation", "Zm9v.", 16, -1, ""},
        // Target sizes: whole groups need exactly their bytes...
        {"whole group, exact room", "Zm9v", 3, 3, "foo"},
        {"whole group, one byte short", "Zm9v", 2, -1, ""},
        {"no room at all", "Zm9v", 0, -1, ""},
        // ...padded groups need one byte more than they decode to.
        {"one-byte group, room 2", "Zg==", 2, 1, "f"},
        {"one-byte group, room 1", "Zg==", 1, -1, ""},
        {"two-byte group, room 3", "Zm8=", 3, 2, "fo"},
        {"two-byte group, room 2", "Zm8=", 2, -1, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(decode(c.text, c.targsize, out), c.result) << c.what;
        EXPECT_EQ(out, c.data) << c.what;
    }
}

}  // namespace
