/*
 * Stores entries compactly and answers questions about DNs and profile settings. Each attribute
 * list packs its values into one byte buffer, chained by offsets, while attribute names are
 * replaced by numbers from a pool shared by the whole process. The profile lists, the alias map
 * and the base DN are parsed on demand and kept with the text they came from, so a changed profile
 * text is parsed again at the next call. None of this shared state is locked, so calls must not
 * overlap between threads. Bad configuration or an invalid DN is logged and ends the run, except
 * in ldiftrynormdn, which reports failure to its caller.
 */
#include "ldapmisc.h"

#include <ldap.h>

#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "ldapconf.h"
#include "ldapconnect.h"
#include "ldaplog.h"

namespace {

constexpr const char* unit = "ldapmisc";

// LDAPDN is itself a pointer to LDAPRDN, which is why normdn holds it in a unique_ptr of LDAPRDN
// with this deleter.
struct dnfree {
    void operator()(LDAPDN dn) const { ldap_dnfree(dn); }
};

// Splits a text into tokens at runs of the given separators.
std::vector<std::string> splittokens(const std::string& text, const char* separators)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Skipping the whole run of separators means that no empty token is ever produced: " a,,
        // b," split at commas and blanks gives just "a" and "b".
        pos = text.find_first_not_of(separators, pos);
        if (pos == std::string::npos) break;
        std::size_t end = text.find_first_of(separators, pos);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

// A profile list parsed once for as long as its text stays the same.
class tokenset {
public:
    explicit tokenset(std::uint32_t index) : index_(index) {}
    bool contains(std::string_view name)
    {
        const std::string& text = getprofile(index_);
        if (!valid_ || text != source_) {
            source_ = text;
            // The old tokens go first, so that a name dropped from the profile text stops
            // matching.
            tokens_.clear();
            for (auto& t : splittokens(text, ", \t")) tokens_.insert(std::move(t));
            valid_ = true;
        }
        return tokens_.find(name) != tokens_.end();
    }

private:
    std::uint32_t index_;
    bool valid_ = false;
    std::string source_;
    std::unordered_set<std::string, foldhash, foldequal> tokens_;
};

// These globals are built before main runs, so they keep only the profile index; the text is first
// read in contains().
tokenset ignorelist(P_IGNORE);
tokenset ignorevallist(P_IGNOREVAL);
tokenset noequalitylist(P_NOEQUALITY);
tokenset deleteattrlist(P_DELETEATTRIBUTE);

}  // namespace

std::string asciilower(std::string_view s)
{
    std::string out(s);
    for (auto& c : out) c = asciilower(c);
    return out;
}

bool asciiequal(std::string_view a, std::string_view b)
{
    // Bytes outside A to Z must be identical, so non-ASCII letters that differ only in case make
    // two texts unequal.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciilower(a[i]) != asciilower(b[i])) return false;
    return true;
}

// ---- attribute names ----

namespace {

// The keys of ids are views into the strings in names. A deque leaves its elements in place as it
// grows; a vector would move them and leave the views dangling.
struct namepool {
    std::deque<std::string> names;
    std::unordered_map<std::string_view, std::uint32_t> ids;
};

namepool& pool()
{
    static namepool p;
    return p;
}

}  // namespace

// Numbers count up from 0 and are never given back. The lookup is by exact bytes, so "cn" and "CN"
// get different numbers; callers who want case ignored must compare the names, as attrlist::find
// does.
std::uint32_t ldifnameid(std::string_view name)
{
    namepool& p = pool();
    auto it = p.ids.find(name);
    if (it != p.ids.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(p.names.size());
    p.names.emplace_back(name);
    // The key has to view the pooled copy, since the caller's bytes may be gone after this call.
    p.ids.emplace(p.names.back(), id);
    return id;
}

// The id must come from ldifnameid, as it is not checked. The reference stays valid, because names
// are only ever appended.
const std::string& ldifname(std::uint32_t id)
{
    return pool().names[id];
}

// ---- entry lists ----

// A value in an entry's buffer: the offset of the next value of the same
// attribute (4 bytes, 0 for none: values only ever point forward), the length
// (7 bits a byte, low bits first), then the bytes.
namespace {

constexpr std::size_t nextsize = sizeof(std::uint32_t);

}  // namespace

std::string_view valuerange::iterator::operator*() const
{
    const auto* p = reinterpret_cast<const unsigned char*>(base_) + offset_ + nextsize;
    std::uint32_t len = 0;
    for (unsigned shift = 0;; shift += 7) {
        const unsigned char b = *p++;
        // Each byte adds 7 bits above those already read: 0xac 0x02 gives 44, then 2 << 7 = 256,
        // together 300. The clear top bit of 0x02 ends the length.
        len |= static_cast<std::uint32_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) break;
    }
    return {reinterpret_cast<const char*>(p), len};
}

