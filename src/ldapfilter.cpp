/*
 * Builds search filters of the form "(&(group)(attr=value))" and checks that the profile's parts
 * can serve in one. Each value is escaped exactly once: ldiffilterfor and ldiffilteranyof do it
 * themselves, while ldiffiltervalue gives escaped text that ldiffilterwrap takes as it stands.
 * ldiffiltercheck and ldifgroupcheck end the run on an unusable attribute or group, whereas
 * ldifgroupmatchesnone only reports a group that selects nothing and leaves the decision to its
 * caller.
 */
#include "ldapfilter.h"

#include <unordered_set>

#include "ldaphandle.h"
#include "ldaplog.h"
#include "ldappage.h"
#include "ldapschema.h"

namespace {

constexpr const char* unit = "ldapfilter";
constexpr char hexdigits[] = "0123456789ABCDEF";

// Bytes below 0x80 that are escaped: the controls, "(", ")", "*", "\" and
// DEL. Every byte from 0x80 up is escaped too.
constexpr bool escaped(unsigned char c)
{
    return c < 0x20 || c == '(' || c == ')' || c == '*' || c == '\\' || c >= 0x7f;
}

// One term "(attr=escaped)" appended to out.
void term(std::string& out, const std::string& attr, const std::string& escaped)
{
    out += '(';
    out += attr;
    out += '=';
    out += escaped;
    out += ')';
}

// "(&(group)(attr=escaped))", or "(&group(attr=escaped))" when the group
// already is one parenthesised filter.
std::string wrap(const std::string& attr, const std::string& group, const std::string& escaped)
{
    // The group goes in as filter syntax and is not escaped; the last argument must be escaped
    // already.
    std::string out = "(&" + ldifgroupfilter(group);
    term(out, attr, escaped);
    out += ')';
    return out;
}

}  // namespace

