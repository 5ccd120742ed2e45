/*
 * Fills a schema cache from a directory's subschema entry and answers questions about names,
 * equality rules and password types from it. ldifschemaread fetches the descriptions, the two
 * parsers turn each into a record, and schemalist::add indexes it; ldifschemaresolve then links
 * the superiors and settles the rules. It must run after the last add, because walksup follows the
 * parents stored there. Indexes and links are positions in the record vectors, so a record must
 * not be removed or moved on its own. With the cache switched off, name and equality lookups go to
 * the profile's rules instead.
 */
#include "ldapschema.h"

#include <ldap_schema.h>
#include <locale.h>
#include <wctype.h>

#include <memory>
#include <unordered_map>

#include "ldapconnect.h"
#include "ldaphandle.h"
#include "ldaplog.h"

namespace {

constexpr const char* unit = "ldapschema";

// The default argument is evaluated at the call, so the failure carries the place of the lookup
// and not of this helper. It does not return, which lets callers use their hit without another
// test.
[[noreturn]] void missing(const std::string& name, const char* op,
                          std::source_location where = std::source_location::current())
{
    ldiflog(0, "attribute: [%s] does not exist in ldap schema", name.c_str());
    ldiffailcall(op, unit, where);
}

}  // namespace

// emplace leaves an existing key alone: when two types share a name or an OID, the first one added
// keeps it, though both stay in records. A type at position 5 with the names cn and commonName is
// indexed as cn at (5, 0) and commonname at (5, 1).
void schemalist::add(schemaattr record)
{
    std::size_t pos = records.size();
    for (std::size_t i = 0; i < record.names.size(); ++i)
        byname_.emplace(asciilower(record.names[i]), std::make_pair(pos, i));
    byprimary_.emplace(asciilower(record.name), pos);
    if (!record.oid.empty()) byoid_.emplace(record.oid, pos);
    // The move comes last because the index entries above are built from the record's names and
    // OID.
    records.push_back(std::move(record));
}

void schemalist::add(schemaclass record)
{
    const std::size_t pos = classes.size();
    // Names and OIDs of classes share one index, so findclass takes either without being told
    // which it was given.
    for (const std::string& n : record.names) byclass_.emplace(asciilower(n), pos);
    if (!record.oid.empty()) byclass_.emplace(record.oid, pos);
    classes.push_back(std::move(record));
}

// The pointer leads into the index itself. It survives later adds, since an unordered_map does not
// move its elements, but not clear; the same holds for the other find methods.
const std::size_t* schemalist::findclass(std::string_view name) const
{
    auto it = byclass_.find(asciilower(name));
    return it == byclass_.end() ? nullptr : &it->second;
}

// enabled keeps its value, as it belongs to the run's configuration; ldifschemaread sets it anew.
void schemalist::clear()
{
    records.clear();
    classes.clear();
    byclass_.clear();
    byname_.clear();
    byprimary_.clear();
    byoid_.clear();
}

const std::pair<std::size_t, std::size_t>* schemalist::findname(std::string_view name) const
{
    // An attribute description may carry options ("cn;lang-de"): the type
    // is the part before the first ";".
    name = ldifattrtype(name);
    auto it = byname_.find(asciilower(name));
    return it == byname_.end() ? nullptr : &it->second;
}

const std::size_t* schemalist::findprimary(std::string_view name) const
{
    auto it = byprimary_.find(asciilower(name));
    return it == byprimary_.end() ? nullptr : &it->second;
}

const std::size_t* schemalist::findsup(std::string_view sup) const
{
    // A type whose primary name fits goes before an earlier one that merely lists the text as a
    // further NAME.
    if (const std::size_t* hit = findprimary(sup)) return hit;
    if (!ldifhasoptions(sup))
        if (const auto* hit = findname(sup)) return &hit->first;
    // OIDs are indexed as written, so this last attempt compares byte for byte, unlike the two by
    // name.
    auto it = byoid_.find(std::string(sup));
    return it == byoid_.end() ? nullptr : &it->second;
}

