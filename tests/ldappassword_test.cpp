// Cleartext passwords checked against stored hashes: every scheme with a
// value made elsewhere (Python's hashlib and crypt), a wrong cleartext, and
// stored values that cannot be read.
#include "ldappassword.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* clear = "s3cret pw";

const char* const hashes[] = {
    "{SHA}r+PQ/OnaVl2XSPhlHUY75Onr1SQ=",
    "{SSHA}+JB+Dh3Y51b69sqFvrFNr/i9SFEBAnNhbHRzYWx0",
    "{ssha}+JB+Dh3Y51b69sqFvrFNr/i9SFEBAnNhbHRzYWx0",
    "{SHA256}jp2xaZG0kpbmfb9Cwu/0osRVeIEqWOABMaD3Cibk0/I=",
    "{SSHA256}UA4aBjCEZmO0UJVYmXoH6oFLt3Fhlko2ipqjcTktEYoBAnNhbHRzYWx0",
    "{SHA384}6C5byvYD7hMdjTYxqwDC4q4TNSRZRE1xlDKwlct6KaS54lglGYQ/bb9UFHOJxYpD",
    "{SSHA384}2vYqrYe7Cc373xJhZNGtBz/qRQ27FK3uO09UY2DxXK8GVPv01CL198eSIQ0CFij9AQJzYWx0c2FsdA==",
    "{SHA512}fx0VZOsGSdL/"
    "mml0wLtDC5FwJLcLbRqmGCVn8UCTc12mOHVkyLA8ilKADjtQNX3OExotH51BkMTYgtruFu2CLA==",
    "{SSHA512}W6LFSKEcdVDnWNmoXfV2hc0yab/vOMQ7tcTaPhDTyH0WWZqaGmM3C/sRAu6u1nBKQ7Yn2C414xT2+"
    "zPsaZXOLwECc2FsdHNhbHQ=",
    "{PBKDF2-SHA512}1000$MDEyMzQ1Njc4OWFiY2RlZmdoaWorLz8.$xeCzoe3oR/ldhoOsg.zdlBfkUqMD8n2Q151qi1y4"
    "fcSI.eUuToxU7qbg1fg3i09IohmzFCAjiifFvl1azrnM/w",
    "{PBKDF2-SHA512}1000$MDEyMzQ1Njc4OWFiY2RlZmdoaWorLz8+$xeCzoe3oR/ldhoOsg+zdlBfkUqMD8n2Q151qi1y4"
    "fcSI+eUuToxU7qbg1fg3i09IohmzFCAjiifFvl1azrnM/w==",
    "{PBKDF2-SHA256}1000$MDEyMzQ1Njc4OWFiY2RlZmdoaWorLz8.$adPwpWGEhDY8Hob/n8pe924GYXw4lns11wwd4kl/"
    "5Hc",
    "{PBKDF2-SHA256}1000$MDEyMzQ1Njc4OWFiY2RlZmdoaWorLz8+$adPwpWGEhDY8Hob/n8pe924GYXw4lns11wwd4kl/"
    "5Hc=",
    "{CRYPT}$6$abcdefgh$Q79od5S64H3HA7HmwZZM7W.valdH4oN4pIpIosa/"
    "h.m73WJc1tuhEJP0/CJLNyKJsvaNSuTjzB8NCG8AEGe6k0",
    "{CRYPT}$5$abcdefgh$pp0lvXHqsIYpxnPbRMNj2PZM/.Dmn9EDXLaxA9Vv3z.",
};

TEST(LdapPassword, EverySchemeMatchesItsCleartextOnly)
{
    for (const char* stored : hashes) {
        SCOPED_TRACE(stored);
        EXPECT_EQ(ldifpasswordcheck(stored, clear), passwordcheck::match);
        for (const char* other : {"s3cret pW", "s3cret pw ", "", "s3cret"})
            EXPECT_EQ(ldifpasswordcheck(stored, other), passwordcheck::differs) << other;
    }
}

TEST(LdapPassword, ValuesThatCannotBeCheckedAreUnknown)
{
    const char* const cases[] = {
        "s3cret pw",                                      // no scheme: cleartext
        "{MD5}Xr4ilOzQ4PCOq3aQ0qbuaQ==",                  // a scheme not known here
        "{SSHA}not base64!",                              // not base64
        "{SSHA}AAAA",                                     // shorter than the digest
        "{SHA}+JB+Dh3Y51b69sqFvrFNr/i9SFEBAnNhbHRzYWx0",  // a salt where none belongs
        "{PBKDF2-SHA512}1000$c2FsdA",                     // no hash part
        "{PBKDF2-SHA512}x$c2FsdA$c2FsdA",                 // rounds not a number
        "{PBKDF2-SHA512}0$c2FsdA$c2FsdA",                 // no rounds
        "{PBKDF2-SHA512}99999999999$c2FsdA$c2FsdA",       // more rounds than is sane
        "{CRYPT}",                                        // no setting
        "{CRYPT}$9$unknown$method",                       // a method crypt(3) lacks
        "{}abc",                                          // an empty scheme
        "{SS HA}abc",                                     // not a scheme name
    };
    for (const char* stored : cases)
        EXPECT_EQ(ldifpasswordcheck(stored, clear), passwordcheck::unknown) << stored;
    EXPECT_EQ(ldifpasswordcheck(hashes[0], std::string("s3cret pw\0", 10)), passwordcheck::differs);
    EXPECT_EQ(ldifpasswordcheck("{CRYPT}$5$abcdefgh$x", std::string("a\0b", 3)),
              passwordcheck::unknown);
}

TEST(LdapPassword, SchemeOfAValue)
{
    EXPECT_EQ(ldifpasswordscheme("{SSHA}abc"), "SSHA");
    EXPECT_EQ(ldifpasswordscheme("{PBKDF2-SHA512}1$a$b"), "PBKDF2-SHA512");
    for (const char* none : {"plain", "{unclosed", "{}", "{a b}c", "x{SSHA}"})
        EXPECT_EQ(ldifpasswordscheme(none), "") << none;
}

}  // namespace
