// The change list and the attribute comparison.
#pragma once

#include <ldap.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ldapentry.h"
#include "ldaphashpool.h"
#include "ldappassword.h"
#include "ldapprofile.h"

enum : std::uint32_t { CHANGE_ADD = 0, CHANGE_MODIFY = 1, CHANGE_DELETE = 2, CHANGE_RENAME = 3 };
enum : std::uint32_t { MOD_ADD = 0, MOD_REPLACE = 1, MOD_DELETE = 2 };

// One attribute's change, as a view into the change list.
struct deltamod {
    const std::string& attr;
    std::uint32_t valtype;
    std::uint32_t modop;
    valuerange values;
    // A part of an attribute changed value by value in place of a replace:
    // the deletion of the values it loses, then the addition of those it
    // gains, as two changes of the same attribute one after the other.
    bool byvalue = false;
};

// The attribute changes of one entry in order of first recording; a value
// for an attribute already there joins it, whatever its operation, except
// for the parts of a change by value, which stay apart.
class modlist {
public:
    using iterator = indexiterator<modlist, deltamod>;

    std::size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }
    deltamod operator[](std::size_t i) const
    {
        const ldifattr a = list_[i];
        const std::uint32_t tag = list_.tag(i);
        return {a.name, a.valtype, tag & ~byvaluetag, a.values, (tag & byvaluetag) != 0};
    }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, list_.size()}; }

    void add(std::string_view attr, std::string_view value, std::uint32_t valtype,
             std::uint32_t modop)
    {
        list_.add(attr, value, valtype, modop);
    }
    // Adds a value to the last change when it is of the same attribute,
    // operation and kind, else a change of its own: a change by value, and
    // a copy of a list made change by change.
    void addpart(std::string_view attr, std::string_view value, std::uint32_t valtype,
                 std::uint32_t modop, bool byvalue)
    {
        list_.addpart(attr, value, valtype, modop | (byvalue ? byvaluetag : 0));
    }
    void compact() { list_.compact(); }

private:
    static constexpr std::uint32_t byvaluetag = 0x100;
    attrlist list_;
};

class schemalist;
struct valuefacts;

// How the values of an attribute type compare where bytes would not settle.
enum class valuecompare : std::uint8_t {
    octets,        // byte for byte
    dn,            // distinguishedNameMatch: DNs in their normal form
    uniquemember,  // uniqueMemberMatch: the DN part in its normal form
    // The rules below serve only a schema that publishes no EQUALITY rule
    // (Active Directory), where each type compares as its syntax says.
    caseignore,  // strings without regard to case (Unicode case folding)
    integer,     // integers by value ("+007" is 7)
    boolean,     // TRUE/FALSE without regard to case
    gentime,     // generalized time, with or without a zero fraction
};

// Whether the values of a type of this kind are DNs.
inline bool ldifdnvalued(valuecompare kind)
{
    return kind == valuecompare::dn || kind == valuecompare::uniquemember;
}

// What the schema says about comparing values, worked out once per run.
// Names are looked up ignoring case, without attribute options.
// What the comparison asks of an attribute name under one profile; alike
// for every spelling of the name in ASCII case.
struct attrfacts {
    bool operational = false;  // left out (comparerules::leftout says so)
    bool addonly = false;
    bool ignored = false;
    bool objectclass = false;
    bool password = false;
    valuecompare kind = valuecompare::octets;
};

struct comparerules {
    // Every NAME of the password types.
    attrset passwords;
    // Every NAME of a type whose values compare as DNs.
    std::unordered_map<std::string, valuecompare, foldhash, foldequal> bymatch;
    // Every NAME of an operational type, and why it is one.
    std::unordered_map<std::string, std::string, foldhash, foldequal> operational;
    // The object classes and their superiors; none without a schema.
    const schemalist* schema = nullptr;
    // The operational names already reported in this run.
    mutable attrset told;
    // The class closures already computed, by the list of class names as
    // it stood (ASCII case folded): a run meets few distinct lists.
    mutable std::unordered_map<std::string, std::vector<std::string>> closures;
    // factsof's answers by the name's fold number, for the profile they
    // were asked under.
    mutable const profilerules* factsrules = nullptr;
    mutable std::vector<std::optional<attrfacts>> factsbyname;
    // The run's password checks against stored hashes, and their hash work.
    std::unique_ptr<passwordchecks> hashes = std::make_unique<passwordchecks>();