void ldifschemaparse(schemalist& schema, const char* description)
{
    int code = 0;
    const char* errp = nullptr;
    ldapattributetype at(ldap_str2attributetype(description, &code, &errp, LDAP_SCHEMA_ALLOW_NONE));
    if (!at) {
        // Real servers publish types that only a lenient parse accepts.
        at.reset(ldap_str2attributetype(description, &code, &errp, LDAP_SCHEMA_ALLOW_ALL));
    }
    // The library falls back to the OID for a type without a NAME, so a non-null result does not
    // prove that there is one. at_names is tested as well, because the copy loop and the meaning
    // of position 0 as the primary name depend on it.
    const char* primary = at ? ldap_attributetype2name(at.get()) : nullptr;
    if (!at || primary == nullptr || at->at_names == nullptr || at->at_names[0] == nullptr) {
        ldiflog(0, "warning: schema: attribute type skipped: [%s]", description);
        return;
    }
    schemaattr rec;
    if (at->at_oid) rec.oid = at->at_oid;
    rec.name = primary;
    for (char** n = at->at_names; *n != nullptr; ++n) rec.names.emplace_back(*n);
    // EQUALITY and SUP are kept as the server wrote them, a name or an OID; ldifmatchrule and
    // findsup accept both forms.
    if (at->at_equality_oid) rec.equality = at->at_equality_oid;
    if (at->at_sup_oid) rec.sup = at->at_sup_oid;
    if (at->at_syntax_oid) rec.syntax = at->at_syntax_oid;
    rec.singlevalue = at->at_single_value;
    rec.nousermod = at->at_no_user_mod != 0;
    rec.usage = at->at_usage;
    schema.add(std::move(rec));
}

void ldifschemaparseclass(schemalist& schema, const char* description)
{
    int code = 0;
    const char* errp = nullptr;
    ldapobjectclass oc(ldap_str2objectclass(description, &code, &errp, LDAP_SCHEMA_ALLOW_ALL));
    if (!oc || oc->oc_names == nullptr || oc->oc_names[0] == nullptr) {
        // Only the superior classes of its subclasses go unknown.
        ldiflog(2, "schema: object class skipped: [%s]", description);
        return;
    }
    schemaclass rec;
    if (oc->oc_oid) rec.oid = oc->oc_oid;
    for (char** n = oc->oc_names; *n != nullptr; ++n) rec.names.emplace_back(*n);
    // Superior classes stay as text. ldifschemaresolve links attribute types only, so whoever
    // follows these looks each one up with findclass.
    if (oc->oc_sup_oids)
        for (char** n = oc->oc_sup_oids; *n != nullptr; ++n) rec.sups.emplace_back(*n);
    schema.add(std::move(rec));
}

namespace {

// The matching rules whose comparison korvane knows.
constexpr matchrule caseignorematch{"caseIgnoreMatch", "2.5.13.2", rulekind::caseignore};
constexpr matchrule caseignoreia5match{"caseIgnoreIA5Match", "1.3.6.1.4.1.1466.109.114.2",
                                       rulekind::caseignore};
constexpr matchrule caseexactmatch{"caseExactMatch", "2.5.13.5", rulekind::caseexact};
constexpr matchrule caseexactia5match{"caseExactIA5Match", "1.3.6.1.4.1.1466.109.114.1",
                                      rulekind::caseexact};
constexpr matchrule octetstringmatch{"octetStringMatch", "2.5.13.17", rulekind::octets};
constexpr matchrule numericstringmatch{"numericStringMatch", "2.5.13.8", rulekind::numericstring};
constexpr matchrule integermatch{"integerMatch", "2.5.13.14", rulekind::integer};
constexpr matchrule booleanmatch{"booleanMatch", "2.5.13.13", rulekind::boolean};
constexpr matchrule generalizedtimematch{"generalizedTimeMatch", "2.5.13.27", rulekind::gentime};
constexpr matchrule utctimematch{"uTCTimeMatch", "2.5.13.25", rulekind::utctime};
constexpr matchrule objectidentifiermatch{"objectIdentifierMatch", "2.5.13.0", rulekind::oid};
constexpr matchrule distinguishednamematch{"distinguishedNameMatch", "2.5.13.1", rulekind::dn};
constexpr matchrule uniquemembermatch{"uniqueMemberMatch", "2.5.13.23", rulekind::uniquemember};

// ldifmatchrule searches this table, so a rule defined above but not listed here stays unknown by
// name and by OID.
constexpr const matchrule* matchrules[] = {
    &caseignorematch,      &caseignoreia5match, &caseexactmatch,        &caseexactia5match,
    &octetstringmatch,     &numericstringmatch, &integermatch,          &booleanmatch,
    &generalizedtimematch, &utctimematch,       &objectidentifiermatch, &distinguishednamematch,
    &uniquemembermatch,
};

}  // namespace

// Names match in any case, OIDs only exactly. The result points to a constant, so it can be kept
// and compared by address.
const matchrule* ldifmatchrule(std::string_view rule)
{
    for (const matchrule* r : matchrules)
        if (asciiequal(rule, r->name) || rule == r->oid) return r;
    return nullptr;
}

