/*
 * Stateless helpers for ASCII case, blanks, tokens, UTC times and UTF-8. The UTF-8 check walks the
 * text by the length function, which measures one character and gives 0 for a malformed one.
 */
#include "ldaptext.h"

std::string asciilower(std::string_view s)
{
    std::string out(s);
    for (auto& c : out) c = asciilower(c);
    return out;
}

bool asciiequal(std::string_view a, std::string_view b)
{
    // Also keeps b[i] in range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciilower(a[i]) != asciilower(b[i])) return false;
    return true;
}

void trimblanks(std::string& text)
{
    auto first = text.find_first_not_of(" \t");
    // Text of blanks only ends up empty. Past this point a non-blank exists, so the search from
    // the end must succeed.
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    auto last = text.find_last_not_of(" \t");
    text = text.substr(first, last - first + 1);
}

std::vector<std::string> splittokens(const std::string& text, const char* separators)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Skips whole runs of separators, so no token is empty: "a,,b," split at commas gives "a"
        // and "b".
        pos = text.find_first_not_of(separators, pos);
        if (pos == std::string::npos) break;
        std::size_t end = text.find_first_of(separators, pos);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

std::string utctime(std::time_t t)
{
    std::tm tm{};
    char buf[32] = {0};
    if (gmtime_r(&t, &tm) == nullptr ||
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return "?";
    return buf;
}

// i must be below text.size(), as the first byte is read without a check.
std::size_t ldifutf8length(std::string_view text, std::size_t i)
{
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char c = at(0);
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (c < 0x80) return 1;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        // These narrower ranges refuse overlong forms (after e0 and f0), surrogates (after ed) and
        // code points above U+10FFFF (after f4). For example, e0 80 80 fails because 80 is below
        // a0.
        if (c == 0xe0) low = 0xa0;
        if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // The length is tested first, so a character cut off at the end is refused before its missing
    // bytes are read.
    if (i + n > text.size() || at(1) < low || at(1) > high) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (at(k) < 0x80 || at(k) > 0xbf) return 0;
    return n;
}

bool ldifvalidutf8(std::string_view text)
{
    // Empty text is valid.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = ldifutf8length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}
