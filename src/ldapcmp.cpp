#include "ldapcmp.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "ldapdn.h"
#include "ldaphandle.h"
#include "ldaplog.h"
#include "ldappage.h"
#include "ldappassword.h"
#include "ldapschema.h"
#include "ldapvaluediff.h"

namespace {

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

// Whether two lists hold the same values under the kind's keys.
bool samekeys(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
              valuecompare kind)
{
    if (a.size() != b.size()) return false;
    auto keys = [kind](const std::vector<std::string_view>& values) {
        std::vector<std::string> out;
        out.reserve(values.size());
        for (std::string_view v : values) out.push_back(ldifcomparekey(kind, v));
        std::sort(out.begin(), out.end());
        return out;
    };
    return keys(a) == keys(b);
}

// Whether the password values are the same: each LDIF value pairs with a
// directory value of its own that is equal, or, for a cleartext LDIF
// value, that is a stored hash of it. A hash of a scheme not known here,
// or one slower than is checked here or than the run's hash work leaves
// room for, pairs with nothing (and is named at level 2, without the value).
// ldifpasswordpairs tells the checks made here ahead: the two walk the
// values alike.
bool samepasswords(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                   const char* dn, passwordchecks& checks)
{
    if (a.size() != b.size()) return false;
    // Hashing is slow on purpose: long lists compare as bytes.
    if (a.size() * b.size() > 64) return matchcount(a, b, false) == a.size();
    std::vector<bool> used(b.size(), false);
    for (std::string_view x : a) {
        const bool clear = ldifpasswordscheme(x).empty();
        bool paired = false;
        for (std::size_t j = 0; j < b.size() && !paired; ++j) {
            if (used[j]) continue;
            if (x == b[j]) {
                paired = used[j] = true;
                continue;
            }
            const std::string_view scheme = ldifpasswordscheme(b[j]);
            if (!clear || scheme.empty()) continue;
            const passwordcheck check = checks.check(b[j], x);
            const int n = static_cast<int>(scheme.size());
            if (check == passwordcheck::match) paired = used[j] = true;
            if (check == passwordcheck::unknown)
                ldiflog(2, "password: scheme {%.*s} not checked here, replaced: %s", n,
                        scheme.data(), dn);
            if (check == passwordcheck::costly)
                ldiflog(2, "password: {%.*s} hash slower than is checked here, replaced: %s", n,
                        scheme.data(), dn);
            if (check == passwordcheck::overbudget && checks.firstrefusal())
                ldiflog(1,
                        "warning: password hashes: the run's hash work is used up, slow hashes "
                        "from here on are replaced unchecked");
            if (check == passwordcheck::overbudget)
                ldiflog(2,
                        "password: {%.*s} not checked, the run's hash work is used up, "
                        "replaced: %s",
                        n, scheme.data(), dn);
        }
        if (!paired) return false;
    }
    return true;
}

// The checks samepasswords makes of the two lists that ldifpasswordcost
// gives a cost: with one value on either side exactly those; with more, each
// cleartext against every hash (the results decide which of them are made).
void slowpairs(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
               passwordpairs& out)
{
    if (a.size() != b.size() || a.size() * b.size() > 64) return;
    const std::size_t before = out.pairs.size();
    for (std::string_view x : a) {
        if (!ldifpasswordscheme(x).empty()) continue;
        for (std::string_view y : b)
            if (x != y && ldifpasswordcost(y, x)) out.pairs.push_back({y, x});
    }
    if (a.size() > 1 && out.pairs.size() > before) out.certain = false;
}

// The comparison of a type's EQUALITY rule. DNs compare as DNs whatever
// the server says of its rules; the rest only where the rule is the one
// the type's syntax implies (no EQUALITY published): the server compares
// these by value, so a difference in case or in the writing of a number
// is no change. Otherwise the server's own rule is in force, and values
// compare as bytes.
valuecompare comparekind(std::string_view rule, bool fromsyntax)
{
    const matchrule* facts = ldifmatchrule(rule);
    if (facts == nullptr) return valuecompare::octets;
    if (facts->kind == rulekind::dn) return valuecompare::dn;
    if (facts->kind == rulekind::uniquemember) return valuecompare::uniquemember;
    if (!fromsyntax) return valuecompare::octets;
    switch (facts->kind) {
        case rulekind::caseignore:
            return valuecompare::caseignore;
        case rulekind::integer:
            return valuecompare::integer;
        case rulekind::boolean:
            return valuecompare::boolean;
        case rulekind::gentime:
            return valuecompare::gentime;
        default:
            return valuecompare::octets;
    }
}

// An integer as its shortest decimal form; nullopt for other text.
std::optional<std::string> integerform(std::string_view value)
{
    bool negative = false;
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    value.remove_prefix(std::min(value.find_first_not_of('0'), value.size() - 1));
    return (negative && value != "0" ? "-" : "") + std::string(value);
}

// A generalized time in UTC without its zero fraction ("20240101120000.0Z"
// is "20240101120000Z"); other forms as they are.
std::string timeform(std::string_view value)
{
    std::string out(value);
    const std::size_t dot = out.find_first_of(".,");
    if (dot == std::string::npos || out.back() != 'Z') return out;
    std::size_t end = out.size() - 1;
    while (end > dot + 1 && out[end - 1] == '0') --end;
    if (end == dot + 1)
        end = dot;
    else
        out[dot] = '.';
    return out.substr(0, end) + "Z";
}

}  // namespace