std::optional<std::string> ldiffoldcase(std::string_view value)
{
    // Created once, on first use, and kept for the life of the program. Where the system lacks
    // this locale the handle is null: ASCII still folds, and any other character gives nullopt
    // below instead of a half-folded text.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    std::string out;
    out.reserve(value.size());
    for (std::size_t pos = 0; pos < value.size();) {
        const std::size_t n = ldifutf8length(value, pos);
        if (n == 0) return std::nullopt;
        if (n == 1) {
            out += asciilower(value[pos++]);
            continue;
        }
        if (utf8 == locale_t{}) return std::nullopt;
        // Decode, lower, encode again.
        std::uint32_t cp = static_cast<unsigned char>(value[pos]) & (0x7fu >> n);
        // The lead byte has given its low bits, by the mask 1F, 0F or 07 for two, three or four
        // bytes; each further byte adds six. For C3 89 (É) that is 3, then C9; its lower case E9
        // is written as C3 A9.
        for (std::size_t k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(value[pos + k]) & 0x3fu);
        cp = static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
        if (cp < 0x80) {  // KELVIN SIGN lowers to "k"
            out += static_cast<char>(cp);
            // pos advances by the length read, which can differ from the length written: here
            // three bytes go in and one comes out.
            pos += n;
            continue;
        }
        if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        }
        // The last byte has the same form for every multi-byte length, so the branches above leave
        // it to this line.
        out += static_cast<char>(0x80 | (cp & 0x3f));
        pos += n;
    }
    return out;
}

const char* ldifsyntaxequality(std::string_view syntax)
{
    // Values of the string syntaxes compare without regard to case on the
    // servers that publish no rules; DNs as DNs; octet strings (GUIDs,
    // SIDs, security descriptors) byte for byte; the rest by value.
    static const struct {
        const char* oid;
        const matchrule* rule;
    } syntaxes[] = {
        {"1.3.6.1.4.1.1466.115.121.1.15", &caseignorematch},         // Directory String
        {"1.3.6.1.4.1.1466.115.121.1.44", &caseignorematch},         // Printable String
        {"1.3.6.1.4.1.1466.115.121.1.11", &caseignorematch},         // Country String
        {"1.3.6.1.4.1.1466.115.121.1.50", &caseignorematch},         // Telephone Number
        {"1.2.840.113556.1.4.905", &caseignorematch},                // Teletex String
        {"1.3.6.1.4.1.1466.115.121.1.26", &caseignoreia5match},      // IA5 String
        {"1.2.840.113556.1.4.1362", &caseexactmatch},                // Case-sensitive String
        {"1.3.6.1.4.1.1466.115.121.1.36", &numericstringmatch},      // Numeric String
        {"1.3.6.1.4.1.1466.115.121.1.12", &distinguishednamematch},  // DN
        {"1.3.6.1.4.1.1466.115.121.1.40", &octetstringmatch},        // Octet String
        {"1.2.840.113556.1.4.907", &octetstringmatch},               // NT Security Descriptor
        {"1.3.6.1.4.1.1466.115.121.1.5", &octetstringmatch},         // Binary
        {"1.3.6.1.4.1.1466.115.121.1.27", &integermatch},            // Integer
        {"1.2.840.113556.1.4.906", &integermatch},                   // Large Integer
        {"1.3.6.1.4.1.1466.115.121.1.7", &booleanmatch},             // Boolean
        {"1.3.6.1.4.1.1466.115.121.1.24", &generalizedtimematch},    // Generalized Time
        {"1.3.6.1.4.1.1466.115.121.1.53", &utctimematch},            // UTC Time
        {"1.3.6.1.4.1.1466.115.121.1.38", &objectidentifiermatch},   // OID
    };
    // A bound is cut off, so "1.2.3{64}" is looked up as "1.2.3". Without a brace, find returns
    // npos and substr keeps the whole text.
    syntax = syntax.substr(0, syntax.find('{'));
    for (const auto& s : syntaxes)
        if (syntax == s.oid) return s.rule->name;
    return nullptr;
}

