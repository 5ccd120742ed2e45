// Reading the directory: subtree reads that hand on each entry as it
// arrives, in pages of the simple paged results control when the server
// offers it (servers let paged searches go past limits that stop a plain
// one); the search of one entry alone; the decoding of an entry.
#pragma once

#include <ldap.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "ldapentry.h"
#include "ldaphandle.h"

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

// A subtree read taken a step at a time, so that it can go on beside other
// work (on a session of its own). Nothing is sent before the first step; a
// search still running when it goes is abandoned.
class pagedread {
public:
    pagedread(LDAP* ld, subtreesearch search);
    ~pagedread();
    pagedread(const pagedread&) = delete;
    pagedread& operator=(const pagedread&) = delete;

    // Hands every entry that has arrived to onentry and asks for the next
    // page when one ends. Blocking, it goes on until the search ends (each
    // wait with the session's time limit); otherwise it returns as soon as
    // nothing more has arrived. True while the search goes on; when
    // onentry returns false, the search is abandoned.
    bool step(bool block, const std::function<bool(LDAPMessage*)>& onentry);
    bool done() const { return done_; }
    const searchoutcome& outcome() const { return outcome_; }

private:
    bool sendpage();
    void finish(int rc, const char* diagnostic = nullptr);

    LDAP* ld_;
    subtreesearch search_;
    ldapctrls defaults_;
    ldaptimeval limit_;
    berval cookie_{0, nullptr};
    ldapbv cookieholder_;
    int msgid_ = -1;
    bool done_ = false;
    searchoutcome outcome_;
};

// Runs the search and calls onentry for every entry, page after page, as
// long as it returns true; when it returns false, the search is abandoned.
// A result other than success ends the search and is handed back.
searchoutcome ldifsearchpages(LDAP* ld, const subtreesearch& search,
                              const std::function<bool(LDAPMessage*)>& onentry);

// What a limit that cut a search is called, or nullptr for other results.
const char* ldiflimitname(int rc);

// One search of the entry at dn alone (base scope) with filter, asking for
// no attributes: the server's result code and its answer.
struct baseprobe {
    int rc = LDAP_SUCCESS;
    ldapresult result;
};
baseprobe ldifbaseprobe(LDAP* ld, const std::string& dn, const char* filter);

// Decodes a search result entry in one walk over its encoding: the DN and
// every attribute with its values, in the order the server sent them, as
// values of the directory. False when the message cannot be decoded.
bool ldifentryfrommessage(LDAP* ld, LDAPMessage* msg, ldifentry& entry);
