#include "ldapbase64.h"

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char pad = '=';

bool b64space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Index of a character in the alphabet, or -1.
int b64index(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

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
    std::uint64_t tarindex = 0;
    int state = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(src);
    unsigned char ch = 0;

    while ((ch = *p++) != '\0') {
        if (b64space(ch)) continue;
        if (ch == pad) break;
        int v = b64index(ch);
        if (v < 0) return -1;
        auto bits = static_cast<unsigned>(v);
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

    if (ch != pad) {
        // End of text without padding: only whole groups are valid.
        return state == 0 ? static_cast<std::int32_t>(tarindex) : -1;
    }

    // Padding seen.
    if (state == 0 || state == 1) return -1;
    if (state == 2) {
        // A one-byte group needs a second "=" after optional whitespace.
        while ((ch = *p++) != '\0' && b64space(ch)) {
        }
        if (ch != pad) return -1;
    }
    // Only whitespace may follow the padding.
    while ((ch = *p++) != '\0')
        if (!b64space(ch)) return -1;
    // The unused bits of the last character must be zero.
    if (tarindex < targsize && target[tarindex] != 0) return -1;
    return static_cast<std::int32_t>(tarindex);
}
