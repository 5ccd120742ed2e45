// The LDIF reader: unfolding, comments, the entry state machine and counts.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "ldapconf.h"
#include "ldapentry.h"
#include "ldapprofile.h"

// Reads the file, or standard input when no path is given, into the list.
void ldifread(entrylist& entries, const std::optional<std::string>& path,
              const charsetconf& charsets, const profilerules& rules);
// Reads an open stream into the list.
void ldifreadstream(entrylist& entries, std::FILE* in, const charsetconf& charsets,
                    const profilerules& rules);
// Reads a text as if it were the LDIF input.
void ldifreadtext(entrylist& entries, std::string_view text, const charsetconf& charsets,
                  const profilerules& rules);
