// The search filters built from the profile's group and filter attribute:
// one entry's lookup, several values at once, and the checks of both parts.
#pragma once

#include <ldap.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ldapentry.h"
#include "ldapprofile.h"

class schemalist;

// Escapes every byte of the escape set as a backslash and two hex digits.
std::string ldiffilterescape(const char* data, std::uint64_t len);
// The text "(&(group)(attr=value))" with the value escaped; the value must
// not be empty.
std::string ldiffilterfor(const std::string& attr, const std::string& group,
                          std::string_view value);
// The text "(&(group)(|(attr=v1)(attr=v2)...))": an entry of the group with
// any of the values. Each value goes in once, escaped; like the value of
// ldiffilterfor, none may be empty, and there is at least one. The group is
// taken bare or parenthesised.
std::string ldiffilteranyof(const std::string& attr, const std::string& group,
                            const std::vector<std::string_view>& values);
// The entry's value of the filter attribute, escaped; none when the entry
// lacks that attribute. A filter attribute with several values is fatal.
std::optional<std::string> ldiffiltervalue(const ldifentry& entry, const std::string& attr);
// "(&(group)(attr=escaped))" around a value ldiffiltervalue gave.
std::string ldiffilterwrap(const std::string& attr, const std::string& group,
                           const std::string& escaped);
// Builds "(&(group)(attr=value))" from the entry's value of the filter
// attribute: ldiffiltervalue, then ldiffilterwrap.
std::optional<std::string> ldiffilterbuild(const ldifentry& entry, const std::string& attr,
                                           const std::string& group);
// A filter built by ldiffilterbuild as a log line shows it: the value of a
// secret attribute (a password) masked.
std::string ldiffiltershown(const std::string& filter, const std::string& attr,
                            const std::string& group);

// Returns only when the filter attribute has an EQUALITY rule.
void ldiffiltercheck(const schemalist& schema, const profilerules& rules);
// Returns only when the directory takes the profile's group condition as a
// filter (one base search of basedn asks it); a filter that the library or
// the server refuses is fatal, with a line that names the profile's group.
void ldifgroupcheck(LDAP* ld, const profilerules& rules);
// Whether the group condition matches none of the entries in scope while
// there are some (a typo in group, most often): then says so once at level
// 0, "group [...] matches 0 of N entries in scope", so that the lines about
// each entry left alone can stop after a few. False when the scope is empty
// or a search does not succeed (the passes meet and report that).
bool ldifgroupmatchesnone(LDAP* ld, const profilerules& rules);
