// Fuzzes the base64 codec both ways. The input is taken as bytes to encode
// (the text must decode to the same bytes) and as text to decode, into
// buffers of exactly the size given, so that AddressSanitizer sees any
// byte written past the end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzutil.h"
#include "ldapbase64.h"

namespace {

using bytes = std::vector<unsigned char>;

// Decodes into a buffer of exactly targsize bytes; the result and the
// bytes decoded.
std::int32_t decode(const std::string& text, std::size_t targsize, bytes& out)
{
    out.assign(targsize, 0);
    // A buffer of no bytes still needs an address the decoder may be given.
    std::vector<unsigned char> none(1);
    std::int32_t n = b64_pton(text.c_str(), targsize == 0 ? none.data() : out.data(), targsize);
    if (n >= 0) out.resize(static_cast<std::size_t>(n));
    return n;
}

void roundtrip(const unsigned char* data, std::size_t size)
{
    const std::size_t textlen = (size + 2) / 3 * 4;
    // Exactly the room needed, text and NUL.
    std::vector<char> text(textlen + 1);
    std::int32_t n = b64_ntop(data, size, text.data(), text.size());
    fuzzutil::check(n >= 0 && static_cast<std::size_t>(n) == textlen, "encoded length");
    fuzzutil::check(text[textlen] == '\0', "encoded text not terminated");
    // One byte less is too small, whatever the input.
    std::vector<char> small(textlen);
    fuzzutil::check(b64_ntop(data, size, small.data(), small.size()) == -1,
                    "encoding into a buffer that is too small");

    bytes back;
    const std::string encoded(text.data(), textlen);
    // The reader's room: three bytes per four characters and one spare.
    n = decode(encoded, encoded.size() / 4 * 3 + 4, back);
    fuzzutil::check(
        n >= 0 && back.size() == size && (size == 0 || std::memcmp(back.data(), data, size) == 0),
        "decoding an encoded text gives other bytes");
}

void anytext(const unsigned char* data, std::size_t size)
{
    // The decoder reads up to a NUL byte.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string upto(text.c_str());
    bytes wide;
    const std::int32_t n = decode(upto, upto.size() / 4 * 3 + 4, wide);
    if (n >= 0) {
        // A text that decodes is one the encoder could have written, up to
        // whitespace: re-encoding and decoding gives the same bytes.
        std::vector<char> again(wide.size() / 3 * 4 + 5);
        const std::int32_t m = b64_ntop(wide.data(), wide.size(), again.data(), again.size());
        fuzzutil::check(m >= 0, "re-encoding a decoded text");
        bytes twice;
        const std::int32_t k = decode(std::string(again.data(), static_cast<std::size_t>(m)),
                                      static_cast<std::size_t>(m) / 4 * 3 + 4, twice);
        fuzzutil::check(k == n && twice == wide, "decoded bytes do not survive a round trip");
    }

    // Every smaller or larger target size, taken from the input: too small
    // fails, any size with a spare byte gives the same bytes.
    const std::size_t limit = upto.size() / 4 * 3 + 8;
    const std::size_t targsize = size == 0 ? 0 : data[size - 1] % (limit + 1);
    bytes tight;
    const std::int32_t t = decode(upto, targsize, tight);
    if (n >= 0 && targsize < static_cast<std::size_t>(n))
        fuzzutil::check(t == -1, "decoding into a target that is too small");
    if (n >= 0 && targsize > static_cast<std::size_t>(n))
        fuzzutil::check(t == n && tight == wide, "target size changes the decoded bytes");
    if (n < 0 && t >= 0)
        fuzzutil::check(static_cast<std::size_t>(t) <= targsize, "decoded past the target");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    roundtrip(data, size);
    anytext(data, size);
    return 0;
}
