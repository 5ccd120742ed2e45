// Fuzzes what korvane reads from the directory's stored values before it
// compares them: the check of a cleartext password against a stored hash,
// and the comparison keys of the filter attribute's values. The input is a
// stored value and a cleartext, split at the first NUL byte.
//
// Properties: a check never runs past the run's hash budget; a {SHA} or
// {SSHA} hash made here of the cleartext matches it, and does not match a
// different cleartext; the scheme is the text in the leading braces; a
// case-ignore key does not see ASCII letter case or blanks, a case-exact
// key does not see blanks, an octet key is the value itself.
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzzutil.h"
#include "ldapbase64.h"
#include "ldapmatchkey.h"
#include "ldappassword.h"
#include "ldaptext.h"

namespace {

std::string base64(const std::string& bytes)
{
    std::string out(bytes.size() * 4 / 3 + 8, '\0');
    const std::int32_t n = b64_ntop(reinterpret_cast<const unsigned char*>(bytes.data()),
                                    bytes.size(), out.data(), out.size());
    fuzzutil::check(n >= 0, "base64 target too small");
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// "{SSHA}" + base64(SHA-1(cleartext + salt) + salt), or "{SHA}" without salt.
std::string sha1hash(std::string_view cleartext, std::string_view salt)
{
    std::string input(cleartext);
    input += salt;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    std::string raw(reinterpret_cast<const char*>(digest), sizeof digest);
    raw += salt;
    return (salt.empty() ? "{SHA}" : "{SSHA}") + base64(raw);
}

void checkpasswords(std::string_view stored, std::string_view cleartext)
{
    const std::string_view scheme = ldifpasswordscheme(stored);
    if (!scheme.empty()) {
        fuzzutil::check(stored.size() >= scheme.size() + 2 && stored[0] == '{' &&
                            stored.substr(1, scheme.size()) == scheme &&
                            stored[scheme.size() + 1] == '}',
                        "scheme is not the text in the leading braces");
    }

    // Small budgets, so that costly values are refused quickly.
    hashbudget budget(2 * hashworkcap, 0);
    const passwordcheck verdict = ldifpasswordcheck(stored, cleartext, &budget);
    fuzzutil::check(budget.spent() <= 2 * hashworkcap, "the run's hash budget was overspent");
    // What the pool of checks decides the budget by, before computing.
    const std::optional<std::uint64_t> cost = ldifpasswordcost(stored, cleartext);
    fuzzutil::check(verdict == passwordcheck::overbudget || budget.spent() == cost.value_or(0),
                    "a check spent other work than its cost");
    fuzzutil::check(verdict != passwordcheck::overbudget || cost.has_value(),
                    "a check without a cost was refused for the budget");
    if (verdict == passwordcheck::match) {
        fuzzutil::check(!scheme.empty(), "a value without a scheme matched");
    }

    // Hashes made here check against their cleartext.
    const std::string salt(stored.substr(0, 8));
    fuzzutil::check(ldifpasswordcheck(sha1hash(cleartext, salt), cleartext) == passwordcheck::match,
                    "an (S)SHA hash of the cleartext does not match it");
    const std::string other = std::string(cleartext) + "x";
    fuzzutil::check(ldifpasswordcheck(sha1hash(cleartext, salt), other) == passwordcheck::differs,
                    "an (S)SHA hash matches another cleartext");
}

std::string withoutblanks(std::string_view value)
{
    std::string out;
    for (char c : value)
        if (c != ' ') out += c;
    return out;
}

void checkkeys(std::string_view value)
{
    const std::optional<std::string> octets = ldifvaluekey(matchkey::octets, value);
    fuzzutil::check(octets && *octets == value, "an octet key is not the value");
    fuzzutil::check(!ldifvaluekey(matchkey::none, value), "a key without a rule");

    // Blanks added or taken away, and the other letter case.
    std::string spaced = " ";
    std::string flipped;
    for (char c : value) {
        spaced += c;
        spaced += ' ';
        flipped += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : asciilower(c);
    }
    const std::optional<std::string> ignore = ldifvaluekey(matchkey::caseignore, value);
    const std::optional<std::string> exact = ldifvaluekey(matchkey::caseexact, value);
    fuzzutil::check(ignore.has_value() == exact.has_value(), "keys for one kind only");
    if (!ignore) return;
    fuzzutil::check(*exact == withoutblanks(value), "a case-exact key keeps blanks");
    fuzzutil::check(ldifvaluekey(matchkey::caseexact, spaced) == exact,
                    "a case-exact key sees blanks");
    fuzzutil::check(ldifvaluekey(matchkey::caseignore, spaced) == ignore,
                    "a case-ignore key sees blanks");
    fuzzutil::check(ldifvaluekey(matchkey::caseignore, flipped) == ignore,
                    "a case-ignore key sees letter case");
    static_cast<void>(ldifmatchkey(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = (fuzzutil::quietlog(), true);
    (void)quiet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = text.find('\0');
    const std::string_view stored = text.substr(0, nul);
    const std::string_view cleartext =
        nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
    checkpasswords(stored, cleartext);
    checkkeys(text);
    return 0;
}
