// The offline writer: change records into modfile, new entries into addfile.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "ldapcmp.h"
#include "ldaplog.h"
#include "ldapprofile.h"

class schemalist;

// The two offline files.
struct offlinefiles {
    std::string modfile;  // modifications and deletions
    std::string addfile;  // new entries
};

// A file written whole or not at all; every failure ends the run, since a
// truncated output must never look like a finished one. A regular file (or
// a path that names nothing yet) is written to a new file of mode 0600
// beside it, which takes the final name only once all of it is on disk;
// whatever was there stays until then, and a failure removes the new file.
// A device or a FIFO is written in place and never replaced. A symbolic
// link is refused unless it leads to a device or a FIFO (/dev/stdout):
// following or replacing a link planted in a shared folder would overwrite
// somebody else's file.
class outputfile {
public:
    explicit outputfile(const std::string& path);
    ~outputfile();
    outputfile(const outputfile&) = delete;
    outputfile& operator=(const outputfile&) = delete;

    std::FILE* get() const { return f_.get(); }
    // Ends the run when a write has failed; line is the caller's.
    void check(int line);
    // Writes out everything; the file is complete on disk when this returns.
    void close(int line);
    // Gives the finished file its final name.
    void commit(int line);

private:
    void discard();
    [[noreturn]] void fail(const char* call, int line);
    std::string path_;
    std::string temp_;  // the new file while it is written
    fileptr f_;
};

// Refuses (fatally) a symbolic link at path unless it leads to a device or
// a FIFO.
void ldifrefuselink(const std::string& path);

// Writes one change as an LDIF change record ("changetype: add" for an
// addition), without the empty line that ends it.
void ldifwritechange(std::FILE* out, const deltaentry& e, const schemalist& schema,
                     const profilerules& rules);

// Writes an addition as an LDIF change record, as ldifwritechange does; it
// needs no schema.
void ldifwriteaddition(std::FILE* out, const deltaentry& e);

// Checks the two paths before any work is done: a symbolic link (other than
// one to a device or a FIFO) and one file named twice are fatal.
void ldifcheckofflinefiles(const offlinefiles& files);
void ldifofflineupdate(const changelist& changes, const schemalist& schema,
                       const profilerules& rules, const offlinefiles& files);
// Writes the rest of a value line after "name:", folded at 64 bytes.
void ldifwriteval(std::FILE* out, const char* data, std::uint64_t len, std::uint32_t valtype);
// True when the bytes read back from an LDIF line as exactly these bytes.
bool ldifsafestring(const char* data, std::uint64_t len);
