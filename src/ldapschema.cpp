#include "ldapschema.h"

#include <ldap_schema.h>

#include <memory>

#include "ldapconnect.h"
#include "ldaphandle.h"
#include "ldaplog.h"

namespace {

constexpr const char* unit = "ldapschema";

struct atfree {
    void operator()(LDAPAttributeType* at) const { ldap_attributetype_free(at); }
};

[[noreturn]] void missing(const std::string& name, const char* op,
                          std::source_location where = std::source_location::current())
{
    ldiflog(0, "attribute: [%s] does not exist in ldap schema", name.c_str());
    ldiffailcall(op, unit, where);
}

}  // namespace

void schemalist::add(schemaattr record)
{
    std::size_t pos = records.size();
    for (std::size_t i = 0; i < record.names.size(); ++i)
        byname_.emplace(asciilower(record.names[i]), std::make_pair(pos, i));
    byprimary_.emplace(asciilower(record.name), pos);
    if (!record.oid.empty()) byoid_.emplace(record.oid, pos);
    records.push_back(std::move(record));
}

void schemalist::clear()
{
    records.clear();
    byname_.clear();
    byprimary_.clear();
    byoid_.clear();
}

const std::pair<std::size_t, std::size_t>* schemalist::findname(std::string_view name) const
{
    // An attribute description may carry options ("cn;lang-de"): the type
    // is the part before the first ";".
    name = name.substr(0, name.find(';'));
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
    if (const std::size_t* hit = findprimary(sup)) return hit;
    if (sup.find(';') == std::string_view::npos)
        if (const auto* hit = findname(sup)) return &hit->first;
    auto it = byoid_.find(std::string(sup));
    return it == byoid_.end() ? nullptr : &it->second;
}

void ldifschemaparse(schemalist& schema, const char* description)
{
    int code = 0;
    const char* errp = nullptr;
    std::unique_ptr<LDAPAttributeType, atfree> at(
        ldap_str2attributetype(description, &code, &errp, LDAP_SCHEMA_ALLOW_NONE));
    if (!at) {
        // Real servers publish types that only a lenient parse accepts.
        at.reset(ldap_str2attributetype(description, &code, &errp, LDAP_SCHEMA_ALLOW_ALL));
    }
    const char* primary = at ? ldap_attributetype2name(at.get()) : nullptr;
    if (!at || primary == nullptr || at->at_names == nullptr || at->at_names[0] == nullptr) {
        ldiflog(0, "warning: schema: attribute type skipped: [%s]", description);
        return;
    }
    schemaattr rec;
    if (at->at_oid) rec.oid = at->at_oid;
    rec.name = primary;
    for (char** n = at->at_names; *n != nullptr; ++n) rec.names.emplace_back(*n);
    if (at->at_equality_oid) rec.equality = at->at_equality_oid;
    if (at->at_sup_oid) rec.sup = at->at_sup_oid;
    rec.singlevalue = at->at_single_value;
    schema.add(std::move(rec));
}

