// The cost of checking one cleartext password against a stored hash, per
// scheme: what a run pays per entry whose directory password is a hash.
// Usage: pwbench [rounds of each check, default 200]
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ldappassword.h"

namespace {

std::string b64(const unsigned char* data, int size)
{
    // Base64 takes four characters per started group of three bytes, and EVP_EncodeBlock adds a
    // NUL. Twice the size plus four covers both: 28 bytes need 40 + 1 and get 60.
    std::string text(static_cast<std::size_t>(size) * 2 + 4, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, size);
    // The returned length leaves out the NUL, so this cuts it off along with the unused tail.
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// Builds "{name}rounds$salt$hash" with salt and hash in base64; the hash is as long as the digest
// of md, 32 bytes for SHA-256.
std::string pbkdf2(const EVP_MD* md, const char* name, int rounds, const std::string& clear)
{
    const unsigned char salt[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    // Room for a digest of up to 64 bytes, which SHA-512 fills completely.
    unsigned char hash[64];
    const int size = EVP_MD_get_size(md);
    PKCS5_PBKDF2_HMAC(clear.data(), static_cast<int>(clear.size()), salt, sizeof salt, rounds, md,
                      size, hash);
    return std::string("{") + name + "}" + std::to_string(rounds) + "$" + b64(salt, sizeof salt) +
           "$" + b64(hash, size);
}

}  // namespace

int main(int argc, char** argv)
{
    const int n = argc > 1 ? std::atoi(argv[1]) : 200;
    // The first three stored values are computed from this text, but the {CRYPT} one is a literal
    // and does not follow a change made here.
    const std::string clear = "correct horse battery staple";
    const struct {
        const char* label;
        std::string stored;
    } cases[] = {
        {"{SSHA}", "{SSHA}" +
                       [&] {
                           // SHA-1 over password and salt fills the first 20 bytes; the 8 salt
                           // bytes go after it in clear, since a check needs them to repeat the
                           // digest.
                           unsigned char d[20 + 8];
                           const std::string in = clear + "saltsalt";
                           EVP_Digest(in.data(), in.size(), d, nullptr, EVP_sha1(), nullptr);
                           std::copy_n("saltsalt", 8, d + 20);
                           return b64(d, sizeof d);
                       }()},
        {"{PBKDF2-SHA256} 10,000 rounds", pbkdf2(EVP_sha256(), "PBKDF2-SHA256", 10000, clear)},
        {"{PBKDF2-SHA512} 10,000 rounds", pbkdf2(EVP_sha512(), "PBKDF2-SHA512", 10000, clear)},
        {"{CRYPT} $6$ (5,000 rounds)",
         "{CRYPT}$6$abcdefgh$VN7LMkaLOrsMSWYHlf/ovyaWJao3Zm4TBZ4xfZWXb3l5At21Utq1nOJwr6vKh6Wgb2f1"
         "irZkd2TDXRV6cwWw51"},
    };
    for (const auto& c : cases) {
        int matched = 0;
        // The stored values are complete by now, so the time covers the checks alone.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i)
            matched += ldifpasswordcheck(c.stored, clear) == passwordcheck::match ? 1 : 0;
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        std::printf("%-32s %8.3f ms per check (%d of %d matched)\n", c.label, ms / n, matched, n);
    }
    return 0;
}