    valuecompare kindof(std::string_view name) const;
    // What decides whether the attribute may change value by value.
    valuefacts factsof(std::string_view name, const profilerules& rules) const;
    // Whether the type is operational; the first time per name, says so at
    // level 1.
    bool leftout(std::string_view name) const;
    // The facts of an attribute's name under the profile, worked out once
    // per name (every entry has the same few).
    const attrfacts& factsof(const ldifattr& a, const profilerules& rules) const;
    // Whether two lists of object classes name the same classes with all
    // their superiors (ldifclassclosure), each list's closure computed once.
    bool sameclasses(const std::vector<std::string_view>& a,
                     const std::vector<std::string_view>& b) const;
};

// The comparison rules of a schema (byte comparison only, when it is off).
comparerules ldifcomparerules(const schemalist& schema);

// The key under which two values of a kind are equal.
std::string ldifcomparekey(valuecompare kind, std::string_view value);
// The keys of the object classes and of all their superior classes: a
// class the schema does not know is its own key.
std::vector<std::string> ldifclassclosure(const schemalist* schema,
                                          const std::vector<std::string_view>& names);

// A check of an LDIF cleartext against a stored hash that the comparison
// of two entries asks for.
struct passwordpair {
    std::string_view stored;
    std::string_view cleartext;
};
// The slow checks (those with an ldifpasswordcost) that ldifcompare of the
// two entries may ask for, in the order it would. certain: it asks for
// every one of them (each password attribute compared holds one value on
// either side); otherwise earlier results decide which of them it asks for.
struct passwordpairs {
    std::vector<passwordpair> pairs;
    bool certain = true;
};
passwordpairs ldifpasswordpairs(const ldifentry& ldif, const ldifentry& dir,
                                const profilerules& rules, const comparerules& cmp);

// No change: the position of a change that is not there.
constexpr std::size_t nochange = static_cast<std::size_t>(-1);

struct deltaentry {
    std::string dnattr;
    std::string dn;
    std::uint32_t changetype = 0;
    modlist mods;
    // An addition that replaces the entry a deletion just before it took
    // away: the deletion's position, and the entry as it was read (in
    // changelist::restores), to be added back when this addition fails.
    std::size_t replaces = nochange;
    std::size_t restore = nochange;
    // A change that must wait for another one: the deletion of a moved
    // entry's old DN for the addition at its new DN, and the changes at a
    // renamed entry's new DN for the rename.
    std::size_t after = nochange;
    // That change (a rename or a deletion) takes another entry away from
    // the DN this one goes to.
    bool afterleaves = false;
    // A rename (dn is the entry's DN before it): its new RDN, the new
    // parent when the parent changes (empty otherwise), whether the old
    // RDN's values go, and the DN it ends at.
    std::string newrdn;
    std::string newsuperior;
    bool deleteoldrdn = true;
    std::string newdn;
};

// Changes in order of first recording, found by (exact DN, changetype).
class changelist {
public:
    std::deque<deltaentry> entries;

    // Entries as they were read, added back only when the addition that
    // replaces them fails; never written to the offline files.
    std::deque<deltaentry> restores;
    // The old DNs of moved entries (as the server wrote them), each to the
    // position of the addition at the new DN.
    std::unordered_map<std::string, std::size_t> moves;

    bool empty() const { return entries.empty(); }
    deltaentry* find(std::string_view dn, std::uint32_t changetype);
    // The position of the change, or nochange.
    std::size_t position(std::string_view dn, std::uint32_t changetype) const;
    deltaentry& append(std::string_view dnattr, std::string_view dn, std::uint32_t changetype);

private:
    // Keys point at the DNs of the entries, which never move.
    struct key {
        std::string_view dn;
        std::uint32_t changetype;
        bool operator==(const key&) const = default;
    };
    struct keyhash {
        std::size_t operator()(const key& k) const
        {
            return std::hash<std::string_view>()(k.dn) ^ (k.changetype * 0x9e3779b97f4a7c15ull);
        }
    };
    std::unordered_map<key, std::size_t, keyhash> index_;
};