valuerange::iterator& valuerange::iterator::operator++()
{
    // The link is followed only while values remain, since the last value's link is 0 and would
    // lead back to the start of the buffer. memcpy is needed because values start at unaligned
    // offsets.
    if (--left_ != 0) std::memcpy(&offset_, base_ + offset_, nextsize);
    return *this;
}

ldifattr attrlist::operator[](std::size_t i) const
{
    const record& r = records_[i];
    // The values are views into bytes_, so adding to or compacting this list can invalidate them.
    // The index is not checked here; at() does that.
    return {ldifname(r.name), r.valtype, valuerange(bytes_.data(), r.first, r.count)};
}

ldifattr attrlist::at(std::size_t i) const
{
    if (i >= records_.size()) throw std::out_of_range("attrlist::at");
    return (*this)[i];
}

std::ptrdiff_t attrlist::find(std::string_view name) const
{
    return index_.find(records_, name,
                       [](const record& r) -> std::string_view { return ldifname(r.name); });
}

void attrlist::add(std::string_view name, std::string_view value, std::uint32_t valtype,
                   std::uint32_t tag)
{
    // Offsets are 32 bits: an entry holding 4 GiB of values cannot be kept.
    const std::size_t offset = bytes_.size();
    // The 5 is the longest length field: 32 bits at 7 bits a byte.
    if (value.size() > std::numeric_limits<std::uint32_t>::max() - offset - nextsize - 5) {
        ldiflog(0, "calloc() failed file:%s line:%d %s", unit, __LINE__,
                "Cannot allocate memory");
        ldiffatal();
    }
    // The zeroed first four bytes are the link of a value that has no successor yet.
    char head[nextsize + 5] = {};
    std::size_t n = nextsize;
    for (auto len = static_cast<std::uint32_t>(value.size());; len >>= 7) {
        // The top bit says that more length bytes follow: 300 is written as 0xac (its low 7 bits,
        // 44, plus 0x80) and then 0x02.
        head[n++] = static_cast<char>((len & 0x7f) | (len > 0x7f ? 0x80 : 0));
        if (len <= 0x7f) break;
    }
    bytes_.append(head, n);
    bytes_.append(value);

    const auto at = static_cast<std::uint32_t>(offset);
    const std::ptrdiff_t i = find(name);
    if (i >= 0) {
        record& r = records_[static_cast<std::size_t>(i)];
        // The former last value is linked to the new one. Its address is taken only now, because
        // the appends above may have moved the buffer. The attribute keeps the valtype and tag of
        // its first value; those passed with later values are not stored.
        std::memcpy(&bytes_[r.last], &at, nextsize);
        r.last = at;
        ++r.count;
        return;
    }
    records_.push_back({ldifnameid(name), static_cast<std::uint16_t>(valtype),
                        static_cast<std::uint16_t>(tag), at, at, 1});
}

void attrlist::rename(std::size_t i, std::string_view name)
{
    records_.at(i).name = ldifnameid(name);
    // The index may hold the old name, so it is dropped and built again when a later find needs
    // it.
    index_.reset();
}

void attrlist::compact()
{
    bytes_.shrink_to_fit();
    records_.shrink_to_fit();
}

std::optional<ldifattr> ldifentry::find(std::string_view name) const
{
    const std::ptrdiff_t i = attrs.find(name);
    if (i < 0) return std::nullopt;
    return attrs[static_cast<std::size_t>(i)];
}

