#include "ldapcmp.h"

#include "ldaphandle.h"
#include "ldaplog.h"
#include "ldappage.h"

namespace {

constexpr const char* unit = "ldapcmp";
constexpr const char* valline = "              %s: %s";

void logvalues(const std::string& name, const valuerange& values, const char* format)
{
    for (std::string_view v : values) ldiflogval(2, format, name.c_str(), v.data(), v.size());
}

// Number of pairs (a, b) of equal values, a from the LDIF attribute and b
// from the directory attribute, ignored values left out.
std::size_t matchcount(const std::vector<std::string_view>& a,
                       const std::vector<std::string_view>& b, bool foldcase)
{
    auto key = [foldcase](std::string_view v) { return foldcase ? asciilower(v) : std::string(v); };
    if (a.size() * b.size() <= 64) {
        std::size_t m = 0;
        for (std::string_view x : a)
            for (std::string_view y : b)
                if (x.size() == y.size() && (foldcase ? asciiequal(x, y) : x == y)) ++m;
        return m;
    }
    std::unordered_map<std::string, std::size_t> counts;
    for (std::string_view y : b) ++counts[key(y)];
    std::size_t m = 0;
    for (std::string_view x : a) {
        auto it = counts.find(key(x));
        if (it != counts.end()) m += it->second;
    }
    return m;
}

}  // namespace

deltaentry* changelist::find(std::string_view dn, std::uint32_t changetype)
{
    auto it = index_.find(key{dn, changetype});
    return it == index_.end() ? nullptr : &entries[it->second];
}

deltaentry& changelist::append(std::string_view dnattr, std::string_view dn,
                               std::uint32_t changetype)
{
    // The change before is complete as a rule: its spare room goes back.
    if (!entries.empty()) entries.back().mods.compact();
    deltaentry& e = entries.emplace_back();
    e.dnattr = dnattr;
    e.dn = dn;
    e.changetype = changetype;
    index_.emplace(key{e.dn, changetype}, entries.size() - 1);
    return e;
}

deltaentry& ldifdeltaadd(changelist& changes, const changekey& key)
{
    deltaentry* target = changes.find(key.dn, key.changetype);
    return target != nullptr ? *target : changes.append(key.dnattr, key.dn, key.changetype);
}

void ldifdeltaadd(changelist& changes, const changekey& key, const changevalue& value)
{
    ldifdeltaadd(changes, key).mods.add(value.attr, value.value, value.valtype, value.modop);
}

void ldifdeltadelentry(std::string_view dnattr, const std::string& dn, changelist& changes,
                       const profilerules& rules)
{
    if (!rules.deleteentry()) {
        ldiflog(2, "deletion disabled: %s", dn.c_str());
        return;
    }
    ldifdeltaadd(changes, {dnattr, dn, CHANGE_DELETE});
    ldiflog(2, "del    entry: %s", dn.c_str());
}

void ldifdeltaaddentry(const ldifentry& entry, changelist& changes, const profilerules& rules)
{
    const bool addallowed = rules.addentry();
    const changekey key{entry.dnattr, entry.dn, CHANGE_ADD};
    for (const auto& a : entry.attrs) {
        if (rules.ignored(a.name)) {
            ldiflog(2, "ignore  attr: %s", entry.dn.c_str());
            logvalues(a.name, a.values, valline);
            continue;
        }
        if (!addallowed) {
            ldiflog(2, "addition disabled: %s", entry.dn.c_str());
            continue;
        }
        for (std::string_view v : a.values) {
            ldifdeltaadd(changes, key, {a.name, v, a.valtype, MOD_ADD});
            ldiflog(2, "add    entry: %s", entry.dn.c_str());
            ldiflogval(2, valline, a.name.c_str(), v.data(), v.size());
        }
    }
}

