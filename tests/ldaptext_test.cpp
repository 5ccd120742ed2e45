// Text helpers: blank trimming.
#include "ldaptext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ldaplog.h"
#include "testutil.h"

namespace {

// ---- blank trimming ----

TEST(TrimBlanks, OnlySpacesAndTabsAtTheEnds)
{
    // Carriage return, newline, vertical tab and form feed are not blanks here and stay even at
    // the ends. Inner blanks stay too, and a text of blanks alone becomes empty.
    const std::pair<std::string, std::string> cases[] = {
        {"  cn\t ", "cn"}, {" my attr ", "my attr"}, {" \t  ", ""},        {"", ""},
        {"cn\r", "cn\r"},  {"\vcn\f", "\vcn\f"},     {"a \t b", "a \t b"}, {"\n cn", "\n cn"},
    };
    for (const auto& [in, out] : cases) {
        // trimblanks changes its argument in place, so it gets a copy.
        std::string text = in;
        trimblanks(text);
        EXPECT_EQ(text, out) << "[" << in << "]";
    }
}

}  // namespace
