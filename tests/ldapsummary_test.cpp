// The JSON text of the run summary: the keys in their order, null for what
// a run did not get as far as, and names that are not UTF-8 replaced rather
// than ending the run at its last step.
#include "ldapsummary.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A summary with few fields set is compared as a whole, which fixes key order, indentation and
// nulls. The fields are then filled and only the parts that change are looked for.
TEST(SummaryJson, KeysNullsAndBytesThatAreNotUtf8)
{
    runsummary s;
    s.start = 0;
    // 61 seconds after the epoch must come out as 00:01:01 in UTC.
    s.end = 61;
    // The byte 0xff cannot occur in UTF-8, so the output must hold the replacement character
    // U+FFFD, the bytes ef bf bd, in its place.
    s.profile = std::string("p\xff", 2);
    s.status = 1;
    s.error = "ldap_err2string(): Invalid credentials";
    const std::string text = ldifsummaryjson(s);
    const std::string want =
        "{\n"
        "  \"version\": \"1.0.0\",\n"
        "  \"start_time\": \"1970-01-01T00:00:00Z\",\n"
        "  \"end_time\": \"1970-01-01T00:01:01Z\",\n"
        "  \"profile\": \"p\xef\xbf\xbd\",\n"
        "  \"input_file\": null,\n"
        "  \"dry_run\": false,\n"
        "  \"exit_status\": 1,\n"
        "  \"error\": \"ldap_err2string(): Invalid credentials\",\n"
        "  \"entries_read\": null,\n"
        "  \"read_errors\": null,\n"
        "  \"entries_in_scope\": null,\n"
        "  \"entries_left_alone\": null,\n"
        "  \"delta\": null,\n"
        "  \"online_applied\": 0,\n"
        "  \"online_failed\": 0,\n"
        "  \"online_partial\": 0,\n"
        "  \"maxdelete_exceeded\": false\n"
        "}\n";
    EXPECT_EQ(text, want);

    s.input = "in \"quoted\".ldif";
    // The second number appears as entries_read and the last as read_errors.
    s.read = readcounts{10, 2, 6, 0, 1};
    s.inscope = 3;
    s.leftalone = 0;
    // Eight different numbers, so two counts written under each other's keys would show.
    s.delta = deltacounts{1, 2, 3, 4, 5, 6, 7, 8};
    const std::string full = ldifsummaryjson(s);
    EXPECT_NE(full.find("\"input_file\": \"in \\\"quoted\\\".ldif\""), std::string::npos) << full;
    EXPECT_NE(full.find("\"entries_read\": 2,\n  \"read_errors\": 1,\n  \"entries_in_scope\": 3,\n "
                        " \"entries_left_alone\": 0"),
              std::string::npos)
        << full;
    EXPECT_NE(full.find("\"modify_entries\": 1,\n    \"modify_replace_attributes\": 2,\n"
                        "    \"modify_add_attributes\": 3,\n    \"modify_delete_attributes\": 4,\n"
                        "    \"add_entries\": 5,\n    \"add_attributes\": 6,\n"
                        "    \"delete_entries\": 7,\n    \"rename_entries\": 8\n"),
              std::string::npos)
        << full;
}

}  // namespace