// Compacting the previous entry can move its bytes, so views of that entry's values must not be
// kept across this call.
ldifentry& ldifentryadd(entrylist& list, std::string_view dnattr, std::string_view dn)
{
    // The entry before is complete as a rule: its spare room goes back.
    if (!list.empty()) list.back().attrs.compact();
    ldifentry& e = list.emplace_back();
    e.dnattr = dnattr;
    e.dn = dn;
    return e;
}

void ldifentryaddval(ldifentry* entry, std::string_view name, const char* data,
                     std::uint64_t len, std::uint32_t valtype)
{
    if (entry == nullptr) {
        ldiflog(0, "fatal error: file %s line %d", unit, __LINE__);
        ldiffatal();
    }
    // With len 0 the data pointer is not used, and an empty value is still stored.
    entry->attrs.add(name, len > 0 ? std::string_view(data, len) : std::string_view(), valtype);
}

void ldifentryfree(entrylist& list)
{
    // Swapping with a temporary releases the deque's own memory too, which clear() need not do.
    entrylist().swap(list);
}

void trimblanks(std::string& text)
{
    auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    auto last = text.find_last_not_of(" \t");
    text = text.substr(first, last - first + 1);
}

// ---- DNs ----

namespace {

// 0 on success; otherwise the library's result code and which step failed.
int normdn(const std::string& dn, std::string& out, bool& parsefailed)
{
    berval bv;
    bv.bv_val = const_cast<char*>(dn.data());
    bv.bv_len = dn.size();
    LDAPDN parsed = nullptr;
    int rc = ldap_bv2dn(&bv, &parsed, LDAP_DN_FORMAT_LDAPV3);
    // The holder takes over before the result is checked, so that every return below frees the
    // parsed DN.
    std::unique_ptr<LDAPRDN, dnfree> holder(parsed);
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

// On failure out keeps its former content, since normdn assigns it only after both steps have
// succeeded.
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
            ldiflog(0, "ldap_str2dn() failed: file: %s, line: %d", unit, __LINE__);
        } else {
            ldiflog(0, "ldap_dn2str() failed: file: %s, line: %d", unit, __LINE__);
        }
        ldiflog(0, "ldap_err2string(): %s", ldap_err2string(rc));
        ldiffatal();
    }
    // A change of ASCII case alone is not worth a warning; dropping the blank in "cn=a, dc=b" is.
    if (warn && !asciiequal(out, dn))
        ldiflog(2, "warning: dn normalized [%s]->[%s]", dn.c_str(), out.c_str());
    return out;
}

// Returns 0 when dn is the base or lies below it, otherwise -1. Only the base is normalised here,
// so dn must already be in normalised form for the suffix comparison to hold.
int ldifinbasedn(const std::string& dn)
{
    // The base is normalised once per text; its warning is logged at every
    // call, as a fresh normalisation would.
    static std::string basetext, base;
    static bool valid = false;
    const std::string& text = getprofile(P_BASEDN);
    if (!valid || text != basetext) {
        base = ldifnormdn(text, false);
        basetext = text;
        valid = true;
    }
    if (!asciiequal(base, basetext))
        ldiflog(2, "warning: dn normalized [%s]->[%s]", basetext.c_str(), base.c_str());

    if (dn.size() < base.size()) return -1;
    std::size_t start = dn.size() - base.size();
    if (!asciiequal(std::string_view(dn).substr(start), base)) return -1;
    if (start == 0) return 0;
    // The base must begin a new RDN: right after a comma that separates
    // RDNs, not after one escaped inside a value.
    std::size_t comma = start - 1;
    if (dn[comma] != ',') return -1;
    // Walking from the front tells the two kinds of comma apart, as a backslash takes the next
    // character with it. For base "dc=x", "cn=a,dc=x" stops exactly at the comma, 4, and is
    // inside; "cn=a\,dc=x" jumps from 4 to 6, past the comma at 5, and is not.
    std::size_t i = 0;
    while (i < comma) i += dn[i] == '\\' ? 2 : 1;
    return i == comma ? 0 : -1;
}