valuecompare comparerules::kindof(std::string_view name) const
{
    auto it = bymatch.find(ldifattrtype(name));
    return it == bymatch.end() ? valuecompare::octets : it->second;
}

valuefacts comparerules::factsof(std::string_view name, const profilerules& rules) const
{
    const std::string_view type = ldifattrtype(name);
    valuefacts facts;
    facts.password = passwords.contains(type);
    facts.objectclass = asciiequal(type, "objectClass");
    if (schema == nullptr) {
        facts.equality = rules.hasequality(type);
        return facts;
    }
    const auto* hit = schema->findname(type);
    facts.equality = hit != nullptr && schema->records[hit->first].effequality.has_value();
    facts.singlevalue = hit != nullptr && schema->records[hit->first].singlevalue != 0;
    return facts;
}

bool comparerules::leftout(std::string_view name) const
{
    auto it = operational.find(ldifattrtype(name));
    if (it == operational.end()) return false;
    if (told.emplace(name).second)
        ldiflog(1, "warning: ignoring attribute [%.*s]: %s", static_cast<int>(name.size()),
                name.data(), it->second.c_str());
    return true;
}

const attrfacts& comparerules::factsof(const ldifattr& a, const profilerules& rules) const
{
    if (factsrules != &rules) {
        factsbyname.clear();
        factsrules = &rules;
    }
    if (a.fold >= factsbyname.size()) factsbyname.resize(a.fold + 1);
    std::optional<attrfacts>& f = factsbyname[a.fold];
    if (!f) {
        const std::string_view type = ldifattrtype(a.name);
        f.emplace();
        f->operational = operational.contains(type);
        f->addonly = rules.addonly(a.name);
        f->ignored = rules.ignored(a.name);
        f->objectclass = asciiequal(type, "objectClass");
        f->password = passwords.contains(type);
        f->kind = kindof(a.name);
    }
    return *f;
}

bool comparerules::sameclasses(const std::vector<std::string_view>& a,
                               const std::vector<std::string_view>& b) const
{
    // The same names in the same order need no closure.
    if (std::equal(a.begin(), a.end(), b.begin(), b.end(), asciiequal)) return true;
    // A list per entry would make the cache the size of the input.
    constexpr std::size_t most = 4096;
    if (closures.size() + 2 > most) closures.clear();
    auto closure = [this](const std::vector<std::string_view>& names) -> const auto&
    {
        // Each name after its length: no two lists share a key.
        std::string key;
        for (std::string_view n : names) {
            const auto size = static_cast<std::uint32_t>(n.size());
            key.append(reinterpret_cast<const char*>(&size), sizeof size);
            key += asciilower(n);
        }
        if (auto it = closures.find(key); it != closures.end()) return it->second;
        return closures.emplace(std::move(key), ldifclassclosure(schema, names)).first->second;
    };
    return closure(a) == closure(b);
}

