// The change list and the attribute comparison.
#pragma once

#include <ldap.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ldapmisc.h"

enum : std::uint32_t { CHANGE_ADD = 0, CHANGE_MODIFY = 1, CHANGE_DELETE = 2 };
enum : std::uint32_t { MOD_ADD = 0, MOD_REPLACE = 1, MOD_DELETE = 2 };

struct deltamod {
    std::string attr;
    std::uint32_t valtype = 0;
    std::uint32_t modop = 0;
    std::vector<ldifval> values;
};

struct deltaentry {
    std::string dnattr;
    std::string dn;
    std::uint32_t changetype = 0;
    std::vector<deltamod> mods;
    nameindex index;
};

// Changes in order of first recording, found by (exact DN, changetype).
class changelist {
public:
    std::deque<deltaentry> entries;

    bool empty() const { return entries.empty(); }
    deltaentry* find(std::string_view dn, std::uint32_t changetype);
    deltaentry& append(std::string_view dnattr, std::string_view dn, std::uint32_t changetype);

private:
    std::unordered_map<std::string, std::size_t> index_;
};

// Records one value (attr or data may be null: then only the change itself).
void ldifdeltaadd(changelist& changes, std::string_view dnattr, std::string_view dn,
                  const char* attr, const char* data, std::uint64_t len, std::uint32_t valtype,
                  std::uint32_t changetype, std::uint32_t modop);
void ldifdeltamodadd(deltaentry& entry, const char* attr, const char* data, std::uint64_t len,
                     std::uint32_t valtype, std::uint32_t modop);
void ldifdeltadelentry(std::string_view dnattr, const std::string& dn, changelist& changes);
void ldifdeltaaddentry(const ldifentry& entry, changelist& changes);

// Compares an LDIF entry with the directory entry at its DN.
void ldifcompare(const ldifentry& ldif, const ldifentry& dir, changelist& changes);

// Number of entries at a DN (0 or 1).
int ldifcountdn(LDAP* ld, const std::string& dn);
