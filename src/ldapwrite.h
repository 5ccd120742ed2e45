// The offline writer: change records into modfile, new entries into addfile.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "ldapcmp.h"
#include "ldapprofile.h"

class schemalist;

// The two offline files.
struct offlinefiles {
    std::string modfile;  // modifications and deletions
    std::string addfile;  // new entries
};

// Checks the two paths before any work is done: a symbolic link (other than
// one to a device or a FIFO) and one file named twice are fatal.
void ldifcheckofflinefiles(const offlinefiles& files);
void ldifofflineupdate(const changelist& changes, const schemalist& schema,
                       const profilerules& rules, const offlinefiles& files);
// Writes the rest of a value line after "name:", folded at 64 bytes.
void ldifwriteval(std::FILE* out, const char* data, std::uint64_t len, std::uint32_t valtype);
// True when the bytes read back from an LDIF line as exactly these bytes.
bool ldifsafestring(const char* data, std::uint64_t len);
