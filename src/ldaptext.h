// Text helpers: ASCII case folding, case-insensitive hashing, blank
// trimming and splitting into tokens. No locale is ever involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

inline char asciilower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string asciilower(std::string_view s);
bool asciiequal(std::string_view a, std::string_view b);

// Hashing and comparing ignoring ASCII case, for lookups by string_view
// without a folded copy of the key.
struct foldhash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const
    {
        std::uint64_t h = 14695981039346656037ull;
        for (char c : s) {
            h ^= static_cast<unsigned char>(asciilower(c));
            h *= 1099511628211ull;
        }
        return static_cast<std::size_t>(h);
    }
};
struct foldequal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return asciiequal(a, b); }
};

// Names or DNs looked up ignoring ASCII case.
using attrset = std::unordered_set<std::string, foldhash, foldequal>;

// Drops leading and trailing blanks and tabs.
void trimblanks(std::string& text);

// Splits a text into tokens at runs of the given separators.
std::vector<std::string> splittokens(const std::string& text, const char* separators);

// A time as UTC in the ISO 8601 form "2026-12-17T14:26:45Z".
std::string utctime(std::time_t t);

// Whether the bytes are valid UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
// The length of the valid UTF-8 sequence that starts at text[i] (1 for an
// ASCII byte, 2 to 4 otherwise), or 0: overlong forms, surrogates, code
// points above U+10FFFF and cut sequences do not count.
std::size_t ldifutf8length(std::string_view text, std::size_t i);
bool ldifvalidutf8(std::string_view text);