void ldifcompare(const ldifentry& ldif, const ldifentry& dir, changelist& changes,
                 const profilerules& rules, const attrset& passwords, bool atdirdn)
{
    bool changed = false;
    const bool bydeladd = rules.modifybydeladd();
    const std::string& target = atdirdn ? dir.dn : ldif.dn;
    const changekey ldifkey{ldif.dnattr, target, CHANGE_MODIFY};
    const changekey dirkey{dir.dnattr, dir.dn, CHANGE_MODIFY};
    const char* ldn = ldif.dn.c_str();
    const char* ddn = dir.dn.c_str();

    // Phase 1: the attributes of the LDIF entry.
    for (const auto& a : ldif.attrs) {
        if (rules.ignored(a.name)) {
            ldiflog(2, "ignore  attr: %s", ldn);
            logvalues(a.name, a.values, valline);
            continue;
        }
        const std::optional<ldifattr> d = dir.find(a);
        if (!d) {
            const std::string_view type = std::string_view(a.name).substr(0, a.name.find(';'));
            const std::uint32_t modop = passwords.contains(type) ? MOD_REPLACE : MOD_ADD;
            for (std::string_view v : a.values) {
                if (!bydeladd) ldifdeltaadd(changes, ldifkey, {a.name, v, a.valtype, modop});
                ldiflog(2, "add     attr: %s", ldn);
                ldiflogval(2, valline, a.name.c_str(), v.data(), v.size());
            }
            changed = true;
            continue;
        }
        std::vector<std::string_view> av, dv;
        for (std::string_view v : a.values) {
            if (rules.ignoredval(v)) {
                ldiflog(2, "ignore ldif attrval: %s", ldn);
                ldiflogval(2, "ignore ldif attrval: %s%s", "", v.data(), v.size(), a.name.c_str());
            } else {
                av.push_back(v);
            }
        }
        for (std::string_view v : d->values) {
            if (rules.ignoredval(v)) {
                ldiflog(2, "ignore ldap attrval: %s", ddn);
                ldiflogval(2, "ignore ldap attrval: %s%s", "", v.data(), v.size(), d->name.c_str());
            } else {
                dv.push_back(v);
            }
        }
        bool replace = av.size() != dv.size() ||
                       matchcount(av, dv, asciiequal(d->name, "objectClass")) != av.size();
        if (!replace) continue;
        ldiflog(2, "replace attr: %s", ldn);
        logvalues(d->name, d->values, "              %s: %s ->");
        for (std::string_view v : a.values) {
            if (!bydeladd) ldifdeltaadd(changes, ldifkey, {a.name, v, a.valtype, MOD_REPLACE});
            ldiflogval(2, valline, a.name.c_str(), v.data(), v.size());
        }
        changed = true;
    }

    // Phase 2: the attributes of the directory entry.
    for (const auto& d : dir.attrs) {
        if (rules.ignored(d.name)) {
            ldiflog(2, "ignore  attr: %s", ddn);
            logvalues(d.name, d.values, valline);
            continue;
        }
        if (ldif.find(d)) continue;
        if (!rules.maydeleteattr(d.name)) {
            ldiflog(2, "deletion disabled: %s", ddn);
            continue;
        }
        for (std::string_view v : d.values) {
            if (!bydeladd) ldifdeltaadd(changes, dirkey, {d.name, v, d.valtype, MOD_DELETE});
            ldiflog(2, "delete  attr: %s", ddn);
            ldiflogval(2, valline, d.name.c_str(), v.data(), v.size());
        }
        if (!d.values.empty()) changed = true;
    }

    // Phase 3: a changed entry is replaced as a whole.
    if (changed && bydeladd) {
        ldiflog(2, "delete & add: %s", ldn);
        ldifdeltadelentry(ldif.dnattr, target, changes, rules);
        ldifdeltaaddentry(ldif, changes, rules);
    }
}

int ldifcountdn(LDAP* ld, const std::string& dn)
{
    const baseprobe probe = ldifbaseprobe(ld, dn, "(objectClass=*)");
    if (probe.rc != LDAP_SUCCESS && probe.rc != LDAP_NO_SUCH_OBJECT)
        ldiffailcall("ldap_search_ext_s", unit, ld, probe.rc);
    int count = ldap_count_entries(ld, probe.result.get());
    if (count == -1 && probe.rc == LDAP_NO_SUCH_OBJECT) count = 0;
    if (count == -1) ldiffailcall("ldap_count_entries", unit, ldifresultcode(ld));
    return count;
}
