// Runs whose comparison must settle where the server keeps a value in
// another but equal form: DN-valued members written in another case and
// spacing, object classes without their superiors, operational attributes
// in the export. They run against slapd and against 389 Directory Server.
#include <openssl/evp.h>

#include <string>

#include "korvaneruns.h"
#include "ldaptext.h"
#include "testutil.h"

namespace {

using namespace korvaneruns;
using testutil::runresult;

std::string group(const std::string& dn, const std::string& cn,
                  const std::vector<std::string>& members)
{
    std::string text =
        "dn: " + dn + "\nobjectClass: top\nobjectClass: groupOfNames\ncn: " + cn + "\n";
    for (const std::string& m : members) text += "member: " + m + "\n";
    return text + "\n";
}

// The DN as an export from elsewhere may write it: upper-case attribute
// names and a blank after every comma.
std::string shouted(const std::string& dn)
{
    std::string out;
    bool name = true;
    for (char c : dn) {
        if (c == '=') name = false;
        if (c == ',') {
            out += ", ";
            name = true;
            continue;
        }
        out += name ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    }
    return out;
}

// "{SSHA}" with the base64 of SHA-1(password salt) and the salt, made here
// with libcrypto alone.
std::string ssha(const std::string& password, const std::string& salt)
{
    unsigned char raw[EVP_MAX_MD_SIZE + 64];
    unsigned int length = 0;
    const std::string input = password + salt;
    EVP_Digest(input.data(), input.size(), raw, &length, EVP_sha1(), nullptr);
    salt.copy(reinterpret_cast<char*>(raw) + length, salt.size());
    unsigned char text[256];
    const int n = EVP_EncodeBlock(text, raw, static_cast<int>(length + salt.size()));
    return "{SSHA}" + std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
}

// Whether a simple bind as dn with the password succeeds.
bool binds(const std::string& dn, const std::string& password)
{
    const testutil::ldapenv& env = *testutil::ldapenvironment();
    return testutil::run({"ldapwhoami", "-x", "-H", env.url, "-D", dn, "-w", password}).status == 0;
}

TEST(ValueCompare, GroupMembersEqualAsDnsAreLeftAlone)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string& base = tree.dn;
    const std::string p1 = "uid=p1," + base, p2 = "uid=p2," + base, p3 = "uid=p3," + base;
    ASSERT_EQ(testutil::ldapadd(person(p1, "p1") + person(p2, "p2") + person(p3, "p3") +
                                group("cn=g1," + base, "g1", {p1, p2}) +
                                group("cn=g2," + base, "g2", {p2}))
                  .status,
              0);
    const std::map<std::string, std::string> groups = {
        {"basedn", base}, {"filter", "cn"}, {"group", "objectClass=groupOfNames"}};

    korvanerun run;
    // g1 holds the same members in another form; g2 gains p3.
    const std::string input = group("cn=g1," + base, "g1", {shouted(p2), shouted(p1)}) +
                              group("cn=g2," + base, "g2", {shouted(p2), p3});
    const runresult first = run(input, online, groups);
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(
        deltalines(first.out),
        (std::vector<std::string>{
            "delta:           1 modify    entries", "delta:           1 - replace attributes",
            "delta:           0 - add     attributes", "delta:           0 - delete  attributes",
            "delta:           0 add       entries", "delta:           0 - add     attributes",
            "delta:           0 delete    entries"}))
        << first.out;
    // The changed list went (the servers keep DNs without the blanks, slapd
    // also in lower case); the equal one stayed as it was.
    auto flat = [](const std::string& text) { return asciilower(replaceall(text, ", ", ",")); };
    EXPECT_EQ(flat(testutil::ldapdump("cn=g2," + base, "base", "(objectClass=*)", {"member"})),
              flat(testutil::sortldif("dn: cn=g2," + base + "\nmember: " + p2 + "\nmember: " + p3 +
                                      "\n\n")));
    EXPECT_EQ(
        testutil::ldapdump("cn=g1," + base, "base", "(objectClass=*)", {"member"}),
        testutil::sortldif("dn: cn=g1," + base + "\nmember: " + p1 + "\nmember: " + p2 + "\n\n"));

