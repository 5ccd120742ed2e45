// The checks of cleartext passwords against stored hashes, on one thread
// and on many: a run over a few hundred entries with hashes of several
// schemes (matching, differing, several values, more than the run's hash
// work allows) writes the same log, offline files, journal and summary
// whatever the number of threads.
#include <crypt.h>
#include <openssl/evp.h>

#include <memory>
#include <regex>
#include <string>

#include "korvaneruns.h"
#include "testutil.h"

namespace {

using namespace korvaneruns;
using testutil::runresult;

std::string base64(const std::string& bytes)
{
    std::string text(bytes.size() * 2 + 4, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

std::string ssha(const std::string& password, const std::string& salt)
{
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const std::string input = password + salt;
    EVP_Digest(input.data(), input.size(), raw, &length, EVP_sha1(), nullptr);
    return "{SSHA}" + base64(std::string(reinterpret_cast<char*>(raw), length) + salt);
}

std::string pbkdf2(bool sha512, int rounds, const std::string& password, const std::string& salt)
{
    const EVP_MD* md = sha512 ? EVP_sha512() : EVP_sha256();
    std::string hash(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), rounds, md, static_cast<int>(hash.size()),
                      reinterpret_cast<unsigned char*>(hash.data()));
    return std::string(sha512 ? "{PBKDF2-SHA512}" : "{PBKDF2-SHA256}") + std::to_string(rounds) +
           "$" + base64(salt) + "$" + base64(hash);
}

std::string shacrypt(const std::string& password, const std::string& salt)
{
    auto data = std::make_unique<crypt_data>();
    const std::string setting = "$5$rounds=1000$" + salt + "$";
    return std::string("{CRYPT}") + crypt_r(password.c_str(), setting.c_str(), data.get());
}

// A run's outputs with what differs from one run to the next anyway (time
// stamps, the run time) taken out.
struct outputs {
    std::string raw, log, modfile, addfile, journal, summary;
};

// The setting's own line in the log goes too.
std::string timeless(const std::string& text)
{
    static const std::regex iso("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
    static const std::regex runtime("time: +[0-9]+ seconds");
    static const std::regex setting(
        "T: config: processing parameter \\[global\\] hashthreads: "
        "[0-9]+\n");
    std::string out = std::regex_replace(testutil::normalize(text), iso, "TIME");
    out = std::regex_replace(out, runtime, "time: N seconds");
    return std::regex_replace(out, setting, "");
}

TEST(HashThreads, ManyPasswordChecksGiveTheSameRunOnOneThreadAndOnMany)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string& base = tree.dn;
    std::string directory, input;
    auto entry = [&](const std::string& uid, const std::vector<std::string>& stored,
                     const std::vector<std::string>& given) {
        const std::string dn = "uid=" + uid + "," + base;
        std::string have, want;
        for (const std::string& s : stored) have += "userPassword: " + s + "\n";
        for (const std::string& g : given) want += "userPassword: " + g + "\n";
        directory += person(dn, uid, have);
        input += person(dn, uid, want);
    };
    // First the hashes at the cap of one check's work, more of them than
    // the run's hash work allows (their values are no hash of anything:
    // computed, they differ), then every scheme matching and differing,
    // with now and then another hash at the cap, which fits again only
    // once the checks before it have brought enough work.
    const std::string capped =
        "{PBKDF2-SHA512}100000$MDEyMzQ1Njc4OWFiY2RlZg$" + base64(std::string(64, 'x'));
    for (int k = 0; k < 44; ++k) entry("cap" + std::to_string(k), {capped}, {"any"});
    for (int k = 0; k < 216; ++k) {
        const std::string uid = "pw" + std::to_string(k);
        const std::string pw = "secret-" + std::to_string(k);
        const std::string salt = "salt" + std::to_string(k);
        const bool same = k % 4 != 1;
        const std::string given = same ? pw : pw + "-new";
        switch (k % 6) {
            case 0:
                entry(uid, {ssha(pw, salt)}, {given});
                break;
            case 1:
            case 2:
                entry(uid, {pbkdf2(true, 50, pw, salt)}, {given});
                break;
            case 3:
                entry(uid, {pbkdf2(false, 40, pw, salt)}, {given});
                break;
            case 4:
                entry(uid, {shacrypt(pw, salt)}, {given});
                break;
            case 5:
                // Two values each: which hashes are checked depends on the
                // results before.
                entry(uid, {pbkdf2(true, 30, pw + "-b", salt), pbkdf2(true, 30, pw, salt)},
                      {given, pw + "-b"});
                break;
        }
        if (k % 9 == 8) entry("late" + std::to_string(k), {capped}, {"any"});
    }
    ASSERT_EQ(testutil::ldapadd(directory).status, 0);

    testutil::tempdir dir;
    const std::string input_path = dir.write("input.ldif", input);
    auto runwith = [&](const std::string& threads) {
        std::map<std::string, std::string> global = offline;
        global["modfile"] = dir.file("mod.ldif");
        global["addfile"] = dir.file("add.ldif");
        global["journal"] = dir.file("journal");
        if (!threads.empty()) global["hashthreads"] = threads;
        const std::string conf = dir.write("conf", testutil::config(global, {{"basedn", base}}));
        testutil::writefile(dir.file("journal"), "");
        const runresult r = testutil::korvane({"-c", conf, "-p", "test", "-d", "2", "-f",
                                               input_path, "-j", dir.file("summary.json")});
        EXPECT_EQ(r.status, 0) << r.out;
        return outputs{r.out,
                       timeless(r.out),
                       testutil::readfile(dir.file("mod.ldif")),
                       testutil::readfile(dir.file("add.ldif")),
                       timeless(testutil::readfile(dir.file("journal"))),
                       timeless(testutil::readfile(dir.file("summary.json")))};
    };
    const outputs one = runwith("1");
    // The run did check, match, differ and run out of hash work.
    EXPECT_EQ(testutil::countmessages(one.raw,
                                      "warning: password hashes: the run's hash work is "
                                      "used up, slow hashes from here on are replaced "
                                      "unchecked"),
              1)
        << one.log;
    const int refused = testutil::countmessages(
        one.raw, "password: \\{PBKDF2-SHA512\\} not checked, the run's hash work is used up.*");
    EXPECT_GT(refused, 0) << one.log;
    EXPECT_LT(refused, 44 + 24) << one.log;
    // Every hash at the cap (checked or not) and every changed password.
    EXPECT_EQ(testutil::countmessages(one.raw, "replace attr: uid=(cap|late).*"), 44 + 24)
        << one.log;
    EXPECT_GE(testutil::countmessages(one.raw, "replace attr: uid=pw.*"), 216 / 4) << one.log;
    EXPECT_NE(one.modfile.find("changetype: modify"), std::string::npos);
    EXPECT_NE(one.journal.find("userPassword"), std::string::npos);

    // 4, and one per core (the default).
    for (const std::string& threads : {std::string("4"), std::string("")}) {
        SCOPED_TRACE("hashthreads: " + (threads.empty() ? "unset" : threads));
        const outputs many = runwith(threads);
        EXPECT_EQ(many.log, one.log);
        EXPECT_EQ(many.modfile, one.modfile);
        EXPECT_EQ(many.addfile, one.addfile);
        EXPECT_EQ(many.journal, one.journal);
        EXPECT_EQ(many.summary, one.summary);
    }
}

}  // namespace
