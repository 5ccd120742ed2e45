// The LDIF reader: unfolding, comments, the entry state machine and counts.
#pragma once

#include <optional>
#include <string>

#include "ldapmisc.h"

// Reads the file, or standard input when no path is given, into the list.
void ldifread(entrylist& entries, const std::optional<std::string>& path);
