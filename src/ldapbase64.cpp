#include "ldapbase64.h"

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char pad = '=';

// What a source byte is to the decoder: its 6 bits for a character of the
// alphabet, or one of these classes. One table look-up per byte replaces a
// chain of range tests.
constexpr unsigned char isspace64 = 64, ispad = 65, isend = 66, invalid = 255;

constexpr auto decodetable = [] {
    struct table {
        unsigned char v[256];
    } t{};
    for (unsigned char& v : t.v) v = invalid;
    for (unsigned i = 0; i < 64; ++i) t.v[static_cast<unsigned char>(alphabet[i])] = i;
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t.v[c] = isspace64;
    t.v[static_cast<unsigned char>(pad)] = ispad;
    t.v[0] = isend;
    return t;
}();

}  // namespace

std::int32_t b64_ntop(const unsigned char* src, std::uint64_t srclength, char* target,
                      std::uint64_t targsize)
{
    std::uint64_t datalength = 0;
    while (srclength > 2) {
        if (datalength + 4 > targsize) return -1;
        unsigned b0 = src[0], b1 = src[1], b2 = src[2];
        target[datalength++] = alphabet[b0 >> 2];
        target[datalength++] = alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        target[datalength++] = alphabet[((b1 & 0x0f) << 2) | (b2 >> 6)];
        target[datalength++] = alphabet[b2 & 0x3f];
        src += 3;
        srclength -= 3;
    }
    if (srclength != 0) {
        unsigned b0 = src[0], b1 = srclength > 1 ? src[1] : 0;
        if (datalength + 4 > targsize) return -1;
        target[datalength++] = alphabet[b0 >> 2];
        target[datalength++] = alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        target[datalength++] = srclength == 1 ? pad : alphabet[(b1 & 0x0f) << 2];
        target[datalength++] = pad;
    }
    if (datalength >= targsize) return -1;
    target[datalength] = '\0';
    return static_cast<std::int32_t>(datalength);
}

std::int32_t b64_pton(const char* src, unsigned char* target, std::uint64_t targsize)
{
    return b64_pton(std::string_view(src), target, targsize);
}

std::int32_t b64_pton(std::string_view src, unsigned char* target, std::uint64_t targsize)
{
    const unsigned char* const table = decodetable.v;
    std::uint64_t tarindex = 0;
    int state = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(src.data());
    const unsigned char* const end = p + src.size();
    // The class of the byte that ended the data: the end of the text, or
    // the pad.
    unsigned char stop = isend;

    while (p != end) {
        // Whole groups of four characters with room for their three bytes
        // at once: the common case of unbroken text.
        if (state == 0) {
            while (end - p >= 4 && tarindex + 3 <= targsize) {
                const unsigned a = table[p[0]], b = table[p[1]], c = table[p[2]], d = table[p[3]];
                if ((a | b | c | d) & 0xc0) break;
                target[tarindex] = static_cast<unsigned char>(a << 2 | b >> 4);
                target[tarindex + 1] = static_cast<unsigned char>((b & 0x0f) << 4 | c >> 2);
                target[tarindex + 2] = static_cast<unsigned char>((c & 0x03) << 6 | d);
                tarindex += 3;
                p += 4;
            }
            if (p == end) break;
        }
        const unsigned char v = table[*p++];
        if (v == isspace64) continue;
        if (v == ispad || v == isend) {
            stop = v;
            break;
        }
        if (v == invalid) return -1;
        const unsigned bits = v;
        switch (state) {
            case 0:
                if (tarindex >= targsize) return -1;
                target[tarindex] = static_cast<unsigned char>(bits << 2);
                state = 1;
                break;
            case 1:
                if (tarindex + 1 >= targsize) return -1;
                target[tarindex] |= static_cast<unsigned char>(bits >> 4);
                target[tarindex + 1] = static_cast<unsigned char>((bits & 0x0f) << 4);
                ++tarindex;
                state = 2;
                break;
            case 2:
                if (tarindex + 1 >= targsize) return -1;
                target[tarindex] |= static_cast<unsigned char>(bits >> 2);
                target[tarindex + 1] = static_cast<unsigned char>((bits & 0x03) << 6);
                ++tarindex;
                state = 3;
                break;
            default:
                if (tarindex >= targsize) return -1;
                target[tarindex] |= static_cast<unsigned char>(bits);
                ++tarindex;
                state = 0;
                break;
        }
    }

    if (stop != ispad) {
        // End of text without padding: only whole groups are valid.
        return state == 0 ? static_cast<std::int32_t>(tarindex) : -1;
    }

    // Padding seen; the end of the text is a NUL or the end of the view.
    auto next = [&]() -> unsigned char { return p == end ? isend : table[*p++]; };
    if (state == 0 || state == 1) return -1;
    unsigned char v = isend;
    if (state == 2) {
        // A one-byte group needs a second "=" after optional whitespace.
        while ((v = next()) == isspace64) {
        }
        if (v != ispad) return -1;
    }
    // Only whitespace may follow the padding.
    while ((v = next()) != isend)
        if (v != isspace64) return -1;
    // The unused bits of the last character must be zero.
    if (tarindex < targsize && target[tarindex] != 0) return -1;
    return static_cast<std::int32_t>(tarindex);
}
