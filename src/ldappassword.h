// Passwords the server stores hashed: a cleartext value checked against a
// stored hash, locally, for the schemes the servers write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class passwordcheck : std::uint8_t {
    match,    // the stored value is a hash of the cleartext
    differs,  // it is a hash of something else
    unknown,  // not a hash of a scheme known here, or not one that can be read
};

// The scheme of a stored value ("SSHA" of "{SSHA}..."); empty when the
// value does not start with a scheme in braces.
std::string_view ldifpasswordscheme(std::string_view value);

// Checks cleartext against a stored value: {SHA}, {SSHA}, {SHA256},
// {SSHA256}, {SHA384}, {SSHA384}, {SHA512}, {SSHA512} (any letter case),
// {PBKDF2-SHA256} and {PBKDF2-SHA512} as "rounds$salt$hash" with the salt
// and hash in base64 (also with "." for "+" and without padding), and
// {CRYPT} through crypt(3).
passwordcheck ldifpasswordcheck(std::string_view stored, std::string_view cleartext);
