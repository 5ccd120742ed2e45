#include "ldappassword.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "ldapbase64.h"
#include "ldaptext.h"

namespace {

// The caps of the schemes' own settings, near what servers write.
constexpr std::uint64_t maxwork = hashworkcap;
constexpr std::uint64_t maxshacryptrounds = 100'000;  // 20 times the usual 5,000
constexpr int maxbcryptcost = 12;                     // the usual 10 to 12
constexpr int maxyescryptlog2n = 13;                  // twice the usual 4,096
// What a round of bcrypt's 2^cost costs beside one of PBKDF2.
constexpr std::uint64_t bcryptweight = 50;

// Base64 text as bytes; the adapted alphabet ("." for "+") and missing
// padding are accepted. None for text that is not base64.
std::optional<std::string> frombase64(std::string_view text)
{
    std::string padded(text);
    for (char& c : padded)
        if (c == '.') c = '+';
    while (padded.size() % 4 != 0) padded += '=';
    std::string out(padded.size() / 4 * 3 + 3, '\0');
    const std::int32_t n =
        b64_pton(padded.c_str(), reinterpret_cast<unsigned char*>(out.data()), out.size());
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool sameconst(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> digest(const EVP_MD* md, std::string_view cleartext,
                                  std::string_view salt)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), cleartext.data(), cleartext.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out, &length) != 1)
        return std::nullopt;
    return std::string(reinterpret_cast<char*>(out), length);
}

// {SHA...}: the digest; {SSHA...}: the digest of the cleartext and the salt,
// then the salt.
passwordcheck salted(const EVP_MD* md, std::string_view encoded, std::string_view cleartext,
                     bool withsalt)
{
    const std::optional<std::string> raw = frombase64(encoded);
    const std::size_t size = static_cast<std::size_t>(EVP_MD_get_size(md));
    if (!raw || raw->size() < size || (!withsalt && raw->size() != size))
        return passwordcheck::unknown;
    const std::string_view hash = std::string_view(*raw).substr(0, size);
    const std::string_view salt = std::string_view(*raw).substr(size);
    const std::optional<std::string> mine = digest(md, cleartext, salt);
    if (!mine) return passwordcheck::unknown;
    return sameconst(*mine, hash) ? passwordcheck::match : passwordcheck::differs;
}

// "rounds$salt$hash", read; the work of checking it (PBKDF2's rounds
// times its blocks of output). None for text that is not of that form.
struct pbkdf2setting {
    int rounds = 0;
    std::string salt;
    std::string hash;
    std::uint64_t work = 0;
};

