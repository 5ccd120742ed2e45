// Character-set conversion of plain LDIF values, from ldifcharset to
// ldapcharset, through one converter for the whole read.
#pragma once

#include <iconv.h>

#include <string>
#include <string_view>

class charsetconverter {
public:
    // Opens the converter; failure is fatal.
    charsetconverter(const std::string& to, const std::string& from);
    ~charsetconverter();
    charsetconverter(const charsetconverter&) = delete;
    charsetconverter& operator=(const charsetconverter&) = delete;

    // Converts the whole text; the output may need up to twice the input's
    // length. Returns 0, or -1 when the converter is closed or the text
    // cannot be converted.
    int convert(std::string_view in, std::string& out);
    // Closes the converter; failure is fatal. The destructor closes quietly.
    void close();

private:
    iconv_t cd_;
};