    // Written once more in the other form: nothing left to do.
    const std::string again = group("cn=g1," + base, "g1", {p1, shouted(p2)}) +
                              group("cn=g2," + base, "g2", {p2, shouted(p3)});
    const runresult second = run(again, online, groups);
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(deltalines(second.out), nothingleft) << second.out;
}

TEST(ValueCompare, ObjectClassesWithoutTheirSuperiorsSettle)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string& base = tree.dn;
    auto only = [&](const std::string& uid, const std::string& rest = "") {
        return "dn: uid=" + uid + "," + base + "\nobjectClass: inetOrgPerson\nuid: " + uid +
               "\ncn: " + uid + "\nsn: " + uid + "\n" + rest + "\n";
    };
    // One person already there with the whole chain, one new.
    ASSERT_EQ(testutil::ldapadd(person("uid=old," + base, "old")).status, 0);
    const std::map<std::string, std::string> profile = {{"basedn", base}};
    korvanerun run;
    const std::string input = only("old") + only("new");
    const runresult first = run(input, online, profile);
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(testutil::countmessages(first.out, "delta: +0 modify +entries"), 1) << first.out;
    const runresult second = run(input, online, profile);
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(deltalines(second.out), nothingleft) << second.out;

    // A class the entry lacks is still a change, sent as the LDIF says.
    const runresult third =
        run(only("old", "objectClass: extensibleObject\n") + only("new"), online, profile);
    EXPECT_EQ(third.status, 0) << third.out;
    EXPECT_EQ(testutil::countmessages(third.out, "delta: +1 - replace attributes"), 1) << third.out;
    EXPECT_NE(testutil::ldapdump("uid=old," + base, "base", "(objectClass=extensibleObject)"), "");
}

TEST(ValueCompare, OperationalAttributesInTheExportAreIgnored)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string& base = tree.dn;
    ASSERT_EQ(testutil::ldapadd(person("uid=there," + base, "there")).status, 0);
    const std::string stamps =
        "entryUUID: 0b3a5e5c-7c2e-103f-8c3a-4b1f0d8e1a11\n"
        "createTimestamp: 20240101000000Z\n"
        "modifyTimestamp: 20240102000000Z\n";
    const std::string input =
        person("uid=there," + base, "there", stamps) + person("uid=fresh," + base, "fresh", stamps);
    korvanerun run;
    const std::map<std::string, std::string> profile = {{"basedn", base}};
    const runresult first = run(input, online, profile);
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(testutil::countmessages(first.out, "delta: +0 modify +entries"), 1) << first.out;
    EXPECT_EQ(testutil::countmessages(first.out, "delta: +1 add +entries"), 1) << first.out;
    for (const char* name : {"entryUUID", "createTimestamp", "modifyTimestamp"})
        EXPECT_EQ(testutil::countmessages(first.out,
                                          std::string("warning: ignoring attribute \\[") + name +
                                              "\\]: the schema marks it NO-USER-MODIFICATION"),
                  1)
            << name << "\n"
            << first.out;
    const runresult second = run(input, online, profile);
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(deltalines(second.out), nothingleft) << second.out;
}

TEST(ValueCompare, CleartextPasswordsMatchStoredHashes)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string& base = tree.dn;
    const std::string dn = "uid=pw," + base;
    // The directory holds a hash made elsewhere.
    ASSERT_EQ(
        testutil::ldapadd(person(dn, "pw", "userPassword: " + ssha("pw-one", "salt4me") + "\n"))
            .status,
        0);
    ASSERT_TRUE(binds(dn, "pw-one"));
    const std::map<std::string, std::string> profile = {{"basedn", base}};
    korvanerun run;

    const runresult same = run(person(dn, "pw", "userPassword: pw-one\n"), online, profile);
    EXPECT_EQ(same.status, 0) << same.out;
    EXPECT_EQ(deltalines(same.out), nothingleft) << same.out;

    // A changed password is still set; the new one binds.
    const std::string changed = person(dn, "pw", "userPassword: pw-two\n");
    const runresult change = run(changed, online, profile, "2");
    EXPECT_EQ(change.status, 0) << change.out;
    EXPECT_EQ(testutil::countmessages(change.out, "delta: +1 - replace attributes"), 1)
        << change.out;
    EXPECT_EQ(change.out.find("pw-two"), std::string::npos);
    EXPECT_TRUE(binds(dn, "pw-two"));
    EXPECT_FALSE(binds(dn, "pw-one"));

    // What the server made of it (389 hashes it with its own scheme) is
    // left alone from then on.
    const runresult after = run(changed, online, profile);
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_EQ(deltalines(after.out), nothingleft) << after.out;
    if (testutil::dirsrv()) {
        EXPECT_EQ(
            testutil::ldapdump(dn, "base", "(objectClass=*)", {"userPassword"}).find("pw-two"),
            std::string::npos);
    }
}

