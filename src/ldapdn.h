// DNs: normalisation through the client library and the test whether a DN
// lies at or below the profile's base.
#pragma once

#include <string>
#include <string_view>

// The library's normal form of a DN; an invalid DN is fatal. With warn, a
// DN that changed other than in letter case is logged at level 2.
std::string ldifnormdn(const std::string& dn, bool warn = true);
// Normalises without logging anything; returns false when the DN is invalid.
bool ldiftrynormdn(const std::string& dn, std::string& out);
// The normal form where the DN has one, the DN itself otherwise; for
// comparing DNs of both sides, ignoring case (servers return raw UTF-8
// where the normal form hex-escapes it).
std::string ldifcomparabledn(const std::string& dn);

// "The same DN" in three strengths; each question names the one it asks.
//
// Exact (samednbytes): the same bytes. For two DNs that one server wrote:
// pass 1's check that a base read at the LDIF DN gives back the entry
// found by filter value (sameentry in ldapiter).
//
// Normal form (samedn; ldifcomparabledn is its key, compared ignoring ASCII
// case): the same DN once the library has normalised both, letter case
// aside. LDIF DNs are in normal form from the reading on, so most
// directory DNs match them as they stand and are normalised only when they
// do not. Pass 1: a directory entry at the LDIF entry's own DN (ldapiter),
// the renames' and deletions' keys (renamekey, childrenfirst), a temporary
// DN that no LDIF entry names; the comparison's renames: the same parent,
// an entry its parent's rename brought to its DN (ldapcmp); pass 2: DNs
// no LDIF entry names, the profile's base (ldaplisting); the whole-scope
// read's LDIF entries at a DN (ldapscoperead).
//
// Blanks collapsed (loosednkey, compared ignoring ASCII case): the normal
// form with every run of spaces made one. Some servers (389 Directory
// Server) collapse such runs themselves, so two DNs that differ only there
// may name one entry: the order of the writes (ldapplan's writeorder)
// takes them as one, since DNs taken as more alike than they are only make
// a change wait.
//
// Looser still, for a listing that must never part two DNs a server takes
// for one: the keys of ldapdnlisting (dnkeys), which know the schema.
inline bool samednbytes(std::string_view a, std::string_view b)
{
    return a == b;
}
bool samedn(const std::string& a, const std::string& b);
std::string loosednkey(const std::string& dn);

// The profile's base as written and in normal form.
struct basedn {
    std::string text;
    std::string norm;
};
// Normalises the base once; an invalid base is fatal.
basedn ldifbasedn(const std::string& text);

// True when dn (in normal form) is the base or lies below it. A base whose
// normal form differs from its text is logged at every call.
bool ldifinbasedn(const std::string& dn, const basedn& base);

// True when dn (in normal form, at or below the base) lies in the search
// scope (a libldap scope) of the base: the base itself for a base scope,
// its children for a one-level scope, anything below it for subordinates.
bool ldifinscope(const std::string& dn, const basedn& base, int scope);

// The parent of a DN in normal form: everything after its first RDN ("" for
// a DN of one RDN).
std::string_view ldifparentdn(std::string_view dn);
