// The LDIF line parser: one unfolded line into a name, value and kind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ldapfile.h"

class charsetconverter;
struct fileurlconf;

// What a file URL may read. Never anything under /proc, /sys or /dev, nor
// one of the secret files (the configuration, the password file); with a
// base, only files in that folder tree, reached without a symbolic link.
struct fileurlpolicy {
    std::string base;                                              // resolved; empty: anywhere
    std::string givenbase;                                         // as configured
    std::shared_ptr<const filedesc> basedir;                       // the base, opened
    std::vector<std::pair<std::uint64_t, std::uint64_t>> secrets;  // device and inode
};
// The policy of the settings, the configuration file itself among the
// secret files. A base that does not exist lets no file be read.
fileurlpolicy ldiffileurlpolicy(const fileurlconf& conf, const std::string& configpath);

// Returns 0 (kind 0, 1 or 3 in valtype; for kind 3 name and value are
// empty) or -1 for a line that cannot be parsed. Plain values go through
// the converter when one is given.
int ldifparse(const std::string& line, std::string& name, std::string& value,
              std::uint32_t& valtype, charsetconverter* conv = nullptr,
              const fileurlpolicy* urls = nullptr);

// The same without copies and without the conversion: name and value are
// views into the line, or the value a view into store when it was decoded
// or read from a file.
int ldifparseview(std::string_view line, std::string_view& name, std::string_view& value,
                  std::string& store, std::uint32_t& valtype, const fileurlpolicy* urls = nullptr);
// The conversion of a plain value (kind 0) as ldifparse makes it: 0, or -1
// when the converter refuses it or nothing of it is left.
int ldifparseconvert(charsetconverter& conv, std::string_view text, std::string& value);

// Reads the value of a file URL (the text after "<" and its blanks).
int ldifparseurl(const std::string& url, std::string& value, const fileurlpolicy* urls = nullptr);
