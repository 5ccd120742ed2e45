// The LDIF reader: unfolding, comments, the entry state machine and counts.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "ldapconf.h"
#include "ldapentry.h"
#include "ldapprofile.h"

// What one read counted, as its "read:" lines show it.
struct readcounts {
    int lines = 0;
    int entries = 0;
    int attrs = 0;
    int empty = 0;
    int errors = 0;
};

// Reads the file, or standard input when no path is given, into the list.
readcounts ldifread(entrylist& entries, const std::optional<std::string>& path,
                    const charsetconf& charsets, const profilerules& rules);
// Reads an open stream into the list.
readcounts ldifreadstream(entrylist& entries, std::FILE* in, const charsetconf& charsets,
                          const profilerules& rules);
// Reads a text as if it were the LDIF input.
void ldifreadtext(entrylist& entries, std::string_view text, const charsetconf& charsets,
                  const profilerules& rules);
