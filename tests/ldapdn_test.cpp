// DN handling: normalisation and the base test.
#include "ldapdn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ldaphandle.h"
#include "ldaplog.h"
#include "testutil.h"

namespace {

using strmap = std::map<std::string, std::string>;
using testutil::expectmessages;

// A configuration with the given profile parameters, read in-process;
// messages go to a log file of the test's own.
class Dn : public testutil::profiletest {};

// ---- DNs ----

TEST_F(Dn, NormDnRewritesAndWarnsOnlyOnRealChanges)
{
    load({});
    EXPECT_EQ(ldifnormdn("cn=a, dc=example, dc=com"), "cn=a,dc=example,dc=com");
    expectmessages(log(),
                   {"warning: dn normalized [cn=a, dc=example, dc=com]->[cn=a,dc=example,dc=com]"});
    clearlog();
    // Letter case alone and a DN in normal form log nothing.
    EXPECT_EQ(ldifnormdn("CN=A,DC=Example,dc=com"), "CN=A,DC=Example,dc=com");
    EXPECT_EQ(ldifnormdn("cn=a\\2Cb,dc=com"), "cn=a\\2Cb,dc=com");
    EXPECT_TRUE(log().empty());
    // The warning is a level 2 message.
    loglevel(1);
    EXPECT_EQ(ldifnormdn("cn=a,  o=b"), "cn=a,o=b");
    EXPECT_TRUE(log().empty());
    // Escaped commas and bytes beyond ASCII come back as hex escapes.
    loglevel(2);
    EXPECT_EQ(ldifnormdn("cn=a\\,b,o=caf\xc3\xa9"), "cn=a\\2Cb,o=caf\\C3\\A9");
    expectmessages(log(), {"warning: dn normalized [cn=a\\,b,o=caf[303][251]]->"
                           "[cn=a\\2Cb,o=caf\\C3\\A9]"});
}

// The library's own normal form, or nullopt for a DN it refuses.
std::optional<std::string> librarynorm(const std::string& dn)
{
    berval bv{dn.size(), const_cast<char*>(dn.data())};
    LDAPDN parsed = nullptr;
    if (ldap_bv2dn(&bv, &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) return std::nullopt;
    ldapdn holder(parsed);
    char* text = nullptr;
    if (ldap_dn2str(parsed, &text, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) return std::nullopt;
    ldapstring textholder(text);
    return std::string(text ? text : "");
}

// DNs that are taken as they stand must be exactly those the library gives
// back unchanged: every printable ASCII character (and a few others) in
// every part of a few DNs.
TEST(DnNorm, SameAsTheLibraryWhereverACharacterGoes)
{
    const std::string bases[] = {"uid=u0000984,ou=people,dc=example,dc=com", "CN=A,DC=Example",
                                 "a-b=c.d_e-f", "x1=0"};
    std::vector<std::string> extra = {"\x80", "\xc3\xa9", std::string(1, '\0'), "\t", "  "};
    for (int c = 0x20; c < 0x7f; ++c) extra.emplace_back(1, static_cast<char>(c));
    int plain = 0;
    for (const std::string& base : bases) {
        for (std::size_t at = 0; at <= base.size(); ++at) {
            for (const std::string& x : extra) {
                const std::string dn = base.substr(0, at) + x + base.substr(at);
                const std::optional<std::string> want = librarynorm(dn);
                std::string got;
                const bool ok = ldiftrynormdn(dn, got);
                ASSERT_EQ(ok, want.has_value()) << dn;
                if (ok) {
                    ASSERT_EQ(got, *want) << dn;
                }
                if (ok && got == dn) ++plain;
            }
        }
        std::string got;
        ASSERT_TRUE(ldiftrynormdn(base, got));
        EXPECT_EQ(got, base);
    }
    EXPECT_GT(plain, 100);
}

// The normal form of a normal form is itself: LDIF DNs are kept in normal
// form, and samedn normalises them again when a directory DN differs.
TEST(DnNorm, NormalFormIsItsOwnNormalForm)
{
    const std::string bases[] = {"cn=John Smith,ou=People,dc=example,dc=com",
                                 "UID=a+CN=b,DC=Example", "cn=#04024869,dc=x"};
    std::vector<std::string> extra = {"\xc3\xa9", "\\2C", "\\+", "  ", "\\ ", "\\4a", "\"", "#"};
    for (int c = 0x20; c < 0x7f; ++c) extra.emplace_back(1, static_cast<char>(c));
    int normalised = 0;
    for (const std::string& base : bases) {
        for (std::size_t at = 0; at <= base.size(); ++at) {
            for (const std::string& x : extra) {
                const std::string dn = base.substr(0, at) + x + base.substr(at);
                std::string once, twice;
                if (!ldiftrynormdn(dn, once)) continue;
                ASSERT_TRUE(ldiftrynormdn(once, twice)) << dn;
                ASSERT_EQ(twice, once) << dn;
                EXPECT_TRUE(samedn(dn, once)) << dn;
                if (once != dn) ++normalised;
            }
        }
    }
    EXPECT_GT(normalised, 100);
}

// The three strengths of "the same DN", each pair judged by all three.
TEST(DnSame, ThreeStrengths)
{
    const struct {
        const char* a;
        const char* b;
        bool bytes;
        bool normal;
        bool loose;
    } cases[] = {
        {"uid=a,dc=x", "uid=a,dc=x", true, true, true},
        {"uid=a,dc=x", "UID=A,DC=X", false, true, true},
        {"uid=a,dc=x", "uid=a, dc=x", false, true, true},
        {"uid=a,dc=x", "uid=\\61,dc=x", false, true, true},
        {"cn=J\xc3\xa9,dc=x", "cn=J\\C3\\A9,dc=x", false, true, true},
        {"cn=a b,dc=x", "cn=a  b,dc=x", false, false, true},
        {"cn=a b,dc=x", "cn=ab,dc=x", false, false, false},
        {"uid=a,dc=x", "uid=b,dc=x", false, false, false},
        {"uid=a,dc=x", "uid=a,dc=y", false, false, false},
        // Not DNs: compared as they stand, letter case and runs of blanks
        // aside as above.
        {"not a dn", "NOT A DN", false, true, true},
        {"not a  dn", "not a dn", false, false, true},
    };
    const foldequal same;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(samednbytes(c.a, c.b), c.bytes);
        EXPECT_EQ(samedn(c.a, c.b), c.normal);
        EXPECT_EQ(samedn(c.b, c.a), c.normal);
        EXPECT_EQ(same(loosednkey(c.a), loosednkey(c.b)), c.loose);
    }
}

TEST_F(Dn, NormDnInvalidIsFatal)
{
    load({});
    const std::string cases[] = {"foo", "cn=a,,o=b", std::string("cn=a\0b,o=c", 10)};
    for (const auto& dn : cases) {
        clearlog();
        EXPECT_THROW(ldifnormdn(dn), fatalerror);
        const std::string shown = dn.substr(0, dn.find('\0'));
        expectmessages(log(), {"error: invalid dn [" + shown + "]",
                               "ldap_str2dn() failed: file: ldapmisc, line: <N>",
                               "ldap_err2string(): Decoding error"});
    }
    // Parsed, but not valid UTF-8: it cannot be written back.
    clearlog();
    EXPECT_THROW(ldifnormdn("cn=a\xff,o=b"), fatalerror);
    expectmessages(log(), {"ldap_dn2str() failed: file: ldapmisc, line: <N>",
                           "ldap_err2string(): Encoding error"});
}

TEST_F(Dn, InBaseDnHonoursRdnBoundaries)
{
    // The reader hands over normalised DNs; the cases are normalised first.
    const struct {
        const char* base;
        const char* dn;
        bool inside;
    } cases[] = {
        {"dc=example,dc=com", "cn=a,dc=example,dc=com", true},
        {"dc=example,dc=com", "CN=A,DC=EXAMPLE,DC=COM", true},
        {"dc=example,dc=com", "dc=example,dc=com", true},
        {"dc=example,dc=com", "dc=com", false},
        {"dc=example,dc=com", "cn=a,dc=other,dc=com", false},
        {"dc=example,dc=com", "cn=a,xdc=example,dc=com", false},
        {"dc=example,dc=com", "", false},
        {"o=b", "cn=x,xo=b", false},
        {"o=b", "cn=x+o=b", false},
        {"o=b", "cn=x\\,o=b", false},
        {"o=b", "cn=x\\2Co=b", false},
        {"o=b", "cn=x\\\\,o=b", true},
        {"o=b", "cn=a\\,b,o=b", true},
        {"o=b", "cn=x,O=B", true},
        {"o=a\\,b", "cn=x,o=a\\2Cb", true},
        {"o=a\\2Cb", "cn=x,o=a\\,b", true},
        {"o=a\\,b", "cn=x,o=b", false},
        {"o=a\\,b", "o=a,o=b", false},
    };
    for (const auto& c : cases) {
        load({{"basedn", c.base}});
        const std::string dn = ldifnormdn(c.dn, false);
        EXPECT_EQ(ldifinbasedn(dn, rules().base()), c.inside) << c.base << " / " << c.dn;
        clearlog();
    }
}

TEST_F(Dn, InBaseDnWarnsAtEveryCallForAnUnnormalisedBase)
{
    load({{"basedn", "dc=example, dc=com"}});
    EXPECT_TRUE(ldifinbasedn("cn=a,dc=example,dc=com", rules().base()));
    EXPECT_FALSE(ldifinbasedn("cn=a,dc=other,dc=com", rules().base()));
    const std::string warning = "warning: dn normalized [dc=example, dc=com]->[dc=example,dc=com]";
    expectmessages(log(), {warning, warning});

    load({{"basedn", "foo"}});
    EXPECT_THROW(ldifinbasedn("cn=a,dc=com", rules().base()), fatalerror);
    expectmessages(log(),
                   {"error: invalid dn [foo]", "ldap_str2dn() failed: file: ldapmisc, line: <N>",
                    "ldap_err2string(): Decoding error"});
}

}  // namespace
