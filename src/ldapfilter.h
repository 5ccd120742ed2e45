// The search filter of the first matching pass.
#pragma once

#include <cstdint>
#include <string>

#include "ldapmisc.h"

class schemalist;

// Escapes every byte of the escape set as a backslash and two hex digits.
std::string ldiffilterescape(const char* data, std::uint64_t len);
// Builds "(&(group)(attr=value))" from the entry; -1 when the entry lacks
// the filter attribute.
int ldiffilterbuild(const ldifentry& entry, std::string& filter);
// Returns only when the filter attribute has an EQUALITY rule.
void ldiffiltercheck(const schemalist& schema);
