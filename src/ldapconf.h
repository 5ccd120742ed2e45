// Configuration: the table of the 29 parameters, the file reader with its
// section checks, and the lookups by number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct confparam {
    std::string section;
    std::uint32_t kind = 0;   // 0 global, 1 profile, 2 end of table
    std::uint32_t index = 0;  // 0 to 28
    std::string key;
    std::string value;
};

// Parameter numbers.
enum : std::uint32_t {
    P_LDAPHOST = 0, P_LDAPPORT, P_ROOTDN, P_ROOTPW, P_MODFILE, P_ADDFILE, P_ONLINEUPDATE,
    P_OFFLINEUPDATE, P_ONLINEERRFATAL, P_ICONV, P_LDIFCHARSET, P_LDAPCHARSET, P_SCHEMACHECK,
    P_SCHEMABASE, P_SCHEMAFILTER, P_SCHEMAATTRIBUTE, P_MANAGEDSAIT,
    P_BASEDN = 17, P_FILTER, P_SCOPE, P_GROUP, P_IGNORE, P_IGNOREVAL, P_NOEQUALITY, P_MAPALIAS,
    P_DELETEENTRY, P_DELETEATTRIBUTE, P_MODIFYBYDELADD, P_ADDENTRY,
    P_COUNT = 29
};

struct paramrow {
    std::uint32_t kind;
    std::uint32_t index;
    const char* key;
};

extern const paramrow paramtable[P_COUNT + 1];

// Parameters read from the file, in file order.
const std::vector<confparam>& conftab();

void ldifreadconf(const std::string& path);
void ldifchecksection(const std::string& name);
int ldifsplitparam(const std::string& line, std::string& key, std::string& value);

// Value of a parameter of [global] (0..16) or of the selected profile
// (17..28); never empty. A missing parameter ends the process.
const std::string& getglobal(std::uint32_t index);
const std::string& getprofile(std::uint32_t index);

// A switch is on exactly when its whole value is "yes".
bool isyes(const std::string& value);