// Stored hashes made to hold the run (hours, days, a quarter of an hour to
// check each): decided without being computed, replaced like a hash of an
// unknown scheme, and named at level 2 without the value.
TEST(ValueCompare, SlowStoredHashesAreReplacedUnchecked)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string& base = tree.dn;
    const struct {
        const char* uid;
        const char* scheme;
        std::string stored;
    } cases[] = {
        {"pbkdf2", "PBKDF2-SHA512",
         "{PBKDF2-SHA512}10000000$MDEyMzQ1Njc4OWFiY2RlZg$" + std::string(1366, 'A')},
        {"bcrypt", "CRYPT", "{CRYPT}$2b$31$abcdefghijklmnopqrstuuabcdefghijklmnopqrstuvwxyz012"},
        {"shacrypt", "CRYPT", "{CRYPT}$6$rounds=999999999$abcdefgh$" + std::string(86, 'x')},
    };
    std::string directory, input;
    for (const auto& c : cases) {
        const std::string dn = std::string("uid=") + c.uid + "," + base;
        directory += person(dn, c.uid, "userPassword: " + c.stored + "\n");
        input += person(dn, c.uid, std::string("userPassword: new-") + c.uid + "\n");
    }
    ASSERT_EQ(testutil::ldapadd(directory).status, 0);
    korvanerun run;
    const runresult r = run(input, online, {{"basedn", base}}, "2");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::countmessages(r.out, "delta: +3 - replace attributes"), 1) << r.out;
    // The log cuts long lines: the DN is matched up to the cut.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        const std::string dn = std::string("uid=") + c.uid + "," + base;
        EXPECT_EQ(testutil::countmessages(r.out, std::string("password: \\{") + c.scheme +
                                                     "\\} hash slower than is checked here, "
                                                     "replaced: uid=" +
                                                     c.uid + ",.*"),
                  1)
            << r.out;
        EXPECT_EQ(r.out.find(c.stored.substr(c.stored.find('}') + 1, 20)), std::string::npos);
        EXPECT_TRUE(binds(dn, std::string("new-") + c.uid));
    }
}

TEST(ValueCompare, AddonlyPasswordsGoIntoNewEntriesOnly)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    const std::string& base = tree.dn;
    const std::string there = "uid=there," + base, fresh = "uid=fresh," + base;
    ASSERT_EQ(testutil::ldapadd(
                  person(there, "there", "userPassword: " + ssha("chosen-by-user", "s@lt") + "\n"))
                  .status,
              0);
    const std::map<std::string, std::string> profile = {{"basedn", base},
                                                        {"addonly", "userPassword"}};
    const std::string input = person(there, "there", "userPassword: initial-there\n") +
                              person(fresh, "fresh", "userPassword: initial-fresh\n");
    korvanerun run;
    const runresult first = run(input, online, profile);
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(testutil::countmessages(first.out, "delta: +0 modify +entries"), 1) << first.out;
    EXPECT_EQ(testutil::countmessages(first.out, "delta: +1 add +entries"), 1) << first.out;
    EXPECT_TRUE(binds(fresh, "initial-fresh"));
    EXPECT_TRUE(binds(there, "chosen-by-user"));
    EXPECT_FALSE(binds(there, "initial-there"));

    // Nor is a password deleted that the LDIF leaves out.
    const runresult second = run(person(there, "there") + person(fresh, "fresh"), online, profile);
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(deltalines(second.out), nothingleft) << second.out;
    EXPECT_TRUE(binds(there, "chosen-by-user"));
    EXPECT_TRUE(binds(fresh, "initial-fresh"));
}

}  // namespace
