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
    records.push_back(std::move(record));
}

void schemalist::clear()
{
    records.clear();
    byname_.clear();
    byprimary_.clear();
}

const std::pair<std::size_t, std::size_t>* schemalist::findname(std::string_view name) const
{
    auto it = byname_.find(asciilower(name));
    return it == byname_.end() ? nullptr : &it->second;
}

const std::size_t* schemalist::findprimary(std::string_view name) const
{
    auto it = byprimary_.find(asciilower(name));
    return it == byprimary_.end() ? nullptr : &it->second;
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
    unsigned round = 0;
    for (std::size_t i = 0; i < schema.records.size(); ++i) {
        ++round;
        std::size_t cur = i;
        visited[cur] = round;
        while (schema.records[cur].sup && !schema.records[cur].equality) {
            const std::size_t* parent = schema.findprimary(*schema.records[cur].sup);
            // A missing parent, or a chain that comes back to a type already
            // visited, cannot be resolved.
            if (parent == nullptr || visited[*parent] == round) {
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
    if (rc != LDAP_SUCCESS) ldiffailcall("ldap_search_ext_s", unit, rc);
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
    if (hit->second != 0)
        ldiflog(2, "schema: attribute [%s] mapped to [%s]", name.c_str(), rec.name.c_str());
    return rec.name;
}

void ldifschemamapattrs(entrylist& entries, const schemalist& schema, const profilerules& rules)
{
    for (auto& e : entries)
        for (std::size_t i = 0; i < e.attrs.size(); ++i)
            e.attrs.rename(i, ldifschemarealattr(schema, rules, e.attrs[i].name));
}

std::vector<std::string> ldifschemasecretnames(const schemalist& schema)
{
    // 0 unknown, 1 secret, 2 not secret; the walk along SUP stops at a
    // known record, so every record is walked once. The step limit guards
    // against a SUP cycle in a broken schema.
    std::vector<char> state(schema.records.size(), 0);
    std::vector<std::size_t> chain;
    for (std::size_t i = 0; i < schema.records.size(); ++i) {
        chain.clear();
        std::size_t at = i;
        char found = 2;
        while (chain.size() <= schema.records.size()) {
            if (state[at] != 0) {
                found = state[at];
                break;
            }
            chain.push_back(at);
            const schemaattr& rec = schema.records[at];
            bool secret = false;
            for (const std::string& n : rec.names) secret = secret || ldifsecretattr(n);
            if (secret) {
                found = 1;
                break;
            }
            const auto* sup = rec.sup ? schema.findname(*rec.sup) : nullptr;
            if (sup == nullptr) break;
            at = sup->first;
        }
        for (std::size_t c : chain) state[c] = found;
    }
    std::vector<std::string> names;
    for (std::size_t i = 0; i < schema.records.size(); ++i)
        if (state[i] == 1)
            for (const std::string& n : schema.records[i].names) names.push_back(n);
    return names;
}

void ldifschemafree(schemalist& schema)
{
    schema.clear();
}
