#include "ldappassword.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "ldapbase64.h"
#include "ldaptext.h"

namespace {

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

// "rounds$salt$hash".
passwordcheck pbkdf2(const EVP_MD* md, std::string_view encoded, std::string_view cleartext)
{
    const std::size_t d1 = encoded.find('$');
    const std::size_t d2 = d1 == std::string_view::npos ? d1 : encoded.find('$', d1 + 1);
    if (d2 == std::string_view::npos) return passwordcheck::unknown;
    int rounds = 0;
    const auto [end, ec] = std::from_chars(encoded.data(), encoded.data() + d1, rounds);
    // A bound on the work one value may cost: far above what servers write.
    if (ec != std::errc() || end != encoded.data() + d1 || rounds < 1 || rounds > 10'000'000)
        return passwordcheck::unknown;
    const std::optional<std::string> salt = frombase64(encoded.substr(d1 + 1, d2 - d1 - 1));
    const std::optional<std::string> hash = frombase64(encoded.substr(d2 + 1));
    if (!salt || !hash || hash->empty() || hash->size() > 1024) return passwordcheck::unknown;
    std::string mine(hash->size(), '\0');
    if (PKCS5_PBKDF2_HMAC(cleartext.data(), static_cast<int>(cleartext.size()),
                          reinterpret_cast<const unsigned char*>(salt->data()),
                          static_cast<int>(salt->size()), rounds, md, static_cast<int>(mine.size()),
                          reinterpret_cast<unsigned char*>(mine.data())) != 1)
        return passwordcheck::unknown;
    return sameconst(mine, *hash) ? passwordcheck::match : passwordcheck::differs;
}

passwordcheck cryptcheck(std::string_view setting, std::string_view cleartext)
{
    // crypt(3) takes NUL-terminated text.
    if (cleartext.find('\0') != std::string_view::npos ||
        setting.find('\0') != std::string_view::npos || setting.empty())
        return passwordcheck::unknown;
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

passwordcheck ldifpasswordcheck(std::string_view stored, std::string_view cleartext)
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
    if (asciiequal(scheme, "PBKDF2-SHA512")) return pbkdf2(EVP_sha512(), rest, cleartext);
    if (asciiequal(scheme, "PBKDF2-SHA256")) return pbkdf2(EVP_sha256(), rest, cleartext);
    if (asciiequal(scheme, "CRYPT")) return cryptcheck(rest, cleartext);
    return passwordcheck::unknown;
}