// Which change: the entry's DN as written, and the kind of change.
struct changekey {
    std::string_view dnattr;
    std::string_view dn;
    std::uint32_t changetype;
};
// One value of one attribute's change.
struct changevalue {
    std::string_view attr;
    std::string_view value;
    std::uint32_t valtype;
    std::uint32_t modop;
    bool byvalue = false;  // a part of a change by value (see deltamod)
};

// Records the change itself, without a value.
deltaentry& ldifdeltaadd(changelist& changes, const changekey& key);
// Records one value of a change.
void ldifdeltaadd(changelist& changes, const changekey& key, const changevalue& value);
// Records the deletion of an entry, when the profile allows deletions.
void ldifdeltadelentry(std::string_view dnattr, const std::string& dn, changelist& changes,
                       const profilerules& rules);
// Records the addition of an LDIF entry, its ignored attributes left out.
void ldifdeltaaddentry(const ldifentry& entry, changelist& changes, const profilerules& rules,
                       const comparerules& cmp = {});
// Records the replacement of the directory entry old, at the DN target, by
// the LDIF entry: its deletion, then the addition, which puts old back as it
// was read when it fails. With additions off (or nothing to add), nothing
// is recorded, since a deletion without the addition would lose the entry.
void ldifdeltareplaceentry(const ldifentry& entry, const ldifentry& old, const std::string& target,
                           changelist& changes, const profilerules& rules,
                           const comparerules& cmp = {});

// How an entry at olddn comes to newdn in one ModifyDN request.
struct renameplan {
    std::string newrdn;
    std::string newsuperior;  // empty: the parent stays
    bool deleteoldrdn = true;
};
// The request that renames the directory entry dir, standing at from, to
// the LDIF entry's DN: the old RDN's values stay only when the LDIF entry
// still lists them all.
renameplan ldifrenameplan(const ldifentry& ldif, const ldifentry& dir, const std::string& from);
// dir as it stands after the rename: its DN the LDIF entry's, the old RDN's
// values gone where the plan deletes them, the new RDN's values there.
ldifentry ldifrenamedentry(const ldifentry& ldif, const ldifentry& dir, const renameplan& plan);
// Records the rename of the directory entry dir (found at another DN by the
// LDIF entry's filter value) to the LDIF entry's DN, from the DN from
// (dir's own, or where a renamed parent took it), then the comparison
// at the new DN; every change at the new DN waits for the rename. When the
// entry reaches the LDIF DN through its parent's rename alone (from equals
// the LDIF DN), only the comparison is recorded, waiting for wait.
void ldifdeltarename(const ldifentry& ldif, const ldifentry& dir, const std::string& from,
                     std::size_t wait, changelist& changes, const profilerules& rules,
                     const comparerules& cmp = {});

// The DN where the directory entry dir steps aside while the names of a
// swap or a cycle go round: under its parent, its RDN's type with the
// filter value and a marker, " [korvane]", which no name an export gives
// carries.
std::string ldiftemporarydn(const ldifentry& dir, std::string_view filtervalue);
// Records the rename of dir, standing at from, to its temporary DN, and
// gives dir as it stands there. The change waits for wait.
ldifentry ldifdeltatemprename(const ldifentry& dir, const std::string& from,
                              const std::string& tempdn, std::size_t wait, changelist& changes);

// Compares an LDIF entry with the directory entry at its DN. A password
// attribute the directory entry seems to lack is replaced, not added to:
// a bind that may write but not read it would otherwise add one more
// value on every run. With atdirdn (the server confirmed that the two DNs,
// different as text, name one entry), every change goes to the directory's
// DN, the one the server itself wrote, which it is sure to accept.
void ldifcompare(const ldifentry& ldif, const ldifentry& dir, changelist& changes,
                 const profilerules& rules, const comparerules& cmp = {}, bool atdirdn = false);
