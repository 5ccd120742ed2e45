/*
 * Finds which DNs surely hold no entry, by listing the DNs of the whole search scope once and
 * looking the others up in memory. dnkeys turns a DN into a key, quickly for plain DNs and through
 * the library's parse for the rest, and dnlisting keeps the sorted hashes of those keys. Listed
 * and queried DNs pass through the same dnkeys object, so both are folded by the same schema
 * records. list must succeed before free can return true; until then, and whenever there is doubt,
 * free returns false, which means unknown and not occupied.
 */
#include "ldapdnlisting.h"

#include <algorithm>
#include <functional>

#include "ldapdn.h"
#include "ldaphandle.h"
#include "ldappage.h"
#include "ldapschema.h"
#include "ldaptext.h"

namespace {

// Entries per page of the listing: only DNs, so a page is small.
constexpr std::size_t pagesize = 5000;
// The LDIF DNs judged by their key: no longer and no deeper than this.
constexpr std::size_t judgedlength = 1000;
constexpr std::size_t judgeddepth = 32;
// What every value holding a byte outside ASCII turns into, and every
// binary (BER-encoded) value: bytes that no folded ASCII value holds.
constexpr char nonascii = '\x80';
constexpr char binary = '\x81';

bool stringsyntax(const std::string& oid)
{
    // Directory String and IA5 String: any non-empty value the server takes.
    return oid == "1.3.6.1.4.1.1466.115.121.1.15" || oid == "1.3.6.1.4.1.1466.115.121.1.26";
}

struct foldedvalue {
    std::string text;
    bool judged = true;
};

// Folds one decoded value: "Foo-Bar, x" becomes "foobar\,x". Separators are escaped again so that
// a comma or plus inside a value cannot pass for the one that key or hash puts between parts.
foldedvalue foldvalue(std::string_view value)
{
    foldedvalue out;
    if (value.empty()) out.judged = false;
    out.text.reserve(value.size());
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // One such byte replaces all the text gathered so far, because the server's matching of
        // these characters is not reproduced here.
        if (u >= 0x80) {
            out.text.assign(1, nonascii);
            return out;
        }
        if (u < 0x20 || u == 0x7f) out.judged = false;
        if (c == ' ' || c == '-') continue;
        if (c == ',' || c == '+' || c == '=' || c == '\\') out.text += '\\';
        out.text += asciilower(c);
    }
    return out;
}

bool namechar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether dn (in normal form) is base or lies below it, ignoring ASCII
// case: base ends dn, right after a comma that separates RDNs.
bool belowbase(std::string_view dn, std::string_view base)
{
    if (dn.size() < base.size() || !asciiequal(dn.substr(dn.size() - base.size()), base))
        return false;
    if (dn.size() == base.size()) return true;
    // With an empty base, the comma test below would look at the last byte of dn.
    if (base.empty()) return true;
    const std::size_t comma = dn.size() - base.size() - 1;
    if (dn[comma] != ',') return false;
    // Steps over escaped pairs from the front. For "cn=a\,dc=x" and base "dc=x" the comma is at 5,
    // but the walk goes from 4 to 6, so the DN is not below the base.
    std::size_t i = 0;
    while (i < comma) i += dn[i] == '\\' ? 2 : 1;
    return i == comma;
}

}  // namespace

dnkeys::dnkeys(const schemalist& schema)
    : schema_(schema), enabled_(schema.enabled && !schema.empty())
{
}

// Looks each spelling up in the schema once. The returned reference stays valid as types_ grows,
// since an unordered_map does not move its elements.
const dnkeys::typekey& dnkeys::type(std::string_view name)
{
    const std::string lower = asciilower(name);
    auto it = types_.find(lower);
    if (it != types_.end()) return it->second;
    typekey k;
    const std::size_t* record = enabled_ ? schema_.findsup(name) : nullptr;
    if (record == nullptr) {
        k.text = lower;
    } else {
        // An attribute name cannot begin with '#', so a record number never equals the text of an
        // unknown type.
        k.text = "#" + std::to_string(*record);
        std::optional<std::string> syntax;
        // A type may inherit its syntax from a superior, so the callback reports whether the
        // record at hand has one.
        schema_.walksup(*record, [&](std::size_t r) {
            syntax = schema_.records[r].syntax;
            return syntax.has_value();
        });
        k.stringsyntax = syntax && stringsyntax(*syntax);
    }
    return types_.emplace(lower, std::move(k)).first->second;
}

// Most DNs are single-valued RDNs of plain names and values (letters,
// digits, '.', '_', '-'): read without the library's parse.
bool dnkeys::plainkey(std::string_view dn, dnkey& out)
{
    // May fail after some RDNs are already in out: "cn=a,ou=b c" stores the first and gives up at
    // the blank. The caller has to reset out then.
    std::size_t i = 0;
    while (true) {
        const std::size_t typestart = i;
        if (i >= dn.size() || !namechar(dn[i]) || (dn[i] >= '0' && dn[i] <= '9')) return false;
        while (i < dn.size() && (namechar(dn[i]) || dn[i] == '-')) ++i;
        if (i >= dn.size() || dn[i] != '=') return false;
        const std::string_view typename_ = dn.substr(typestart, i - typestart);
        const std::size_t valuestart = ++i;
        while (i < dn.size() && (namechar(dn[i]) || dn[i] == '.' || dn[i] == '_' || dn[i] == '-'))
            ++i;
        if (i == valuestart) return false;
        if (i < dn.size() && dn[i] != ',') return false;
        const typekey& t = type(typename_);
        const foldedvalue v = foldvalue(dn.substr(valuestart, i - valuestart));
        out.judged = out.judged && t.stringsyntax && v.judged;
        out.rdns.push_back(t.text + '=' + v.text);
        if (i == dn.size()) return true;
        ++i;
    }
}

