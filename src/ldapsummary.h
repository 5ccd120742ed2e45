// The run summary: one JSON object that says what a run did, for a
// monitoring system to read instead of the log text.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "ldapread.h"
#include "ldapreview.h"
#include "ldapstat.h"

// What a run did; a value the run did not get as far as is left empty.
struct runsummary {
    std::time_t start = 0;
    std::time_t end = 0;
    std::string profile;
    std::optional<std::string> input;  // none: standard input
    bool dryrun = false;
    int status = 0;
    std::optional<std::string> error;  // the level-0 lines that ended the run
    std::optional<readcounts> read;
    std::optional<std::size_t> inscope;
    std::optional<std::size_t> leftalone;  // LDIF entries pass 1 left alone
    std::optional<deltacounts> delta;
    unsigned applied = 0;  // changes applied online
    unsigned failed = 0;   // changes of which a request failed online
    unsigned partial = 0;  // of those, modifications of which a part was applied
    bool maxdeleteexceeded = false;
    // A dry run's plan: every changed entry, its attributes and counts.
    std::optional<std::vector<reviewentry>> plan;
};

// The summary as JSON text, one object ended by a line feed.
std::string ldifsummaryjson(const runsummary& summary);
// Checks at the start of the run that the summary can be written to path,
// so that a mistyped path is known before anything is done; fatal if not.
void ldifchecksummary(const std::string& path);
// Writes the summary to path, replacing the file whole, or to standard
// error when path is "-". A failure is logged at level 0 and ends the run.
void ldifwritesummary(const std::string& path, const runsummary& summary);
