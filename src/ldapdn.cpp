#include "ldapdn.h"

#include <ldap.h>

#include <string_view>

#include "ldaphandle.h"
#include "ldaplog.h"
#include "ldaptext.h"

namespace {

// Messages of the DN handling carry the name of the helper unit.
constexpr const char* unit = "ldapmisc";

bool plainchar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A DN of single-valued RDNs whose types are names (a letter, then letters,
// digits and hyphens) and whose values hold only letters, digits, '.', '_'
// and '-', with nothing between the parts. The library gives such a DN back
// unchanged, so it is taken as it stands: most DNs of a run are of this kind,
// and parsing them costs more than the rest of reading their entries.
bool plaindn(std::string_view dn)
{
    if (dn.empty()) return false;
    std::size_t i = 0;
    while (true) {
        // The type.
        if (i >= dn.size() || !plainchar(dn[i]) || (dn[i] >= '0' && dn[i] <= '9')) return false;
        while (i < dn.size() && (plainchar(dn[i]) || dn[i] == '-')) ++i;
        if (i >= dn.size() || dn[i] != '=') return false;
        ++i;
        // The value.
        const std::size_t start = i;
        while (i < dn.size() && (plainchar(dn[i]) || dn[i] == '.' || dn[i] == '_' || dn[i] == '-'))
            ++i;
        if (i == start) return false;
        if (i == dn.size()) return true;
        if (dn[i] != ',') return false;
        ++i;
    }
}

// 0 on success; otherwise the library's result code and which step failed.
int normdn(const std::string& dn, std::string& out, bool& parsefailed)
{
    if (plaindn(dn)) {
        out = dn;
        return LDAP_SUCCESS;
    }
    berval bv;
    bv.bv_val = const_cast<char*>(dn.data());
    bv.bv_len = dn.size();
    LDAPDN parsed = nullptr;
    int rc = ldap_bv2dn(&bv, &parsed, LDAP_DN_FORMAT_LDAPV3);
    ldapdn holder(parsed);
    if (rc != LDAP_SUCCESS) {
        parsefailed = true;
        return rc;
    }
    char* text = nullptr;
    rc = ldap_dn2str(parsed, &text, LDAP_DN_FORMAT_LDAPV3);
    ldapstring textholder(text);
    if (rc != LDAP_SUCCESS) {
        parsefailed = false;
        return rc;
    }
    out = text ? text : "";
    return LDAP_SUCCESS;
}

}  // namespace

bool ldiftrynormdn(const std::string& dn, std::string& out)
{
    bool parsefailed = false;
    return normdn(dn, out, parsefailed) == LDAP_SUCCESS;
}

std::string ldifnormdn(const std::string& dn, bool warn)
{
    std::string out;
    bool parsefailed = false;
    int rc = normdn(dn, out, parsefailed);
    if (rc != LDAP_SUCCESS) {
        if (parsefailed) {
            ldiflog(0, "error: invalid dn [%s]", dn.c_str());
            ldiffailcall("ldap_str2dn", unit, rc);
        }
        ldiffailcall("ldap_dn2str", unit, rc);
    }
    if (warn && !asciiequal(out, dn))
        ldiflog(2, "warning: dn normalized [%s]->[%s]", dn.c_str(), out.c_str());
    return out;
}

std::string ldifcomparabledn(const std::string& dn)
{
    std::string norm;
    if (!ldiftrynormdn(dn, norm)) norm = dn;
    return norm;
}

bool samedn(const std::string& a, const std::string& b)
{
    return asciiequal(a, b) || asciiequal(ldifcomparabledn(a), ldifcomparabledn(b));
}

std::string loosednkey(const std::string& dn)
{
    const std::string norm = ldifcomparabledn(dn);
    std::string key;
    key.reserve(norm.size());
    for (char c : norm)
        if (c != ' ' || key.empty() || key.back() != ' ') key += c;
    return key;
}

basedn ldifbasedn(const std::string& text)
{
    return {text, ldifnormdn(text, false)};
}

bool ldifinbasedn(const std::string& dn, const basedn& base)
{
    if (!asciiequal(base.norm, base.text))
        ldiflog(2, "warning: dn normalized [%s]->[%s]", base.text.c_str(), base.norm.c_str());

    const std::string& b = base.norm;
    if (dn.size() < b.size()) return false;
    std::size_t start = dn.size() - b.size();
    if (!asciiequal(std::string_view(dn).substr(start), b)) return false;
    if (start == 0) return true;
    // The base must begin a new RDN: right after a comma that separates
    // RDNs, not after one escaped inside a value.
    std::size_t comma = start - 1;
    if (dn[comma] != ',') return false;
    std::size_t i = 0;
    while (i < comma) i += dn[i] == '\\' ? 2 : 1;
    return i == comma;
}

bool ldifinscope(const std::string& dn, const basedn& base, int scope)
{
    const bool isbase = asciiequal(dn, base.norm);
    switch (scope) {
        case LDAP_SCOPE_BASE:
            return isbase;
        case LDAP_SCOPE_ONELEVEL:
            return asciiequal(ldifparentdn(dn), base.norm);
        case LDAP_SCOPE_SUBORDINATE:
            return !isbase;
        default:
            return true;
    }
}

std::string_view ldifparentdn(std::string_view dn)
{
    std::size_t i = 0;
    while (i < dn.size() && dn[i] != ',') i += dn[i] == '\\' ? 2 : 1;
    return i < dn.size() ? dn.substr(i + 1) : std::string_view();
}