std::optional<pbkdf2setting> pbkdf2read(const EVP_MD* md, std::string_view encoded)
{
    const std::size_t d1 = encoded.find('$');
    const std::size_t d2 = d1 == std::string_view::npos ? d1 : encoded.find('$', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    pbkdf2setting out;
    const auto [end, ec] = std::from_chars(encoded.data(), encoded.data() + d1, out.rounds);
    if (ec != std::errc() || end != encoded.data() + d1 || out.rounds < 1) return std::nullopt;
    std::optional<std::string> salt = frombase64(encoded.substr(d1 + 1, d2 - d1 - 1));
    std::optional<std::string> hash = frombase64(encoded.substr(d2 + 1));
    if (!salt || !hash || hash->empty()) return std::nullopt;
    out.salt = std::move(*salt);
    out.hash = std::move(*hash);
    // Every block of output takes all the rounds again.
    const auto size = static_cast<std::size_t>(EVP_MD_get_size(md));
    const std::uint64_t blocks = (out.hash.size() + size - 1) / size;
    out.work = static_cast<std::uint64_t>(out.rounds) * blocks;
    return out;
}

passwordcheck pbkdf2(const EVP_MD* md, std::string_view encoded, std::string_view cleartext,
                     hashbudget* budget)
{
    const std::optional<pbkdf2setting> s = pbkdf2read(md, encoded);
    if (!s) return passwordcheck::unknown;
    if (s->work > maxwork) return passwordcheck::costly;
    if (budget != nullptr && !budget->spend(s->work)) return passwordcheck::overbudget;
    std::string mine(s->hash.size(), '\0');
    if (PKCS5_PBKDF2_HMAC(cleartext.data(), static_cast<int>(cleartext.size()),
                          reinterpret_cast<const unsigned char*>(s->salt.data()),
                          static_cast<int>(s->salt.size()), s->rounds, md,
                          static_cast<int>(mine.size()),
                          reinterpret_cast<unsigned char*>(mine.data())) != 1)
        return passwordcheck::unknown;
    return sameconst(mine, s->hash) ? passwordcheck::match : passwordcheck::differs;
}

// The position of a character in crypt's base64 alphabet, or -1.
int cryptdigit(char c)
{
    static constexpr std::string_view alphabet =
        "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const std::size_t at = alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// A whole number of decimal digits only.
std::optional<std::uint64_t> decimal(std::string_view text)
{
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// The work crypt(3) does for a setting (see maxwork), or why it is not run:
// unknown for a method whose cost cannot be told here, costly over the cap.
struct cryptwork {
    std::uint64_t work = 0;
    passwordcheck refusal = passwordcheck::match;  // match: it may run
};

cryptwork cryptcost(std::string_view setting)
{
    auto field = [&](std::size_t from) {
        const std::size_t end = setting.find('$', from);
        return end == std::string_view::npos ? std::string_view()
                                             : setting.substr(from, end - from);
    };
    const cryptwork unknown{0, passwordcheck::unknown}, costly{0, passwordcheck::costly};
    if (setting.size() == 13 && setting.front() != '$') {
        // Traditional DES: 25 rounds of one block.
        for (char c : setting)
            if (cryptdigit(c) < 0) return unknown;
        return {1, passwordcheck::match};
    }
    if (setting.starts_with("$1$")) return {100, passwordcheck::match};  // 1,000 rounds of MD5
    if (setting.starts_with("$5$") || setting.starts_with("$6$")) {
        static constexpr std::string_view roundsis = "rounds=";
        std::uint64_t rounds = 5000;
        if (setting.substr(3).starts_with(roundsis)) {
            const std::optional<std::uint64_t> n = decimal(field(3 + roundsis.size()));
            if (!n) return unknown;
            rounds = std::max<std::uint64_t>(*n, 1000);  // crypt(3) takes no fewer
        }
        if (rounds > maxshacryptrounds) return costly;
        return {rounds, passwordcheck::match};
    }
    if (setting.starts_with("$2a$") || setting.starts_with("$2b$") || setting.starts_with("$2y$")) {
        const std::optional<std::uint64_t> cost = decimal(field(4));
        if (!cost || field(4).size() != 2) return unknown;
        if (*cost > static_cast<std::uint64_t>(maxbcryptcost)) return costly;
        return {(std::uint64_t{1} << *cost) * bcryptweight, passwordcheck::match};
    }
    if (setting.starts_with("$y$")) {
        // The usual parameters only: flags "j", then the memory (log2 of N
        // less one) and the block size r in one digit each. Longer ones
        // (parallelism, time, a ROM) are not told apart here.
        const std::string_view params = field(3);
        if (params.size() != 3 || params[0] != 'j') return unknown;
        const int log2n = cryptdigit(params[1]) + 1;
        const int r = cryptdigit(params[2]) + 1;
        if (log2n < 1 || r < 1 || r > 32) return unknown;
        if (log2n > maxyescryptlog2n) return costly;
        return {(std::uint64_t{1} << log2n) * static_cast<std::uint64_t>(r) / 2,
                passwordcheck::match};
    }
    // Other methods have costs of their own (sunmd5, sha1crypt, BSDi
    // rounds, scrypt): not checked here.
    return unknown;
}

passwordcheck cryptcheck(std::string_view setting, std::string_view cleartext, hashbudget* budget)
{
    // crypt(3) takes NUL-terminated text.
    if (cleartext.find('\0') != std::string_view::npos ||
        setting.find('\0') != std::string_view::npos || setting.empty())
        return passwordcheck::unknown;
    const cryptwork cost = cryptcost(setting);
    if (cost.refusal != passwordcheck::match) return cost.refusal;
    if (budget != nullptr && !budget->spend(cost.work)) return passwordcheck::overbudget;
    const std::string key(cleartext), salt(setting);
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r(key.c_str(), salt.c_str(), data.get());
    // A failure returns NULL or a text starting with "*".
    if (out == nullptr || out[0] == '*') return passwordcheck::unknown;
    return sameconst(out, setting) ? passwordcheck::match : passwordcheck::differs;
}

}  // namespace

std::string_view ldifpasswordscheme(std::string_view value)
{
    if (value.empty() || value.front() != '{') return {};
    const std::size_t close = value.find('}');
    if (close == std::string_view::npos || close == 1) return {};
    const std::string_view scheme = value.substr(1, close - 1);
    for (char c : scheme)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
            return {};
    return scheme;
}

bool hashbudget::spend(std::uint64_t work)
{
    earned_ += percheck_;
    if (work > earned_ - spent_) {
        exhausted_ = true;
        return false;
    }
    spent_ += work;
    return true;
}

passwordcheck ldifpasswordcheck(std::string_view stored, std::string_view cleartext,
                                hashbudget* budget)
{
    const std::string_view scheme = ldifpasswordscheme(stored);
    if (scheme.empty()) return passwordcheck::unknown;
    const std::string_view rest = stored.substr(scheme.size() + 2);
    const struct {
        const char* name;
        const EVP_MD* (*md)();
        bool salt;
    } digests[] = {
        {"SHA", EVP_sha1, false},      {"SSHA", EVP_sha1, true},      {"SHA256", EVP_sha256, false},
        {"SSHA256", EVP_sha256, true}, {"SHA384", EVP_sha384, false}, {"SSHA384", EVP_sha384, true},
        {"SHA512", EVP_sha512, false}, {"SSHA512", EVP_sha512, true},
    };
    for (const auto& d : digests)
        if (asciiequal(scheme, d.name)) return salted(d.md(), rest, cleartext, d.salt);
    if (asciiequal(scheme, "PBKDF2-SHA512")) return pbkdf2(EVP_sha512(), rest, cleartext, budget);
    if (asciiequal(scheme, "PBKDF2-SHA256")) return pbkdf2(EVP_sha256(), rest, cleartext, budget);
    if (asciiequal(scheme, "CRYPT")) return cryptcheck(rest, cleartext, budget);
    return passwordcheck::unknown;
}

std::optional<std::uint64_t> ldifpasswordcost(std::string_view stored, std::string_view cleartext)
{
    const std::string_view scheme = ldifpasswordscheme(stored);
    if (scheme.empty()) return std::nullopt;
    const std::string_view rest = stored.substr(scheme.size() + 2);
    const EVP_MD* md = asciiequal(scheme, "PBKDF2-SHA512")   ? EVP_sha512()
                       : asciiequal(scheme, "PBKDF2-SHA256") ? EVP_sha256()
                                                             : nullptr;
    if (md != nullptr) {
        const std::optional<pbkdf2setting> s = pbkdf2read(md, rest);
        if (!s || s->work > maxwork) return std::nullopt;
        return s->work;
    }
    if (!asciiequal(scheme, "CRYPT")) return std::nullopt;
    if (cleartext.find('\0') != std::string_view::npos ||
        rest.find('\0') != std::string_view::npos || rest.empty())
        return std::nullopt;
    const cryptwork cost = cryptcost(rest);
    if (cost.refusal != passwordcheck::match) return std::nullopt;
    return cost.work;
}
