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
    // At the cap of the work one check may take: still checked.
    "{PBKDF2-SHA512}100000$MDEyMzQ1Njc4OWFiY2RlZg$CNkNWYLPw+TvvdyGAtZiK4qMS4PynzV75FK1+8LpJEyQUjBm"
    "5on4tViVrSG21RxRlywiL4E8jBdH3H418adZeg",
    // 50,000 rounds for each of two blocks of output.
    "{PBKDF2-SHA256}50000$MDEyMzQ1Njc4OWFiY2RlZg$XeH4UT5cN40GQN/n53XX1413qkC+DYenygnN0w9oCceTvqlQ2"
    "TxXQG/SbbRiF9eEK/qaFnsZcR+4TDTDUMe5zA",
    "{CRYPT}$6$rounds=100000$abcdefgh$hSmRjPqAPeIClg5Ma6vhdecLvQs2Sw/5dD7bCEQa.r9SY6xDZEmt0Eq6GpOw"
    "lHhmaaYy2A0ee.FWd1Hn.wd0M/",
    "{CRYPT}$5$rounds=100000$abcdefgh$QN6wy0V40PQCBz.OziQU9fb4yrXAwXXl7h4xjHkWdX.",
    "{CRYPT}$2b$04$abcdefghijklmnopqrstuu2Agl2BQuIWENhEIeGrih3DGsyWydi/i",
    "{CRYPT}$y$j9T$abcdefghijklmnop$dRL27ns4fbReDJ2qGHgmJVtvkXdkMs48SMEQOCBKko1",
    "{CRYPT}$1$abcdefgh$Ezy/7289va/MMoQrtJIRM1",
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
        // Methods whose cost is not told here: not run at all.
        "{CRYPT}$sha1$40000$abcdefgh$abcdefghijklmnopqrstuvwxyz01", "{CRYPT}_J9..abcdabcdefghijk",
        "{CRYPT}$md5,rounds=5000$abcdefgh$$abcdefghijklmnopqrstuv",
        "{CRYPT}$7$CU..../....abcdefgh$abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG",
        "{CRYPT}$y$jFTU0$abcdefghijklmnop$abcdefghijklmnopqrstuvwxyz0123456789ABCDE",
        "{CRYPT}$2b$1x$abcdefghijklmnopqrstuuabcdefghijklmnopqrstuvwxyz012",
        "{}abc",       // an empty scheme
        "{SS HA}abc",  // not a scheme name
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

// Values made to be slow: each is decided without being computed (the
// test would run for hours otherwise), as a value not checked here.
TEST(LdapPassword, HashesSlowerThanTheCapAreNotComputed)
{
    const std::string salt = "MDEyMzQ1Njc4OWFiY2RlZg";
    const std::string hash64 = std::string(86, 'A');      // 64 bytes
    const std::string hash1024 = std::string(1366, 'A');  // 1,024 bytes
    const std::string cases[] = {
        "{PBKDF2-SHA512}10000000$" + salt + "$" + hash1024,                   // hours
        "{PBKDF2-SHA512}100001$" + salt + "$" + hash64,                       // one round over
        "{PBKDF2-SHA512}10000$" + salt + "$" + hash1024,                      // 16 blocks of 10,000
        "{PBKDF2-SHA256}50001$" + salt + "$" + hash64,                        // 2 blocks of 50,001
        "{CRYPT}$2b$31$abcdefghijklmnopqrstuuabcdefghijklmnopqrstuvwxyz012",  // days
        "{CRYPT}$2y$13$abcdefghijklmnopqrstuuabcdefghijklmnopqrstuvwxyz012",
        "{CRYPT}$6$rounds=999999999$abcdefgh$abcdefghijklmnopqrstuvwxyz",  // a quarter of an hour
        "{CRYPT}$5$rounds=100001$abcdefgh$abcdefghijklmnopqrstuvwxyz",
        "{CRYPT}$y$jFT$abcdefghijklmnop$abcdefghijklmnopqrstuvwxyz0123456789ABCDE",
    };
    for (const std::string& stored : cases) {
        EXPECT_EQ(ldifpasswordcheck(stored, clear), passwordcheck::costly) << stored;
        hashbudget budget;
        EXPECT_EQ(ldifpasswordcheck(stored, clear, &budget), passwordcheck::costly) << stored;
        EXPECT_EQ(budget.spent(), 0u) << stored;
    }
}

// The run's hash work: each check asked for adds its allowance, a check
// runs only within what has been earned, and once the work is used up the
// fast schemes are still checked.
TEST(LdapPassword, TheRunsHashWorkIsBounded)
{
    // Checks at the cap, many more than the allowance pays for: the work
    // done stays within it, and some still run.
    hashbudget budget;
    std::uint64_t ran = 0;
    constexpr std::uint64_t asked = 1000;
    for (std::uint64_t i = 0; i < asked; ++i) ran += budget.spend(hashworkcap) ? 1 : 0;
    EXPECT_TRUE(budget.exhausted());
    EXPECT_LE(budget.spent(), hashrunallowance + asked * hashcheckallowance);
    EXPECT_EQ(budget.spent(), ran * hashworkcap);
    EXPECT_GT(ran, hashrunallowance / hashworkcap);
    EXPECT_LT(ran, asked);

    // Usual hashes, each within a check's own allowance, always run.
    hashbudget usual(0, hashcheckallowance);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(usual.spend(10'000));
    EXPECT_FALSE(usual.exhausted());

    // No work left: a slow value is not computed, a fast one still is.
    hashbudget none(0, 0);
    EXPECT_EQ(ldifpasswordcheck(hashes[9], clear, &none), passwordcheck::overbudget);
    EXPECT_EQ(ldifpasswordcheck(hashes[13], clear, &none), passwordcheck::overbudget);
    EXPECT_EQ(ldifpasswordcheck(hashes[1], clear, &none), passwordcheck::match);
    EXPECT_EQ(none.spent(), 0u);
    // With work left, the same value is checked and its work counted.
    hashbudget some(2000, 0);
    EXPECT_EQ(ldifpasswordcheck(hashes[9], clear, &some), passwordcheck::match);
    EXPECT_EQ(some.spent(), 1000u);
}

}  // namespace
