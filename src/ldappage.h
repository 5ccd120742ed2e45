// Subtree reads that hand on each entry as it arrives, in pages of the
// simple paged results control when the server offers it: servers let
// paged searches go past limits that stop a plain one.
#pragma once

#include <ldap.h>

#include <cstddef>
#include <functional>
#include <string>

// Whether the server's root DSE lists the simple paged results control.
bool ldifpagingsupported(LDAP* ld);

struct subtreesearch {
    std::string base;
    int scope = LDAP_SCOPE_SUBTREE;
    std::string filter;
    bool dnsonly = true;       // ask for no attributes
    std::size_t pagesize = 0;  // 0: one plain search
};

// How a search ended: the server's result code and its diagnostic text.
struct searchoutcome {
    int rc = LDAP_SUCCESS;
    std::string diagnostic;
    std::size_t pages = 0;
    std::size_t references = 0;  // search result references met (not followed)
    bool stopped = false;        // the caller ended the search early
};

// Runs the search and calls onentry for every entry, page after page, as
// long as it returns true; when it returns false, the search is abandoned.
// A result other than success ends the search and is handed back.
searchoutcome ldifsearchpages(LDAP* ld, const subtreesearch& search,
                              const std::function<bool(LDAPMessage*)>& onentry);

// What a limit that cut a search is called, or nullptr for other results.
const char* ldiflimitname(int rc);