// The order of the three passes matters: rules taken from syntaxes must be in place before the
// walks look for rules, and every parent must be linked before the first walk starts.
void ldifschemaresolve(schemalist& schema)
{
    // A server that names no EQUALITY rule anywhere compares by syntax.
    bool anyrule = false;
    // Rules that an earlier call took from the syntax do not count as published, so calling this
    // again comes to the same decision.
    for (const schemaattr& rec : schema.records)
        anyrule = anyrule || (rec.equality && !rec.equalityfromsyntax);
    // One published rule anywhere switches the derivation off for the whole schema; types without
    // a rule then depend on their superiors alone.
    if (!anyrule && !schema.records.empty()) {
        std::size_t given = 0;
        for (schemaattr& rec : schema.records) {
            const char* rule = rec.syntax ? ldifsyntaxequality(*rec.syntax) : nullptr;
            // A type with no SYNTAX, or one not in the table, gets no rule of its own here but may
            // still inherit one in the last pass.
            if (rule == nullptr) continue;
            rec.equality = rule;
            rec.equalityfromsyntax = true;
            ++given;
        }
        if (given > 0)
            ldiflog(2, "schema: no EQUALITY rule published: %zu types compare by their syntax",
                    given);
    }
    // A SUP may name a type that was published later, so parents can be found only once all
    // records are in. The reset keeps a repeated call from leaving an old link behind.
    for (schemaattr& rec : schema.records) {
        rec.parent.reset();
        if (!rec.sup) continue;
        if (const std::size_t* parent = schema.findsup(*rec.sup)) rec.parent = *parent;
    }
    // The walk asks the type itself first, so its own rule goes before an inherited one. If record
    // 0 is name with a rule and record 1 is cn with SUP name and none, the walk from 1 moves to 0
    // and stops, and effequality of cn becomes 0.
    for (std::size_t i = 0; i < schema.records.size(); ++i) {
        const schemalist::supwalk walk = schema.walksup(
            i, [&](std::size_t r) { return schema.records[r].equality.has_value(); });
        // A missing parent, or a chain that comes back to a type already
        // passed, cannot be resolved.
        if (walk.end == schemalist::supend::unresolved || walk.end == schemalist::supend::cycle) {
            ldiflog(0, "unkown parent in schema [%s]: file: %s, line: %d",
                    schema.records[i].sup->c_str(), unit, __LINE__);
            ldiffatal();
        }
        if (walk.end == schemalist::supend::found)
            schema.records[i].effequality = walk.at;
        else
            schema.records[i].effequality.reset();
    }
}

// Records are added to what the list already holds, and the first holder of a name wins, so a
// fresh read needs a clear before it.
void ldifschemaread(LDAP* ld, schemalist& schema, const schemaconf& conf)
{
    schema.enabled = conf.check;
    if (!conf.check) {
        ldiflog(2, "schema: ldapschema disabled");
        return;
    }
    const std::string& attribute = conf.attribute;
    const std::string& base = conf.base;
    const std::string& filter = conf.filter;
    // The object classes come with the attribute types: the comparison
    // of objectClass values needs their superior classes.
    char classesname[] = "objectClasses";
    // The API takes plain char pointers, hence the local array for the class name and the cast for
    // the configured one.
    char* attrs[] = {const_cast<char*>(attribute.c_str()), classesname, nullptr};
    LDAPMessage* raw = nullptr;
    int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_BASE, filter.c_str(), attrs, 0, nullptr,
                               nullptr, nullptr, ldifsizelimit, &raw);
    // The result is owned before rc is looked at, because a failed search can still hand back a
    // message that has to be freed.
    ldapresult result(raw);
    ldiflogtimeout(ld, rc, "schema search");
    if (rc != LDAP_SUCCESS) ldiffailcall("ldap_search_ext_s", unit, ld, rc);
    if (ldap_count_entries(ld, result.get()) == -1)
        ldiffailcall("ldap_count_entries", unit, ldifresultcode(ld));
    LDAPMessage* entry = ldap_first_entry(ld, result.get());
    if (entry == nullptr) ldiffailcall("ldap_first_entry", unit, ldifresultcode(ld));
    BerElement* rawber = nullptr;
    ldapstring name(ldap_first_attribute(ld, entry, &rawber));
    // This is the cursor that ldap_next_attribute moves on, so it has to outlive the loop.
    ldapber ber(rawber);
    if (!name) ldiffailcall("ldap_first_attribute", unit, ldifresultcode(ld));

    int lastcount = 0;
    bool types = false;
    while (name) {
        ldapvalues values(ldap_get_values_len(ld, entry, name.get()));
        // The attributes are told apart by name, as the server chooses their order. Whatever is
        // not taken here goes to the attribute type parser, including objectClasses itself when
        // the configuration names it as the attribute to read.
        if (values && asciiequal(name.get(), "objectClasses") &&
            !asciiequal(attribute, "objectClasses")) {
            for (berval** v = values.get(); *v != nullptr; ++v) {
                // A berval carries a length, while the parsers take a terminated string, hence the
                // copy.
                std::string text((*v)->bv_val, (*v)->bv_len);
                ldifschemaparseclass(schema, text.c_str());
            }
        } else if (values) {
            types = true;
            lastcount = ldap_count_values_len(values.get());
            for (berval** v = values.get(); *v != nullptr; ++v) {
                std::string text((*v)->bv_val, (*v)->bv_len);
                ldifschemaparse(schema, text.c_str());
            }
        }
        name.reset(ldap_next_attribute(ld, entry, ber.get()));
    }
    // The object classes alone are no schema.
    if (!types) ldiffailcall("ldap_first_attribute", unit, LDAP_NO_SUCH_ATTRIBUTE);
    ldifschemaresolve(schema);
    ldiflog(2, "schema: %d attributes/aliases read successful", lastcount);
}