void ldifschemaresolve(schemalist& schema)
{
    std::vector<unsigned> visited(schema.records.size(), 0);
    for (schemaattr& rec : schema.records) {
        rec.parent.reset();
        if (!rec.sup) continue;
        if (const std::size_t* parent = schema.findsup(*rec.sup)) rec.parent = *parent;
    }
    unsigned round = 0;
    for (std::size_t i = 0; i < schema.records.size(); ++i) {
        ++round;
        std::size_t cur = i;
        visited[cur] = round;
        while (schema.records[cur].sup && !schema.records[cur].equality) {
            const std::optional<std::size_t>& parent = schema.records[cur].parent;
            // A missing parent, or a chain that comes back to a type already
            // visited, cannot be resolved.
            if (!parent || visited[*parent] == round) {
                ldiflog(0, "unkown parent in schema [%s]: file: %s, line: %d",
                        schema.records[i].sup->c_str(), unit, __LINE__);
                ldiffatal();
            }
            cur = *parent;
            visited[cur] = round;
        }
        if (schema.records[cur].equality)
            schema.records[i].effequality = cur;
        else
            schema.records[i].effequality.reset();
    }
}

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
    char* attrs[] = {const_cast<char*>(attribute.c_str()), nullptr};
    LDAPMessage* raw = nullptr;
    int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_BASE, filter.c_str(), attrs, 0, nullptr,
                               nullptr, nullptr, 2147483647, &raw);
    ldapresult result(raw);
    ldiflogtimeout(ld, rc, "schema search");
    if (rc != LDAP_SUCCESS) ldiffailcall("ldap_search_ext_s", unit, ld, rc);
    if (ldap_count_entries(ld, result.get()) == -1)
        ldiffailcall("ldap_count_entries", unit, ldifresultcode(ld));
    LDAPMessage* entry = ldap_first_entry(ld, result.get());
    if (entry == nullptr) ldiffailcall("ldap_first_entry", unit, ldifresultcode(ld));
    BerElement* rawber = nullptr;
    ldapstring name(ldap_first_attribute(ld, entry, &rawber));
    ldapber ber(rawber);
    if (!name) ldiffailcall("ldap_first_attribute", unit, ldifresultcode(ld));

    int lastcount = 0;
    while (name) {
        ldapvalues values(ldap_get_values_len(ld, entry, name.get()));
        if (values) {
            lastcount = ldap_count_values_len(values.get());
            for (berval** v = values.get(); *v != nullptr; ++v) {
                std::string text((*v)->bv_val, (*v)->bv_len);
                ldifschemaparse(schema, text.c_str());
            }
        }
        name.reset(ldap_next_attribute(ld, entry, ber.get()));
    }
    ldifschemaresolve(schema);
    ldiflog(2, "schema: %d attributes/aliases read successful", lastcount);
}

bool ldifschemahasequality(const schemalist& schema, const profilerules& rules,
                           const std::string& name)
{
    if (!schema.enabled) return rules.hasequality(name);
    const auto* hit = schema.findname(name);
    if (hit == nullptr) missing(name, "ldifschemaequal");
    return schema.records[hit->first].effequality.has_value();
}

std::string ldifschemarealattr(const schemalist& schema, const profilerules& rules,
                               const std::string& name)
{
    if (!schema.enabled) return rules.alias(name);
    const auto* hit = schema.findname(name);
    if (hit == nullptr) missing(name, "ldifschemarealattr");
    const schemaattr& rec = schema.records[hit->first];
    // Options stay as written after the canonical type.
    const std::size_t semicolon = name.find(';');
    if (hit->second != 0)
        ldiflog(2, "schema: attribute [%s] mapped to [%s]", name.c_str(), rec.name.c_str());
    if (semicolon == std::string::npos) return rec.name;
    return rec.name + name.substr(semicolon);
}

void ldifschemamapattrs(entrylist& entries, const schemalist& schema, const profilerules& rules)
{
    for (auto& e : entries)
        for (std::size_t i = 0; i < e.attrs.size(); ++i)
            e.attrs.rename(i, ldifschemarealattr(schema, rules, e.attrs[i].name));
}

attrset ldifschemapasswords(const schemalist& schema)
{
    attrset names{"userPassword", "authPassword"};
    if (!schema.enabled) return names;
    // A type is a password type when its SUP chain reaches one of the two;
    // the chains are known to end (resolve refused cycles).
    for (const schemaattr& rec : schema.records) {
        const schemaattr* cur = &rec;
        bool password = false;
        for (std::size_t steps = 0; cur != nullptr && steps <= schema.records.size(); ++steps) {
            if (asciiequal(cur->name, "userPassword") || asciiequal(cur->name, "authPassword")) {
                password = true;
                break;
            }
            cur = cur->parent ? &schema.records[*cur->parent] : nullptr;
        }
        if (password) names.insert(rec.names.begin(), rec.names.end());
    }
    return names;
}

std::vector<std::string> ldifschemasecretnames(const schemalist& schema)
{
    const attrset names = ldifschemapasswords(schema);
    return {names.begin(), names.end()};
}

void ldifschemafree(schemalist& schema)
{
    schema.clear();
}
