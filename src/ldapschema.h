// The schema cache: the attribute types and object classes read from the
// directory's subschema entry, canonical names, the EQUALITY rule in force
// for each type, and the SUP chains of both.
#pragma once

#include <ldap.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ldapconf.h"
#include "ldapentry.h"
#include "ldapprofile.h"

struct schemaattr {
    std::string oid;
    std::string name;                // the first NAME
    std::vector<std::string> names;  // every NAME in written order
    std::optional<std::string> sup;
    std::optional<std::string> equality;
    std::optional<std::string> syntax;  // the SYNTAX OID, without a length bound
    // equality holds the rule that the syntax implies, the schema giving none
    bool equalityfromsyntax = false;
    int singlevalue = 0;
    bool nousermod = false;  // NO-USER-MODIFICATION
    int usage = 0;           // LDAP_SCHEMA_USER_APPLICATIONS, or an operational usage
    std::optional<std::size_t> effequality;  // record whose equality is in force
    std::optional<std::size_t> parent;       // the record SUP names
};

// An object class: its names, OID and superior classes (as written).
struct schemaclass {
    std::string oid;
    std::vector<std::string> names;
    std::vector<std::string> sups;
};

class schemalist {
public:
    std::vector<schemaattr> records;
    std::vector<schemaclass> classes;
    // Off when the run does without the directory's schema: the profile's
    // lists answer instead.
    bool enabled = true;

    bool empty() const { return records.empty(); }
    void add(schemaattr record);
    void add(schemaclass record);
    // The object class of a name or OID, ignoring case.
    const std::size_t* findclass(std::string_view name) const;
    void clear();
    // First record with any NAME equal ignoring case; the second member is
    // the position of the matching NAME in that record.
    const std::pair<std::size_t, std::size_t>* findname(std::string_view name) const;
    // First record whose primary name equals ignoring case.
    const std::size_t* findprimary(std::string_view name) const;
    // The record a SUP text names: by primary name, by any NAME, or by OID.
    const std::size_t* findsup(std::string_view sup) const;
    const std::string* effequality(const schemaattr& a) const
    {
        return a.effequality ? &*records[*a.effequality].equality : nullptr;
    }

    // How a walk up a SUP chain ended, and at which record.
    enum class supend : std::uint8_t {
        found,       // at the first record that stop accepted
        top,         // at a type without SUP
        unresolved,  // at a type whose SUP names no known type
        cycle,       // the chain came back to a type it had passed
    };
    struct supwalk {
        supend end;
        std::size_t at;
    };
    // The one walk up an attribute type's SUP chain, through the parents
    // that ldifschemaresolve found (a SUP by name, by alias or by OID):
    // stop(record) is asked of the type itself first, then of each
    // superior. A cycle is met in steps proportional to the chain's length
    // (a tortoise that jumps to the hare at every power of two), and stop
    // may then have been asked twice of a type.
    template <class Stop>
    supwalk walksup(std::size_t from, Stop&& stop) const
    {
        std::size_t cur = from, mark = from, power = 1, steps = 0;
        while (true) {
            if (stop(cur)) return {supend::found, cur};
            const schemaattr& rec = records[cur];
            if (!rec.sup) return {supend::top, cur};
            if (!rec.parent) return {supend::unresolved, cur};
            cur = *rec.parent;
            if (cur == mark) return {supend::cycle, cur};
            if (++steps == power) {
                mark = cur;
                power *= 2;
                steps = 0;
            }
        }
    }

private:
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> byname_;
    std::unordered_map<std::string, std::size_t> byprimary_;
    std::unordered_map<std::string, std::size_t> byoid_;
    std::unordered_map<std::string, std::size_t> byclass_;
};

// Reads the attribute types, or turns the cache off when conf.check is off.
void ldifschemaread(LDAP* ld, schemalist& schema, const schemaconf& conf);
// Parses one attribute type description into a record; a description that
// cannot be parsed, or has no NAME, is skipped with a warning.
void ldifschemaparse(schemalist& schema, const char* description);
// Parses one object class description; one that cannot be parsed, or has
// no NAME, is skipped with a warning.
void ldifschemaparseclass(schemalist& schema, const char* description);
// Works out the EQUALITY rule in force of every record along SUP chains.
// A schema that gives no type an EQUALITY rule at all (as Active Directory
// publishes it) gets, for every type, the rule its syntax implies.
void ldifschemaresolve(schemalist& schema);
// The EQUALITY rule by which a server that publishes none compares values
// of a syntax (an OID, a length bound allowed); nullptr for a syntax
// without one.
const char* ldifsyntaxequality(std::string_view syntax);

// How the values of an EQUALITY matching rule compare, as korvane knows it.
enum class rulekind : std::uint8_t {
    octets,         // byte for byte
    caseignore,     // strings without regard to case
    caseexact,      // strings with regard to case
    numericstring,  // digit strings, spaces left out
    integer,        // integers by value
    boolean,        // TRUE or FALSE
    gentime,        // generalized times by value
    utctime,        // UTC times by value
    oid,            // object identifiers, by number or name
    dn,             // distinguished names
    uniquemember,   // a DN with an optional unique identifier
};
// The facts of one matching rule. Every caller that asks what a rule does
// reads them here: the syntaxes' implied rules (ldifsyntaxequality), the
// lookups' keys (ldifmatchkey) and the comparison (ldifcomparerules).
struct matchrule {
    const char* name;
    const char* oid;
    rulekind kind;
};
// The rule of a name (ignoring case) or an OID; nullptr for a rule not
// known here.
const matchrule* ldifmatchrule(std::string_view rule);
// Case folding for the case-ignore rules: Unicode simple case folding of
// UTF-8 text, by the C.UTF-8 locale's lower case (ASCII lower case for
// ASCII); nullopt for bytes that are no UTF-8. Servers fold further
// outside ASCII (slapd takes a letter with a combining accent for the
// composed letter, the ligature U+FB01 for "fi" and a full-width letter
// for the ASCII one), so the folded text decides a match exactly only for
// ASCII values.
std::optional<std::string> ldiffoldcase(std::string_view value);

// Whether values of the attribute compare by an EQUALITY rule; an attribute
// unknown to the schema is fatal.
bool ldifschemahasequality(const schemalist& schema, const profilerules& rules,
                           const std::string& name);
// The canonical name of an attribute; one unknown to the schema is fatal.
std::string ldifschemarealattr(const schemalist& schema, const profilerules& rules,
                               const std::string& name);
void ldifschemamapattrs(entrylist& entries, const schemalist& schema, const profilerules& rules);
// Every NAME of the password types: userPassword, authPassword, the types
// derived from them, and unicodePwd where the schema has it (only the first
// two names when the cache is off).
attrset ldifschemapasswords(const schemalist& schema);
// The same as a list, for the log's masking of secret values.
std::vector<std::string> ldifschemasecretnames(const schemalist& schema);
void ldifschemafree(schemalist& schema);