bool ldifschemahasequality(const schemalist& schema, const profilerules& rules,
                           const std::string& name)
{
    if (!schema.enabled) return rules.hasequality(name);
    const auto* hit = schema.findname(name);
    if (hit == nullptr) missing(name, "ldifschemaequal");
    // An inherited rule counts too, since effequality may point to a superior's record.
    return schema.records[hit->first].effequality.has_value();
}

namespace {

struct realname {
    std::string name;
    bool mapped = false;  // an alias or OID turned into the schema's name
};

realname realattr(const schemalist& schema, const profilerules& rules, const std::string& name)
{
    if (!schema.enabled) return {rules.alias(name)};
    const auto* hit = schema.findname(name);
    if (hit == nullptr) missing(name, "ldifschemarealattr");
    const schemaattr& rec = schema.records[hit->first];
    // Options stay as written after the canonical type.
    const std::string_view options = std::string_view(name).substr(ldifattrtype(name).size());
    // With the names cn and commonName, "commonName;lang-de" is found at position 1 and becomes
    // "cn;lang-de", marked as mapped. "CN" is found at position 0 and becomes "cn" unmarked, so a
    // mere change of case is not logged.
    return {rec.name + std::string(options), hit->second != 0};
}

void saymapped(const std::string& name, const realname& real)
{
    if (real.mapped)
        ldiflog(2, "schema: attribute [%s] mapped to [%s]", name.c_str(), real.name.c_str());
}

}  // namespace

std::string ldifschemarealattr(const schemalist& schema, const profilerules& rules,
                               const std::string& name)
{
    realname real = realattr(schema, rules, name);
    saymapped(name, real);
    // A member of a local object is not moved on return by itself, so without std::move the string
    // would be copied.
    return std::move(real.name);
}

void ldifschemamapattrs(entrylist& entries, const schemalist& schema, const profilerules& rules)
{
    // Entries share one copy of each spelling of a name (ldifnameid): each
    // spelling is looked up once, and said wherever it stands.
    std::unordered_map<const std::string*, realname> seen;
    // The map is keyed by address, not text, so an address must stand for the same spelling
    // throughout this loop.
    for (auto& e : entries)
        for (std::size_t i = 0; i < e.attrs.size(); ++i) {
            const std::string& name = e.attrs[i].name;
            auto it = seen.find(&name);
            if (it == seen.end()) it = seen.emplace(&name, realattr(schema, rules, name)).first;
            // Logged before the rename, while name still refers to the old spelling.
            saymapped(name, it->second);
            if (it->second.name != name) e.attrs.rename(i, it->second.name);
        }
}

attrset ldifschemapasswords(const schemalist& schema)
{
    attrset names{"userPassword", "authPassword"};
    if (!schema.enabled) return names;
    // A type is a password type when its SUP chain reaches one of the two,
    // or Active Directory's write-only unicodePwd.
    auto ispassword = [&](std::size_t r) {
        const std::string& name = schema.records[r].name;
        return asciiequal(name, "userPassword") || asciiequal(name, "authPassword") ||
               asciiequal(name, "unicodePwd");
    };
    // The walk starts at the type itself, so userPassword's own record is a hit and brings in its
    // other names. Each hit adds all names of the starting type, not of the one it reached. A
    // chain that breaks off or circles before a password type adds nothing.
    for (std::size_t r = 0; r < schema.records.size(); ++r) {
        if (schema.walksup(r, ispassword).end == schemalist::supend::found)
            names.insert(schema.records[r].names.begin(), schema.records[r].names.end());
    }
    return names;
}

std::vector<std::string> ldifschemasecretnames(const schemalist& schema)
{
    // The list is never empty: even with the cache off it holds the two default names.
    const attrset names = ldifschemapasswords(schema);
    return {names.begin(), names.end()};
}

void ldifschemafree(schemalist& schema)
{
    schema.clear();
}
