// The local judgement of the lookups: rule kinds and value keys, the filter
// attribute's family as the schema's SUP chains give it, and the one
// judgement of a directory entry against the LDIF values it may answer.
#include "ldapmatchkey.h"

#include <string>
#include <vector>

#include "ldapschema.h"
#include "testutil.h"

namespace {

TEST(MatchKey, RulesAndKeys)
{
    EXPECT_EQ(ldifmatchkey("caseIgnoreMatch"), matchkey::caseignore);
    EXPECT_EQ(ldifmatchkey("CASEIGNOREIA5MATCH"), matchkey::caseignore);
    EXPECT_EQ(ldifmatchkey("2.5.13.2"), matchkey::caseignore);
    EXPECT_EQ(ldifmatchkey("caseExactMatch"), matchkey::caseexact);
    EXPECT_EQ(ldifmatchkey("octetStringMatch"), matchkey::octets);
    EXPECT_EQ(ldifmatchkey("telephoneNumberMatch"), matchkey::none);
    EXPECT_EQ(ldifmatchkey("integerMatch"), matchkey::none);

    EXPECT_EQ(ldifvaluekey(matchkey::caseignore, " A  b C "), "abc");
    EXPECT_EQ(ldifvaluekey(matchkey::caseexact, " A  b C "), "AbC");
    EXPECT_EQ(ldifvaluekey(matchkey::caseignore, "jos\xc3\xa9"), std::nullopt);
    EXPECT_EQ(ldifvaluekey(matchkey::caseexact, "a\tb"), std::nullopt);
    EXPECT_EQ(ldifvaluekey(matchkey::octets, std::string("\0\xff", 2)), std::string("\0\xff", 2));
    EXPECT_EQ(ldifvaluekey(matchkey::none, "a"), std::nullopt);
}

// The filter attribute 'key' (case-ignore), its subtypes by each way a SUP
// may name its parent, two types in a loop (each resolvable, since one has
// a rule of its own) and an unrelated type.
schemalist testschema()
{
    const std::string syntax = " SYNTAX 1.3.6.1.4.1.1466.115.121.1.15";
    const std::vector<std::string> descriptions{
        "( 0.9.1 NAME ( 'key' 'keyAlias' ) EQUALITY caseIgnoreMatch" + syntax + " )",
        "( 0.9.2 NAME 'byName' SUP key )",
        "( 0.9.3 NAME 'byOid' SUP 0.9.1 )",
        "( 0.9.4 NAME 'byAlias' SUP keyAlias )",
        "( 0.9.5 NAME 'deeper' SUP 0.9.3 )",
        "( 0.9.6 NAME 'loopA' EQUALITY caseIgnoreMatch SUP loopB" + syntax + " )",
        "( 0.9.7 NAME 'loopB' SUP loopA )",
        "( 0.9.8 NAME 'other' EQUALITY caseIgnoreMatch" + syntax + " )",
        "( 0.9.9 NAME 'subPassword' SUP 2.5.4.35 )",
        "( 2.5.4.35 NAME 'userPassword' EQUALITY octetStringMatch" + syntax + " )",
    };
    schemalist s;
    for (const std::string& d : descriptions) ldifschemaparse(s, d.c_str());
    ldifschemaresolve(s);
    return s;
}

std::size_t record(const schemalist& s, const char* name)
{
    const auto* hit = s.findname(name);
    EXPECT_NE(hit, nullptr) << name;
    return hit == nullptr ? 0 : hit->first;
}

// The one walk up a SUP chain, as its users see it: the filter attribute's
// family, the password types, and where a walk ends.
TEST(SupWalk, ReachesTheParentByNameOidAndAliasAndEndsOnALoop)
{
    testutil::logreset logreset;
    const schemalist s = testschema();
    matchjudge judge(s, "key");
    ASSERT_EQ(judge.kind(), matchkey::caseignore);
    using nk = matchjudge::namekind;
    const struct {
        const char* name;
        nk kind;
    } family[] = {
        {"key", nk::self},      {"KEYALIAS", nk::self},      {"key;x-opt", nk::family},
        {"byName", nk::family}, {"byOid", nk::family},       {"byAlias", nk::family},
        {"deeper", nk::family}, {"loopA", nk::other},        {"loopB", nk::other},
        {"other", nk::other},   {"noSuchType", nk::unknown},
    };
    for (const auto& row : family)
        EXPECT_EQ(judge.kindofname(ldifnameid(row.name)), row.kind) << row.name;

    const attrset passwords = ldifschemapasswords(s);
    EXPECT_TRUE(passwords.contains("subPassword"));
    EXPECT_FALSE(passwords.contains("loopB"));

    using supend = schemalist::supend;
    const struct {
        const char* from;
        const char* to;  // nullptr: stop nowhere
        supend end;
    } walks[] = {
        {"deeper", "key", supend::found},  {"byAlias", "key", supend::found},
        {"byOid", nullptr, supend::top},   {"loopB", "key", supend::cycle},
        {"loopA", nullptr, supend::cycle},
    };
    for (const auto& w : walks) {
        const std::size_t to = w.to != nullptr ? record(s, w.to) : s.records.size();
        const schemalist::supwalk walk =
            s.walksup(record(s, w.from), [&](std::size_t r) { return r == to; });
        EXPECT_EQ(walk.end, w.end) << w.from;
        if (w.end == supend::found) {
            EXPECT_EQ(walk.at, to) << w.from;
        }
    }
}

// A directory entry of one attribute judged against a few LDIF values, all
// offered as a probe by hash might offer them.
TEST(MatchJudgement, OneJudgementForEveryKindOfValue)
{
    testutil::logreset logreset;
    const schemalist s = testschema();
    matchjudge judge(s, "key");
    const struct {
        const char* what;
        const char* name;
        std::string value;
        std::vector<std::string> ldif;
        std::string want;  // verdicts by LDIF value number, or "undecidable"
        bool visible;
    } cases[] = {
        {"byte-equal", "key", "Abc", {"Abc"}, "0:certain", true},
        {"key-equal only", "key", "ABC", {"abc"}, "0:uncertain", true},
        {"equal but for spaces", "key", "a b", {"ab"}, "0:uncertain", true},
        {"byte-equal and key-equal values at once",
         "key",
         "Abc",
         {"abc", "Abc", "xyz"},
         "0:uncertain 1:certain",
         true},
        {"a value of another key offered", "key", "xyz", {"Abc"}, "", true},
        {"subtype", "byName", "Abc", {"Abc"}, "0:uncertain", false},
        {"subtype named by OID", "byOid", "Abc", {"Abc"}, "0:uncertain", false},
        {"subtype named by alias", "byAlias", "Abc", {"Abc"}, "0:uncertain", false},
        {"option", "key;x-opt", "Abc", {"Abc"}, "0:uncertain", false},
        {"another attribute", "other", "Abc", {"Abc"}, "", false},
        {"unknown name", "noSuchType", "Abc", {"Abc"}, "undecidable", false},
        {"non-ASCII under case-ignore", "key", "jos\xc3\xa9", {"jos\xc3\xa9"}, "undecidable", true},
    };
    for (const auto& c : cases) {
        ldifentry d;
        d.dn = "cn=x";
        d.attrs.add(c.name, c.value, VAL_DIRECTORY);
        std::string got;
        auto probe = [&](const std::string&, auto&& offer) {
            for (std::size_t i = 0; i < c.ldif.size(); ++i) offer(i, c.ldif[i]);
        };
        auto heard = [&](std::size_t i, matchverdict v) {
            got += (got.empty() ? "" : " ") + std::to_string(i) +
                   (v == matchverdict::certain ? ":certain" : ":uncertain");
        };
        const matchjudgement j = judge.judge(d, probe, heard);
        if (!j.decidable) got = "undecidable";
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_EQ(j.visible, c.visible) << c.what;
        EXPECT_EQ(j.answers, !c.want.empty() && c.want != "undecidable") << c.what;
    }
}

}  // namespace
