// The offline writer: change records into modfile, new entries into addfile.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "ldapcmp.h"

class schemalist;

void ldifofflineupdate(const changelist& changes, const schemalist& schema);
// Writes the rest of a value line after "name:", folded at 64 bytes.
void ldifwriteval(std::FILE* out, const char* data, std::uint64_t len, std::uint32_t valtype);
// True when the bytes read back from an LDIF line as exactly these bytes.
bool ldifsafestring(const char* data, std::uint64_t len);
