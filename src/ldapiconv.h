// Character-set conversion of plain LDIF values, from ldifcharset to
// ldapcharset, through one converter for the whole run.
#pragma once

#include <string>

void ldificonvopen();
// Converts the whole text; the output may need up to twice the input's
// length. Returns 0, or -1 when the converter is closed or the text
// cannot be converted.
int ldificonv(const std::string& in, std::string& out);
void ldificonvclose();