comparerules ldifcomparerules(const schemalist& schema)
{
    comparerules out;
    out.passwords = ldifschemapasswords(schema);
    if (!schema.enabled) return out;
    out.schema = &schema;
    for (const schemaattr& rec : schema.records) {
        if (const std::string* rule = schema.effequality(rec)) {
            const valuecompare kind =
                comparekind(*rule, schema.records[*rec.effequality].equalityfromsyntax);
            if (kind != valuecompare::octets)
                for (const std::string& n : rec.names) out.bymatch.emplace(n, kind);
        }
        std::string why;
        // Every entry is added with its object classes, also where the
        // schema marks objectClass NO-USER-MODIFICATION (Active Directory,
        // which only refuses to change them later).
        if (rec.nousermod && rec.oid == "2.5.4.0")
            ;
        else if (rec.nousermod)
            why = "the schema marks it NO-USER-MODIFICATION";
        else if (rec.usage == LDAP_SCHEMA_DIRECTORY_OPERATION)
            why = "the schema gives it USAGE directoryOperation";
        else if (rec.usage == LDAP_SCHEMA_DISTRIBUTED_OPERATION)
            why = "the schema gives it USAGE distributedOperation";
        else if (rec.usage == LDAP_SCHEMA_DSA_OPERATION)
            why = "the schema gives it USAGE dSAOperation";
        if (!why.empty())
            for (const std::string& n : rec.names) out.operational.emplace(n, why);
    }
    return out;
}

std::string ldifcomparekey(valuecompare kind, std::string_view value)
{
    switch (kind) {
        case valuecompare::octets:
            return std::string(value);
        case valuecompare::caseignore:
            return ldiffoldcase(value).value_or(std::string(value));
        case valuecompare::integer:
            return integerform(value).value_or(std::string(value));
        case valuecompare::boolean:
            return asciilower(value);
        case valuecompare::gentime:
            return timeform(value);
        case valuecompare::dn:
        case valuecompare::uniquemember:
            break;
    }
    std::string_view dn = value, uid;
    // A unique member may end in "#'<bits>'B", the optional unique identifier.
    if (kind == valuecompare::uniquemember) {
        const std::size_t hash = value.rfind("#'");
        if (hash != std::string_view::npos && value.size() >= hash + 3 && value.back() == 'B' &&
            value[value.size() - 2] == '\'' &&
            value.substr(hash + 2, value.size() - hash - 4).find_first_not_of("01") ==
                std::string_view::npos) {
            dn = value.substr(0, hash);
            uid = value.substr(hash);
        }
    }
    // A text that is no DN compares as it is.
    std::string key;
    if (!ldiftrynormdn(std::string(dn), key)) return std::string(value);
    key = asciilower(key);
    key += uid;
    return key;
}

