// The LDIF reader: unfolding, comments, the entry state machine and counts.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ldapconf.h"
#include "ldapentry.h"
#include "ldapparse.h"
#include "ldapprofile.h"

// What one read counted, as its "read:" lines show it.
struct readcounts {
    int lines = 0;
    int entries = 0;
    int attrs = 0;
    int empty = 0;
    int errors = 0;
    // The values of the filter attribute in records the reader did not
    // take (outside the base or the scope, a DN read before, lines outside
    // any record). Pass 2 deletes no entry that holds one of them.
    std::vector<std::string> skippedfiltervalues{};
};

// How the input is read: in pieces of whole lines of about chunksize
// bytes. A run keeps the defaults; the tests make the pieces tiny so that
// every place to cut is met.
struct readtuning {
    std::size_t chunksize = 64 * 1024;
    // Called after each piece, e.g. to take in what the directory sent
    // meanwhile.
    std::function<void()> between;
};

// Reads the file, or standard input when no path is given, into the list.
// A last line without its line end (a file cut short) is fatal. File URLs
// read only what urls allows (without: nothing under /proc, /sys or /dev).
readcounts ldifread(entrylist& entries, const std::optional<std::string>& path,
                    const charsetconf& charsets, const profilerules& rules,
                    const fileurlpolicy* urls = nullptr, const readtuning& tuning = {});
// Reads an open stream into the list.
readcounts ldifreadstream(entrylist& entries, std::FILE* in, const charsetconf& charsets,
                          const profilerules& rules, const fileurlpolicy* urls = nullptr,
                          const readtuning& tuning = {});
// Reads a text as if it were the LDIF input.
readcounts ldifreadtext(entrylist& entries, std::string_view text, const charsetconf& charsets,
                        const profilerules& rules, const fileurlpolicy* urls = nullptr,
                        const readtuning& tuning = {});