std::string ldiffilterescape(const char* data, std::uint64_t len)
{
    if (data == nullptr || len == 0) {
        ldiflog(0, "fatal error: file %s line %d", unit, __LINE__);
        ldiffatal();
    }
    // The first pass only measures. Text that needs no escape is copied whole, and the rest is
    // built in one allocation: "a*b" has 3 bytes and becomes "a\2Ab" with 5.
    std::size_t outlen = 0;
    for (std::uint64_t i = 0; i < len; ++i)
        outlen += escaped(static_cast<unsigned char>(data[i])) ? 3 : 1;
    if (outlen == len) return std::string(data, len);
    std::string out;
    out.reserve(outlen);
    for (std::uint64_t i = 0; i < len; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        if (escaped(c)) {
            out += '\\';
            // High half first, then low: "*" is 0x2A and gives "2A".
            out += hexdigits[c >> 4];
            out += hexdigits[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string ldiffilterfor(const std::string& attr, const std::string& group, std::string_view value)
{
    return wrap(attr, group, ldiffilterescape(value.data(), value.size()));
}

std::string ldiffilteranyof(const std::string& attr, const std::string& group,
                            const std::vector<std::string_view>& values)
{
    std::string out = "(&" + ldifgroupfilter(group) + "(|";
    // Holds views into the caller's values, so nothing is copied. Duplicates are found byte for
    // byte: a, b, a gives two terms, but "A" and "a" both go in.
    std::unordered_set<std::string_view> seen;
    for (std::string_view v : values)
        if (seen.insert(v).second) term(out, attr, ldiffilterescape(v.data(), v.size()));
    out += "))";
    return out;
}

std::optional<std::string> ldiffiltervalue(const ldifentry& entry, const std::string& attr)
{
    const std::optional<ldifattr> a = entry.find(attr);
    if (!a) return std::nullopt;
    const std::string_view first = a->values.front();
    std::string value = ldiffilterescape(first.data(), first.size());
    // Escaping only ever lengthens a value, so a different size means that at least one byte was
    // escaped.
    if (value.size() != first.size())
        ldiflog(2, "hossa [%s]", ldifsecretattr(attr) ? ldiflogmask : value.c_str());
    // Comes after the escape, so an empty first value is already fatal there, whatever the number
    // of values.
    if (a->values.size() > 1) {
        ldiflog(0, "error: filter attribute [%s] not single valued", attr.c_str());
        ldiffatal();
    }
    return value;
}

std::string ldiffilterwrap(const std::string& attr, const std::string& group,
                           const std::string& escaped)
{
    return wrap(attr, group, escaped);
}

std::optional<std::string> ldiffilterbuild(const ldifentry& entry, const std::string& attr,
                                           const std::string& group)
{
    const std::optional<std::string> value = ldiffiltervalue(entry, attr);
    if (!value) return std::nullopt;
    return wrap(attr, group, *value);
}

std::string ldiffiltershown(const std::string& filter, const std::string& attr,
                            const std::string& group)
{
    // The secret cannot be cut out of the finished text reliably, so the filter is built anew with
    // the mask in the value's place. The mask is not escaped and shows as it is.
    return ldifsecretattr(attr) ? wrap(attr, group, ldiflogmask) : filter;
}

void ldiffiltercheck(const schemalist& schema, const profilerules& rules)
{
    const std::string& attr = rules.filter();
    if (ldifschemahasequality(schema, rules, attr)) return;
    ldiflog(0, "error: filter attribute [%s] cannot be used, because", attr.c_str());
    ldiflog(0, "error: the ldap schema does not define EQUALITY method");
    ldiffatal();
}

void ldifgroupcheck(LDAP* ld, const profilerules& rules)
{
    const std::string& filter = rules.groupfilter();
    // The library takes the attribute list as non-const char pointers, so the name needs a
    // writable array. Asking for no attributes keeps the answer small, as only the result code
    // matters.
    char nothing[] = LDAP_NO_ATTRS;
    char* attrs[] = {nothing, nullptr};
    LDAPMessage* raw = nullptr;
    const int rc = ldap_search_ext_s(ld, rules.get(P_BASEDN).c_str(), LDAP_SCOPE_BASE,
                                     filter.c_str(), attrs, 1, nullptr, nullptr, nullptr, 1, &raw);
    // Owned before the code is looked at, because the library may hand out a message even when the
    // search fails.
    const ldapresult result(raw);
    // The library refuses a filter it cannot encode; a server one it cannot
    // take. Anything else (no base entry, a lost server) is for the passes to
    // meet and report as they do.
    switch (rc) {
        case LDAP_FILTER_ERROR:
        case LDAP_PROTOCOL_ERROR:
        case LDAP_INAPPROPRIATE_MATCHING:
        case LDAP_UNDEFINED_TYPE:
        case LDAP_INVALID_SYNTAX:
        case LDAP_UNWILLING_TO_PERFORM:
            break;
        default:
            return;
    }
    const std::string diagnostic = ldifdiagnostic(ld);
    ldiflog(0, "error: [%s] group: the filter %s is refused", rules.name().c_str(), filter.c_str());
    ldiflogresult(0, rc, diagnostic);
    ldiffatal();
}

bool ldifgroupmatchesnone(LDAP* ld, const profilerules& rules)
{
    const std::size_t pagesize = ldifpagingsupported(ld) ? 500 : 0;
    bool matched = false;
    // Returning false from the callback ends the search at the first match, so a working group
    // costs little. Only a group without matches leads to the full count below.
    const searchoutcome probe = ldifsearchpages(
        ld, {rules.get(P_BASEDN), rules.scope(), rules.groupfilter(), true, pagesize},
        [&matched](LDAPMessage*) {
            matched = true;
            return false;
        });
    // One match settles the question, and a probe that failed without being stopped proves nothing
    // about the group.
    if (matched || (probe.rc != LDAP_SUCCESS && !probe.stopped)) return false;
    std::size_t inscope = 0;
    const searchoutcome all =
        ldifsearchpages(ld, {rules.get(P_BASEDN), rules.scope(), "(objectClass=*)", true, pagesize},
                        [&inscope](LDAPMessage*) {
                            ++inscope;
                            return true;
                        });
    // The count must be complete, since a partial one would put a wrong total in the line below.
    // In an empty scope, matching nothing says nothing about the group.
    if (all.rc != LDAP_SUCCESS || inscope == 0) return false;
    ldiflog(0, "error: group [%s] matches 0 of %zu entries in scope", rules.group().c_str(),
            inscope);
    return true;
}
