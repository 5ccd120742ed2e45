// What stands at the DNs of the LDIF entries that no lookup found, known
// from one search of the scope for the DNs of all its entries instead of a
// search at each DN.
//
// Both sides are compared by a key that a server's own DN matching never
// tells apart where it takes two DNs for one: attribute types by their
// schema record (a name, an alias or an OID alike), the values of a
// multi-valued RDN in any order, escapes decoded, ASCII letters without
// case, blanks and hyphens left out, and every value that holds a byte
// outside ASCII one and the same. A key may join DNs the server keeps
// apart, never the other way round: a DN whose key the listing holds is
// asked for as before, and only a DN whose key it lacks is known free.
// An LDIF DN the server might refuse (an attribute type the schema does
// not know or not of a string syntax, an empty or binary value, a control
// character, a very long or deep DN) is asked for as before too, so that
// the refusal is met where it was.
#pragma once

#include <ldap.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ldapprofile.h"

class schemalist;

// A DN's key, RDN by RDN (the first RDN first).
struct dnkey {
    std::vector<std::string> rdns;
    // Whether an LDIF entry's DN may be judged by its key (see above).
    bool judged = true;
};

class dnkeys {
public:
    // Without the directory's schema nothing is judged.
    explicit dnkeys(const schemalist& schema);
    // The key of a DN; none when the client library cannot parse it.
    std::optional<dnkey> key(std::string_view dn);
    // The hash under which a listing keeps the key.
    static std::uint64_t hash(const dnkey& key);

private:
    struct typekey {
        std::string text;
        bool stringsyntax = false;
    };
    const typekey& type(std::string_view name);
    bool plainkey(std::string_view dn, dnkey& out);

    const schemalist& schema_;
    bool enabled_;
    std::unordered_map<std::string, typekey> types_;
};

// The keys of every DN in the profile's scope, from one search (filter
// (objectClass=*), no attributes, in pages where the server offers them).
class dnlisting {
public:
    dnlisting(const profilerules& rules, const schemalist& schema);

    // Lists the scope on the session; true when the listing is complete.
    // A result other than success (a limit, no right to list, a timeout), a
    // referral or a DN the library cannot parse leave it incomplete, and
    // then it knows nothing.
    bool list(LDAP* ld);
    bool complete() const { return complete_; }
    std::size_t size() const { return hashes_.size(); }

    // Whether the listing shows that no entry stands at dn, an LDIF entry's
    // DN: in scope, judged by its key, and its key absent.
    bool free(std::string_view dn);

private:
    const profilerules& rules_;
    dnkeys keys_;
    std::vector<std::uint64_t> hashes_;  // sorted
    bool complete_ = false;
};