std::optional<dnkey> dnkeys::key(std::string_view dn)
{
    dnkey out;
    out.judged = enabled_ && dn.size() <= judgedlength;
    if (plainkey(dn, out)) {
        if (out.rdns.size() > judgeddepth) out.judged = false;
        return out;
    }
    // Drops what plainkey left behind, both its RDNs and a judged flag it may have cleared.
    out.rdns.clear();
    out.judged = enabled_ && dn.size() <= judgedlength;
    berval bv{static_cast<ber_len_t>(dn.size()), const_cast<char*>(dn.data())};
    LDAPDN parsed = nullptr;
    if (ldap_bv2dn(&bv, &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) {
        // No holder owns the result yet, so this path frees it itself.
        ldap_dnfree(parsed);
        return std::nullopt;
    }
    const ldapdn holder(parsed);
    if (parsed == nullptr) return out;  // the empty DN
    std::vector<std::string> avas;
    for (LDAPRDN* rdn = parsed; *rdn != nullptr; ++rdn) {
        avas.clear();
        for (LDAPAVA** ava = *rdn; *ava != nullptr; ++ava) {
            const typekey& t = type({(*ava)->la_attr.bv_val, (*ava)->la_attr.bv_len});
            std::string text = t.text + '=';
            if (((*ava)->la_flags & LDAP_AVA_BINARY) != 0) {
                text += binary;
                out.judged = false;
            } else {
                const foldedvalue v = foldvalue({(*ava)->la_value.bv_val, (*ava)->la_value.bv_len});
                text += v.text;
                out.judged = out.judged && t.stringsyntax && v.judged;
            }
            avas.push_back(std::move(text));
        }
        // Sorting after the types are translated gives "ou=b+cn=a" and "cn=a+ou=b" one key.
        std::sort(avas.begin(), avas.end());
        std::string joined;
        for (const std::string& a : avas) joined += (joined.empty() ? "" : "+") + a;
        out.rdns.push_back(std::move(joined));
    }
    if (out.rdns.size() > judgeddepth) out.judged = false;
    return out;
}

// Two keys with the same hash only make a free DN look taken, which costs a lookup and no wrong
// answer.
std::uint64_t dnkeys::hash(const dnkey& key)
{
    std::string text;
    for (const std::string& r : key.rdns) {
        text += r;
        text += ',';
    }
    return std::hash<std::string>()(text);
}

dnlisting::dnlisting(const profilerules& rules, const schemalist& schema)
    : rules_(rules), keys_(schema)
{
}

bool dnlisting::list(LDAP* ld)
{
    // Reset first, so that a failed run cannot leave an earlier listing in force.
    complete_ = false;
    hashes_.clear();
    subtreesearch search;
    search.base = rules_.base().text;
    search.scope = rules_.scope();
    search.filter = "(objectClass=*)";
    search.dnsonly = true;
    search.pagesize = ldifpagingsupported(ld) ? pagesize : 0;
    const searchoutcome outcome = ldifsearchpages(ld, search, [&](LDAPMessage* msg) {
        ldapstring dn(ldap_get_dn(ld, msg));
        // Skipping an unreadable DN instead would leave a gap, and free would report that DN as
        // unoccupied.
        if (!dn) return false;
        const std::optional<dnkey> k = keys_.key(dn.get());
        if (!k) return false;
        hashes_.push_back(dnkeys::hash(*k));
        return true;
    });
    // Entries behind a referral or after a stop are not in hashes_, so a partial list is discarded
    // whole.
    if (outcome.rc != LDAP_SUCCESS || outcome.stopped || outcome.references != 0) {
        hashes_.clear();
        hashes_.shrink_to_fit();
        return false;
    }
    // unique needs equal hashes side by side, and the binary search in free relies on this order.
    std::sort(hashes_.begin(), hashes_.end());
    hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
    hashes_.shrink_to_fit();
    complete_ = true;
    return true;
}

bool dnlisting::free(std::string_view dn)
{
    if (!complete_) return false;
    // In scope by the library's normal form, which never takes a DN below
    // the base that the server would not.
    std::string norm;
    if (!ldiftrynormdn(std::string(dn), norm)) return false;
    const basedn& base = rules_.base();
    if (!belowbase(norm, base.norm) || !ldifinscope(norm, base, rules_.scope())) return false;
    // The key is built from dn as given; norm serves the scope test only.
    const std::optional<dnkey> k = keys_.key(dn);
    if (!k || !k->judged) return false;
    // If "cn=Foo Bar,dc=x" is listed, "cn=foobar,dc=x" has the same key and is not reported free.
    return !std::binary_search(hashes_.begin(), hashes_.end(), dnkeys::hash(*k));
}