std::vector<std::string> ldifclassclosure(const schemalist* schema,
                                          const std::vector<std::string_view>& names)
{
    std::vector<std::string> keys;
    std::unordered_set<std::size_t> seen;
    std::vector<std::size_t> stack;
    auto visit = [&](std::string_view name) {
        const std::size_t* c = schema ? schema->findclass(name) : nullptr;
        if (c == nullptr) {
            keys.push_back(asciilower(name));
        } else if (seen.insert(*c).second) {
            stack.push_back(*c);
        }
    };
    for (std::string_view n : names) visit(n);
    while (!stack.empty()) {
        const std::size_t c = stack.back();
        stack.pop_back();
        const schemaclass& rec = schema->classes[c];
        keys.push_back("#" + std::to_string(c));
        for (const std::string& sup : rec.sups) visit(sup);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

deltaentry* changelist::find(std::string_view dn, std::uint32_t changetype)
{
    auto it = index_.find(key{dn, changetype});
    return it == index_.end() ? nullptr : &entries[it->second];
}

std::size_t changelist::position(std::string_view dn, std::uint32_t changetype) const
{
    auto it = index_.find(key{dn, changetype});
    return it == index_.end() ? nochange : it->second;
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
    modlist& mods = ldifdeltaadd(changes, key).mods;
    if (value.byvalue)
        mods.addpart(value.attr, value.value, value.valtype, value.modop, true);
    else
        mods.add(value.attr, value.value, value.valtype, value.modop);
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

void ldifdeltaaddentry(const ldifentry& entry, changelist& changes, const profilerules& rules,
                       const comparerules& cmp)
{
    const bool addallowed = rules.addentry();
    const changekey key{entry.dnattr, entry.dn, CHANGE_ADD};
    for (const auto& a : entry.attrs) {
        if (cmp.leftout(a.name)) continue;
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

void ldifdeltareplaceentry(const ldifentry& entry, const ldifentry& old, const std::string& target,
                           changelist& changes, const profilerules& rules, const comparerules& cmp)
{
    // A deletion whose addition is never sent would only lose the entry.
    bool adds = false;
    for (const auto& a : entry.attrs) adds = adds || !rules.ignored(a.name);
    if (!rules.addentry() || !adds) {
        ldiflog(1, "warning: addition disabled, not replacing [%s]", target.c_str());
        return;
    }
    ldifdeltadelentry(entry.dnattr, target, changes, rules);
    const std::size_t deletion = changes.position(target, CHANGE_DELETE);
    ldifdeltaaddentry(entry, changes, rules, cmp);
    const std::size_t addition = changes.position(entry.dn, CHANGE_ADD);
    if (deletion == nochange || addition == nochange) return;
    deltaentry& restore = changes.restores.emplace_back();
    restore.dnattr = old.dnattr;
    restore.dn = target;
    restore.changetype = CHANGE_ADD;
    for (const auto& a : old.attrs)
        for (std::string_view v : a.values) restore.mods.add(a.name, v, a.valtype, MOD_ADD);
    restore.mods.compact();
    deltaentry& add = changes.entries[addition];
    add.replaces = deletion;
    add.restore = changes.restores.size() - 1;
}

namespace {

// One attribute value of an RDN, unescaped.
struct rdnvalue {
    std::string attr;
    std::string value;
};

// The attribute values of a DN's first RDN; none when the library cannot
// read it, or for a value in its BER form (#...), which no LDIF value is.
std::vector<rdnvalue> rdnvalues(const std::string& dn)
{
    std::vector<rdnvalue> out;
    LDAPDN raw = nullptr;
    if (ldap_str2dn(dn.c_str(), &raw, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) return out;
    const ldapdn parsed(raw);
    if (parsed == nullptr || parsed.get()[0] == nullptr) return out;
    for (LDAPAVA** ava = parsed.get()[0]; *ava != nullptr; ++ava) {
        if (((*ava)->la_flags & LDAP_AVA_BINARY) != 0) continue;
        out.push_back({std::string((*ava)->la_attr.bv_val, (*ava)->la_attr.bv_len),
                       std::string((*ava)->la_value.bv_val, (*ava)->la_value.bv_len)});
    }
    return out;
}

// Whether the entry holds the value. Naming attributes compare ignoring
// case as a rule (cn, uid, ou), as the server would take them.
bool holds(const ldifentry& entry, const rdnvalue& v)
{
    const std::optional<ldifattr> a = entry.find(v.attr);
    if (!a) return false;
    for (std::string_view x : a->values)
        if (asciiequal(x, v.value)) return true;
    return false;
}

bool sameparent(std::string_view a, std::string_view b)
{
    return samedn(std::string(ldifparentdn(a)), std::string(ldifparentdn(b)));
}

}  // namespace

renameplan ldifrenameplan(const ldifentry& ldif, const ldifentry& dir, const std::string& from)
{
    renameplan plan;
    const std::string_view newdn = ldif.dn;
    plan.newrdn = newdn.substr(
        0, newdn.size() - ldifparentdn(newdn).size() - (ldifparentdn(newdn).empty() ? 0 : 1));
    if (!sameparent(from, newdn)) plan.newsuperior = ldifparentdn(newdn);
    // The old RDN's values stay where the LDIF entry still has them all.
    const std::vector<rdnvalue> old = rdnvalues(dir.dn);
    bool listed = !old.empty();
    for (const rdnvalue& v : old) listed = listed && holds(ldif, v);
    plan.deleteoldrdn = !listed;
    return plan;
}

ldifentry ldifrenamedentry(const ldifentry& ldif, const ldifentry& dir, const renameplan& plan)
{
    const std::vector<rdnvalue> gone =
        plan.deleteoldrdn ? rdnvalues(dir.dn) : std::vector<rdnvalue>{};
    const std::vector<rdnvalue> added = rdnvalues(ldif.dn);
    auto named = [](const std::vector<rdnvalue>& list, std::string_view attr, std::string_view v) {
        for (const rdnvalue& r : list)
            if (asciiequal(ldifattrtype(attr), r.attr) && asciiequal(v, r.value)) return true;
        return false;
    };
    ldifentry out;
    out.dnattr = dir.dnattr;
    out.dn = ldif.dn;
    for (const ldifattr& a : dir.attrs)
        for (std::string_view v : a.values)
            if (!named(gone, a.name, v) || named(added, a.name, v))
                out.attrs.add(a.name, v, a.valtype);
    for (const rdnvalue& r : added)
        if (!holds(out, r)) out.attrs.add(r.attr, r.value, VAL_DIRECTORY);
    return out;
}

void ldifdeltarename(const ldifentry& ldif, const ldifentry& dir, const std::string& from,
                     std::size_t wait, changelist& changes, const profilerules& rules,
                     const comparerules& cmp)
{
    std::size_t first = changes.entries.size();
    std::size_t before = wait;
    ldifentry now;
    if (samedn(from, ldif.dn)) {
        // Its parent's rename brought it here.
        now.assign(dir);
        now.dn = ldif.dn;
        ldiflog(2, "moved  entry: [%s] is [%s]", dir.dn.c_str(), ldif.dn.c_str());
    } else {
        const renameplan plan = ldifrenameplan(ldif, dir, from);
        deltaentry& rename = ldifdeltaadd(changes, {"dn", from, CHANGE_RENAME});
        rename.newrdn = plan.newrdn;
        rename.newsuperior = plan.newsuperior;
        rename.deleteoldrdn = plan.deleteoldrdn;
        rename.newdn = ldif.dn;
        rename.after = wait;
        before = changes.position(from, CHANGE_RENAME);
        first = changes.entries.size();
        ldiflog(2, "rename entry: [%s] to [%s]", from.c_str(), ldif.dn.c_str());
        now = ldifrenamedentry(ldif, dir, plan);
    }
    ldifcompare(ldif, now, changes, rules, cmp, false);
    for (std::size_t i = first; i < changes.entries.size(); ++i)
        if (changes.entries[i].after == nochange) changes.entries[i].after = before;
}

namespace {

// A value as an RDN writes it: the characters a DN gives a meaning to, a
// leading blank or number sign and the control bytes escaped.
std::string rdnescape(std::string_view value)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7f) {
            out += '\\';
            out += hex[c >> 4];
            out += hex[c & 15];
            continue;
        }
        const bool special =
            std::string_view("\\\"+,;<>=").find(static_cast<char>(c)) != std::string_view::npos;
        if (special || (i == 0 && (c == ' ' || c == '#')) || (i + 1 == value.size() && c == ' '))
            out += '\\';
        out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

std::string ldiftemporarydn(const ldifentry& dir, std::string_view filtervalue)
{
    const std::vector<rdnvalue> rdn = rdnvalues(dir.dn);
    const std::string type = rdn.empty() ? std::string("cn") : rdn.front().attr;
    const std::string_view parent = ldifparentdn(dir.dn);
    std::string dn = type + "=" + rdnescape(std::string(filtervalue) + " [korvane]");
    if (!parent.empty()) dn += "," + std::string(parent);
    return dn;
}

ldifentry ldifdeltatemprename(const ldifentry& dir, const std::string& from,
                              const std::string& tempdn, std::size_t wait, changelist& changes)
{
    const std::string_view parent = ldifparentdn(tempdn);
    const std::string_view rdn = std::string_view(tempdn).substr(
        0, tempdn.size() - parent.size() - (parent.empty() ? 0 : 1));
    // The old RDN's values go: the entry takes its own values back, or
    // those of its new name, from the rename out of the temporary DN and
    // the comparison after it.
    const renameplan plan{std::string(rdn), sameparent(from, tempdn) ? "" : std::string(parent),
                          true};
    deltaentry& rename = ldifdeltaadd(changes, {"dn", from, CHANGE_RENAME});
    rename.newrdn = plan.newrdn;
    rename.newsuperior = plan.newsuperior;
    rename.deleteoldrdn = true;
    rename.newdn = tempdn;
    rename.after = wait;
    ldiflog(2, "rename entry: [%s] to [%s] for a while", from.c_str(), tempdn.c_str());
    ldifentry target;
    target.dnattr = dir.dnattr;
    target.dn = tempdn;
    ldifentry there = ldifrenamedentry(target, dir, plan);
    there.dnattr = "dn";
    return there;
}

passwordpairs ldifpasswordpairs(const ldifentry& ldif, const ldifentry& dir,
                                const profilerules& rules, const comparerules& cmp)
{
    // The attributes and values phase 1 of ldifcompare compares as
    // passwords, found the way it finds them, without its log lines.
    passwordpairs out;
    for (const auto& a : ldif.attrs) {
        if (cmp.operational.contains(ldifattrtype(a.name)) || rules.addonly(a.name) ||
            rules.ignored(a.name))
            continue;
        const std::optional<ldifattr> d = dir.find(a);
        if (!d) continue;
        const std::string_view type = ldifattrtype(d->name);
        if (asciiequal(type, "objectClass") || cmp.kindof(d->name) != valuecompare::octets ||
            !cmp.passwords.contains(type))
            continue;
        std::vector<std::string_view> av, dv;
        for (std::string_view v : a.values)
            if (!rules.ignoredval(v)) av.push_back(v);
        for (std::string_view v : d->values)
            if (!rules.ignoredval(v)) dv.push_back(v);
        slowpairs(av, dv, out);
    }
    return out;
}

void ldifcompare(const ldifentry& ldif, const ldifentry& dir, changelist& changes,
                 const profilerules& rules, const comparerules& cmp, bool atdirdn)
{
    bool changed = false;
    const bool bydeladd = rules.modifybydeladd();
    // A changed attribute by value; a whole entry replaced has no use for it.
    const bool byvalue = !bydeladd && rules.modifybyvalue();
    const std::string& target = atdirdn ? dir.dn : ldif.dn;
    const changekey ldifkey{ldif.dnattr, target, CHANGE_MODIFY};
    const changekey dirkey{dir.dnattr, dir.dn, CHANGE_MODIFY};
    const char* ldn = ldif.dn.c_str();
    const char* ddn = dir.dn.c_str();

    // The values compared, attribute by attribute; their room serves all.
    std::vector<std::string_view> av, dv;

    // Phase 1: the attributes of the LDIF entry.
    for (const auto& a : ldif.attrs) {
        const attrfacts& facts = cmp.factsof(a, rules);
        if (facts.operational && cmp.leftout(a.name)) continue;
        if (facts.addonly) {
            ldiflog(2, "addonly attr: %s", ldn);
            logvalues(a.name, a.values, valline);
            continue;
        }
        if (facts.ignored) {
            ldiflog(2, "ignore  attr: %s", ldn);
            logvalues(a.name, a.values, valline);
            continue;
        }
        const std::optional<ldifattr> d = dir.find(a);
        if (!d) {
            const std::uint32_t modop = facts.password ? MOD_REPLACE : MOD_ADD;
            for (std::string_view v : a.values) {
                if (!bydeladd) ldifdeltaadd(changes, ldifkey, {a.name, v, a.valtype, modop});
                ldiflog(2, "add     attr: %s", ldn);
                ldiflogval(2, valline, a.name.c_str(), v.data(), v.size());
            }
            changed = true;
            continue;
        }
        av.clear();
        dv.clear();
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
        // The directory's attribute has the same name but for ASCII case:
        // the same facts.
        bool replace = false;
        const valuecompare kind = facts.kind;
        if (facts.objectclass)
            // Servers store superior classes that the LDIF may leave out.
            replace = !cmp.sameclasses(av, dv);
        else if (kind != valuecompare::octets)
            // Lists equal as bytes need no normal forms.
            replace = (av.size() != dv.size() || matchcount(av, dv, false) != av.size()) &&
                      !samekeys(av, dv, kind);
        else if (facts.password)
            replace = !samepasswords(av, dv, ldn, *cmp.hashes);
        else
            replace = av.size() != dv.size() || matchcount(av, dv, false) != av.size();
        if (!replace) continue;
        if (byvalue) {
            // The values that differ under the attribute's rule, unless the
            // replace is safer or smaller.
            std::vector<std::string_view> all(a.values.begin(), a.values.end());
            std::vector<std::string_view> had(d->values.begin(), d->values.end());
            const valuediff diff =
                ldifvaluediff(a.name, all, had, kind, cmp.factsof(d->name, rules));
            if (diff.byvalue) {
                for (std::string_view v : diff.deleted) {
                    ldifdeltaadd(changes, ldifkey, {a.name, v, d->valtype, MOD_DELETE, true});
                    ldiflog(2, "delete  attr: %s", ddn);
                    ldiflogval(2, valline, a.name.c_str(), v.data(), v.size());
                }
                for (std::string_view v : diff.added) {
                    ldifdeltaadd(changes, ldifkey, {a.name, v, a.valtype, MOD_ADD, true});
                    ldiflog(2, "add     attr: %s", ldn);
                    ldiflogval(2, valline, a.name.c_str(), v.data(), v.size());
                }
                changed = changed || !diff.deleted.empty() || !diff.added.empty();
                continue;
            }
        }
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
        const attrfacts& facts = cmp.factsof(d, rules);
        if (facts.operational || facts.addonly) continue;
        if (facts.ignored) {
            ldiflog(2, "ignore  attr: %s", ddn);
            logvalues(d.name, d.values, valline);
            continue;
        }
        if (ldif.find(d)) continue;
        if (!rules.maydeleteattr(d.name, facts.password)) {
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
        ldifdeltareplaceentry(ldif, dir, target, changes, rules, cmp);
    }
}
