// The LDIF line parser: one unfolded line into a name, value and kind.
#pragma once

#include <cstdint>
#include <string>

class charsetconverter;

// Returns 0 (kind 0, 1 or 3 in valtype; for kind 3 name and value are
// empty) or -1 for a line that cannot be parsed. Plain values go through
// the converter when one is given.
int ldifparse(const std::string& line, std::string& name, std::string& value,
              std::uint32_t& valtype, charsetconverter* conv = nullptr);

// Reads the value of a file URL (the text after "<" and its blanks).
int ldifparseurl(const std::string& url, std::string& value);