int ldifscope()
{
    const std::string& scope = getprofile(P_SCOPE);
    static const struct {
        const char* keyword;
        int scope;
    } scopes[] = {
        {"base", LDAP_SCOPE_BASE},
        {"one", LDAP_SCOPE_ONELEVEL},
        {"subordinate", LDAP_SCOPE_SUBORDINATE},
        {"children", LDAP_SCOPE_CHILDREN},
        {"sub", LDAP_SCOPE_SUBTREE},
    };
    // Whole words are compared, so "sub" cannot catch "subordinate" and the order of the table
    // does not matter.
    for (const auto& s : scopes)
        if (asciiequal(scope, s.keyword)) return s.scope;
    ldiflog(0, "config error: scope should be base, one, or sub : %s", scope.c_str());
    ldiffatal();
}

// ---- profile lists ----

int ldifcheckignore(std::string_view name)
{
    return ignorelist.contains(name) ? 1 : 0;
}

int ldifcheckignoreval(const char* data, std::uint64_t len)
{
    // Null data counts as an empty value, which is never ignored because the list holds no empty
    // tokens. Nor can a value containing a comma, blank or tab match, as the list is split there.
    std::string_view value(data ? data : "", data ? len : 0);
    if (value.find('\0') != std::string_view::npos) return 0;
    return ignorevallist.contains(value) ? 1 : 0;
}

int ldifcheckequality(std::string_view name)
{
    // The sense is inverted: the profile names the exceptions, so an attribute not listed gives 1.
    return noequalitylist.contains(name) ? 0 : 1;
}

int ldifcheckdelattr(std::string_view name)
{
    // The same setting is either a plain yes, which covers every attribute, or a list of names.
    if (isyes(getprofile(P_DELETEATTRIBUTE))) return 1;
    return deleteattrlist.contains(name) ? 1 : 0;
}

std::string ldifcheckalias(const std::string& name)
{
    struct aliasmap {
        bool valid = false;
        std::string source;
        std::vector<std::pair<std::string, std::string>> pairs;
        std::unordered_map<std::string, std::size_t> byalias;  // first well-formed pair
        std::size_t firstbad = SIZE_MAX;                          // first malformed pair
        int badline = 0;
    };
    static aliasmap m;
    const std::string& text = getprofile(P_MAPALIAS);
    if (!m.valid || text != m.source) {
        m = aliasmap();
        m.source = text;
        m.valid = true;
        for (auto& pair : splittokens(text, ",")) {
            std::size_t pos = m.pairs.size();
            auto eq = pair.find('=');
            std::string alias, canon;
            int bad = 0;
            if (eq == std::string::npos) {
                // The line number doubles as the mark of a malformed pair and is logged later.
                // Parsing goes on, because pairs before this one may still serve.
                bad = __LINE__;
            } else {
                alias = pair.substr(0, eq);
                canon = pair.substr(eq + 1);
                trimblanks(alias);
                trimblanks(canon);
                if (alias.empty() || canon.empty()) bad = __LINE__;
            }
            if (bad != 0 && m.firstbad == SIZE_MAX) {
                m.firstbad = pos;
                m.badline = bad;
            }
            // emplace keeps the first pair when an alias is repeated. It must run before alias is
            // moved away below.
            if (bad == 0) m.byalias.emplace(asciilower(alias), pos);
            // Malformed pairs are stored as well, so that the positions in byalias and firstbad
            // stay indexes into pairs.
            m.pairs.emplace_back(std::move(alias), std::move(canon));
        }
    }
    // The pairs are taken in order: a match ends the scan, a malformed pair
    // met before any match ends the run.
    auto it = m.byalias.find(asciilower(name));
    // With "a=b,c,d=e" the malformed pair is at 1: "a" at 0 maps to "b", but "d" at 2 ends the
    // run, as does a name that is not listed. Without a malformed pair firstbad is SIZE_MAX and
    // every match passes.
    if (it != m.byalias.end() && it->second < m.firstbad) {
        const std::string& canon = m.pairs[it->second].second;
        ldiflog(2, "attribute %s mapped to %s", name.c_str(), canon.c_str());
        return canon;
    }
    if (m.firstbad != SIZE_MAX) {
        ldiflog(0, "ldifcheckalias() failed: file %s line %d", unit, m.badline);
        ldiffatal();
    }
    return name;
}
