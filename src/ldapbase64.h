// Base64 with the standard alphabet and "=" padding.
#pragma once

#include <cstdint>
#include <string_view>

// Encodes srclength bytes; writes the text and a NUL. Returns the text
// length, or -1 when the target is too small.
std::int32_t b64_ntop(const unsigned char* src, std::uint64_t srclength, char* target,
                      std::uint64_t targsize);

// Decodes a NUL-terminated text, skipping whitespace. Returns the number of
// bytes decoded, or -1 for invalid text or a target that is too small.
std::int32_t b64_pton(const char* src, unsigned char* target, std::uint64_t targsize);
// The same for a text that ends at the end of the view or at its first NUL,
// whichever comes first.
std::int32_t b64_pton(std::string_view src, unsigned char* target, std::uint64_t targsize);
