// Attributes that the server sends in ranges of values ("member;range=0-1499",
// as Active Directory answers for more than 1,500 values) are completed with
// further searches of the entry. The answers here are recorded ones, in the
// form such a server gives them; no server is needed.
#include <string>
#include <vector>

#include "ldappage.h"
#include "testutil.h"

namespace {

// One row of the table below: a description as it is passed in, and the parts expected back. Rows
// with ranged false never reach the comparison of attr, low and high, so their values there only
// fill the fields.
struct rangecase {
    const char* description;
    bool ranged;
    std::string attr;
    std::uint64_t low;
    std::optional<std::uint64_t> high;
};

TEST(LdapRanges, RangeOptionsAreRead)
{
    // The accepted rows show that the option's name matches in any case and that other options
    // keep their order around it: "member;x-a;Range=3-4;x-b" leaves "member;x-a;x-b". The refused
    // ones hold no range option, one named x-range, an end below its start (5-2), a start that is
    // no number, a missing dash and a missing start.
    const rangecase cases[] = {
        {"member;range=0-1499", true, "member", 0, 1499},
        {"member;range=1500-*", true, "member", 1500, std::nullopt},
        {"member;x-a;Range=3-4;x-b", true, "member;x-a;x-b", 3, 4},
        {"member", false, "", 0, std::nullopt},
        {"member;x-range=0-1", false, "", 0, std::nullopt},
        {"member;range=5-2", false, "", 0, std::nullopt},
        {"member;range=a-1", false, "", 0, std::nullopt},
        {"member;range=1", false, "", 0, std::nullopt},
        {"member;range=-*", false, "", 0, std::nullopt},
    };
    for (const rangecase& c : cases) {
        SCOPED_TRACE(c.description);
        const std::optional<rangeoption> r = ldifrangeoption(c.description);
        // A mismatch returns from the whole test, so later rows do not run. Past this check an
        // empty result belongs to a row that expects none.
        ASSERT_EQ(r.has_value(), c.ranged);
        if (!r) continue;
        EXPECT_EQ(r->attr, c.attr);
        EXPECT_EQ(r->low, c.low);
        // Compares two optionals: an open end ("*") must be nullopt, and a number there, even 0,
        // would not be equal to it.
        EXPECT_EQ(r->high, c.high);
    }
}

// Adds the values one by one under their name, in the order given. A name with an empty value list
// adds nothing, so it would not appear in the entry at all.
ldifentry entry(const std::string& dn,
                const std::vector<std::pair<std::string, std::vector<std::string>>>& attrs)
{
    ldifentry e;
    e.dnattr = "dn";
    e.dn = dn;
    for (const auto& [name, values] : attrs)
        for (const std::string& v : values) e.attrs.add(name, v, VAL_DIRECTORY);
    return e;
}

// Both ends are included, as in a range option: members(3, 5) gives u3, u4 and u5, the values of
// "range=3-5".
std::vector<std::string> members(int from, int to)
{
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("CN=u" + std::to_string(i) + ",DC=x");
    return out;
}

// Keeps the stored order of names and values, so comparing the result also checks positions. The
// DN is not part of it and needs a check of its own.
std::vector<std::pair<std::string, std::vector<std::string>>> contents(const ldifentry& e)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const ldifattr& a : e.attrs)
        out.emplace_back(a.name, std::vector<std::string>(a.values.begin(), a.values.end()));
    return out;
}

const std::string group = "CN=big,DC=x";

// The recorded answers of a server that sends three values a time: the
// part asked for, as it answers a base search for it.
std::optional<ldifentry> server(const std::string& dn, const std::string& attr)
{
    // Requests are matched by their exact text. One that starts at a wrong value or names another
    // entry gets no answer, which makes the completion fail.
    if (dn != group) return std::nullopt;
    if (attr == "member;range=3-*") return entry(dn, {{"member;range=3-5", members(3, 5)}});
    if (attr == "member;range=6-*") return entry(dn, {{"member;range=6-*", members(6, 7)}});
    return std::nullopt;
}

TEST(LdapRanges, APartialAttributeIsCompletedInItsPlace)
{
    // The ranged attribute stands between two others, so a completed one that moved to the end
    // would fail the comparison.
    ldifentry e = entry(
        group, {{"cn", {"big"}}, {"member;range=0-2", members(0, 2)}, {"description", {"d"}}});
    std::vector<std::string> asked;
    // The entry holds values 0 to 2, so the first request starts at 3. Its answer ends at 5, so
    // the next starts at 6, and the answer ending in "*" stops the searches with u0 to u7
    // collected.
    ASSERT_TRUE(ldifcompleteranges(e, [&](const std::string& dn, const std::string& attr) {
        asked.push_back(attr);
        return server(dn, attr);
    }));
    EXPECT_EQ(asked, (std::vector<std::string>{"member;range=3-*", "member;range=6-*"}));
    EXPECT_EQ(e.dn, group);
    EXPECT_EQ(contents(e),
              (std::vector<std::pair<std::string, std::vector<std::string>>>{
                  {"cn", {"big"}}, {"member", members(0, 7)}, {"description", {"d"}}}));
}

TEST(LdapRanges, AnEntryWithoutRangesIsLeftAsItIs)
{
    ldifentry e = entry(group, {{"cn", {"big"}}, {"member", members(0, 2)}});
    int asked = 0;
    // Returns no entry, so a needless search would show both in the counter and as a failed
    // completion.
    ASSERT_TRUE(ldifcompleteranges(e, [&](const std::string&, const std::string&) {
        ++asked;
        return std::optional<ldifentry>();
    }));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(contents(e), (std::vector<std::pair<std::string, std::vector<std::string>>>{
                               {"cn", {"big"}}, {"member", members(0, 2)}}));
}

// An answer that fails, lacks the next part or gives another one leaves
// the entry as it was and says so.
TEST(LdapRanges, AnAnswerWithoutTheNextPartFails)
{
    // The part held ends at 2, so only "member" from 3 on can continue it. The third case starts
    // at 4, which would lose value 3 unnoticed; the last has the right range under another name.
    const std::vector<std::pair<const char*, rangefetch>> cases = {
        {"search fails",
         [](const std::string&, const std::string&) { return std::optional<ldifentry>(); }},
        {"no part",
         [](const std::string& dn, const std::string&) {
             return std::optional<ldifentry>(entry(dn, {{"cn", {"big"}}}));
         }},
        {"another part",
         [](const std::string& dn, const std::string&) {
             return std::optional<ldifentry>(entry(dn, {{"member;range=4-*", members(4, 5)}}));
         }},
        {"another attribute",
         [](const std::string& dn, const std::string&) {
             return std::optional<ldifentry>(entry(dn, {{"memberOf;range=3-*", members(3, 5)}}));
         }},
    };
    for (const auto& [name, fetch] : cases) {
        SCOPED_TRACE(name);
        ldifentry e = entry(group, {{"member;range=0-2", members(0, 2)}});
        EXPECT_FALSE(ldifcompleteranges(e, fetch));
        // The name must still carry its range option: a failed completion may not leave values
        // under plain "member", where they would look like the full set.
        EXPECT_EQ(contents(e), (std::vector<std::pair<std::string, std::vector<std::string>>>{
                                   {"member;range=0-2", members(0, 2)}}));
    }
}

}  // namespace
