// The lookups' keys against what slapd's matching rules merge: wherever the
// server takes two values for equal, their keys are equal or one value has
// none (it is left to the server). The rule facts' OIDs are the server's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldapbase64.h"
#include "ldapfilter.h"
#include "ldapmatchkey.h"
#include "ldapschema.h"
#include "testutil.h"

namespace {

using testutil::ldapdump;

std::string base64(const std::string& v)
{
    // Base64 makes 4 characters of each started group of 3 bytes, and b64_ntop() wants room for a
    // closing NUL as well. 10 bytes give 4 * (3 + 1) + 1 = 17, just enough; a multiple of 3 leaves
    // 4 bytes to spare.
    std::string out(4 * (v.size() / 3 + 1) + 1, '\0');
    const std::int32_t n = b64_ntop(reinterpret_cast<const unsigned char*>(v.data()), v.size(),
                                    out.data(), out.size());
    // Cuts off the NUL and the slack. A negative result means failure and gives an empty string.
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

TEST(MatchKeyServer, RuleFactsNameTheServersOids)
{
    KORVANE_REQUIRE_LDAP();
    const std::string rules = ldapdump(testutil::ldapenvironment()->schemabase, "base",
                                       "(objectClass=subschema)", {"matchingRules"});
    const struct {
        const char* name;
        bool published;  // slapd lists it
    } cases[] = {
        {"caseIgnoreMatch", true},       {"caseIgnoreIA5Match", true},
        {"caseExactMatch", true},        {"caseExactIA5Match", true},
        {"octetStringMatch", true},      {"numericStringMatch", true},
        {"integerMatch", true},          {"booleanMatch", true},
        {"generalizedTimeMatch", true},  {"uTCTimeMatch", false},
        {"objectIdentifierMatch", true}, {"distinguishedNameMatch", true},
        {"uniqueMemberMatch", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const matchrule* rule = ldifmatchrule(c.name);
        ASSERT_NE(rule, nullptr);
        // Compares pointers: name and OID must lead to the same record, not merely to equal ones.
        EXPECT_EQ(ldifmatchrule(rule->oid), rule);
        // The server's description of the rule, up to its name.
        const std::string named = " NAME '" + std::string(c.name) + "'";
        const std::size_t at = rules.find(named);
        EXPECT_EQ(at != std::string::npos, c.published);
        if (at == std::string::npos) continue;
        // For a match on the first line rfind() gives npos, and npos + 1 wraps to 0, the start of
        // the text.
        const std::size_t line = rules.rfind('\n', at) + 1;
        EXPECT_EQ(rules.substr(line, at - line), "matchingRules: ( " + std::string(rule->oid));
    }
}

TEST(MatchKeyServer, CaseIgnoreKeysNeverSplitWhatTheServerMerges)
{
    KORVANE_REQUIRE_LDAP();
    const struct {
        const char* stored;
        const char* asked;
        bool merges;  // slapd's caseIgnoreMatch takes them for equal
    } cases[] = {
        {"John Smith", "john smith", true},
        {"John  Smith", "JOHN SMITH", true},
        {" John Smith ", "john smith", true},
        {"John Smith", "JohnSmith", false},
        {"Jos\xc3\x89", "jos\xc3\xa9", true},   // E with acute, both cases
        {"Jos\xc3\xa9", "Jose\xcc\x81", true},  // composed and decomposed
        {"\xe2\x84\xaa"
         "elvin",
         "kelvin", true},  // KELVIN SIGN
        {"\xef\xac\x81"
         "ne",
         "fine", true},  // the ligature fi
        {"\xef\xbc\xa1"
         "bc",
         "abc", true},  // full-width A
        {"Stra\xc3\x9f"
         "e",
         "strasse", false},                                              // sharp s
        {"\xce\xa3\xce\xbf\xcf\x86", "\xcf\x83\xce\xbf\xcf\x86", true},  // Greek capital sigma
    };
    const testutil::ldapsubtree tree;
    std::string ldif;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string v = cases[i].stored;
        // Base64 (the double colon) because a plain LDIF line would lose the leading blank of "
        // John Smith " and cannot hold bytes beyond ASCII.
        ldif += "dn: ou=row" + std::to_string(i) + "," + tree.dn +
                "\nobjectClass: organizationalUnit\nou: row" + std::to_string(i) +
                "\ndescription:: " + base64(v) + "\n\n";
    }
    // Stops the test on failure: without the entries each search would come back empty, and the
    // pairs that should not merge would pass for nothing.
    ASSERT_EQ(testutil::ldapadd(ldif).status, 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::to_string(i) + ": " + c.stored + " | " + c.asked);
        const std::string asked = c.asked;
        // Rows 0 to 3 all hold a form of John Smith, so one search may return several rows; what
        // counts is whether the case's own row is among them.
        const std::string found =
            ldapdump(tree.dn, "one",
                     "(description=" + ldiffilterescape(asked.data(), asked.size()) + ")", {"ou"});
        // The newline ends the number: without it row10 in the answer would pass for row1.
        const bool merged = found.find("ou: row" + std::to_string(i) + "\n") != std::string::npos;
        EXPECT_EQ(merged, c.merges);
        const std::optional<std::string> a = ldifvaluekey(matchkey::caseignore, c.stored);
        const std::optional<std::string> b = ldifvaluekey(matchkey::caseignore, c.asked);
        // Checked in one direction only. Values the server keeps apart may share a key, as "John
        // Smith" and "JohnSmith" do because keys drop spaces. Where a value has no key, only the
        // server's answer is tested.
        if (merged && a && b) {
            EXPECT_EQ(*a, *b);
        }
    }
}

}  // namespace
