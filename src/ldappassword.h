// Passwords the server stores hashed: a cleartext value checked against a
// stored hash, locally, for the schemes the servers write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class passwordcheck : std::uint8_t {
    match,       // the stored value is a hash of the cleartext
    differs,     // it is a hash of something else
    unknown,     // not a hash of a scheme known here, or not one that can be read
    costly,      // a hash made slower than any server makes it: not checked
    overbudget,  // the run's hash work is used up: not checked
};

// The work of one check, in rounds of PBKDF2 with SHA-512 for one block of
// output; the other schemes are weighted by what they cost beside it. A
// check is never given more than hashworkcap (ten times PBKDF2's usual
// 10,000 rounds, about a fifth of a second).
constexpr std::uint64_t hashworkcap = 100'000;
// What a run may spend beyond the usual hashes (about 20 checks at the
// cap), and what each check asked for adds (a usual bcrypt or yescrypt).
constexpr std::uint64_t hashrunallowance = 20 * hashworkcap;
constexpr std::uint64_t hashcheckallowance = 50'000;

// The hash work of one run. A stored hash is made to be slow, and anyone
// who may set their own password can make it slower: each check costs at
// most what the schemes' usual settings cost a few times over, and the run
// as a whole at most its allowance plus that of every check asked for,
// whatever the stored values say.
class hashbudget {
public:
    hashbudget() = default;
    hashbudget(std::uint64_t run, std::uint64_t percheck) : earned_(run), percheck_(percheck) {}
    // Whether a check of the given work may run; it is counted when so.
    // Each check asked for brings its allowance, whether it runs or not.
    bool spend(std::uint64_t work);
    // Whether a check was ever refused for the run's work.
    bool exhausted() const { return exhausted_; }
    std::uint64_t spent() const { return spent_; }

private:
    std::uint64_t earned_ = hashrunallowance;
    std::uint64_t percheck_ = hashcheckallowance;
    std::uint64_t spent_ = 0;
    bool exhausted_ = false;
};

// The scheme of a stored value ("SSHA" of "{SSHA}..."); empty when the
// value does not start with a scheme in braces.
std::string_view ldifpasswordscheme(std::string_view value);

// Checks cleartext against a stored value: {SHA}, {SSHA}, {SHA256},
// {SSHA256}, {SHA384}, {SSHA384}, {SHA512}, {SSHA512} (any letter case),
// {PBKDF2-SHA256} and {PBKDF2-SHA512} as "rounds$salt$hash" with the salt
// and hash in base64 (also with "." for "+" and without padding), and
// {CRYPT} through crypt(3) for DES, MD5, SHA-256/512, bcrypt and yescrypt
// settings. A value whose work is over the cap of its scheme (PBKDF2 rounds
// times output blocks, sha-crypt rounds, bcrypt cost, yescrypt memory) is
// costly and not computed; with a budget, one that would take the run over
// it is overbudget and not computed either.
passwordcheck ldifpasswordcheck(std::string_view stored, std::string_view cleartext,
                                hashbudget* budget = nullptr);

// The work a check of cleartext against stored takes from the budget: for a
// hash that is slow on purpose (PBKDF2, crypt(3)) and may be checked, its
// work; none for the quick digests, which the budget leaves alone, and for
// what is not checked at all (unknown, costly). ldifpasswordcheck with a
// budget spends exactly this before it computes.
std::optional<std::uint64_t> ldifpasswordcost(std::string_view stored, std::string_view cleartext);
