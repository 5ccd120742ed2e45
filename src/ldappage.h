// Reading the directory: subtree reads that hand on each entry as it
// arrives, in pages of the simple paged results control when the server
// offers it (servers let paged searches go past limits that stop a plain
// one); the search of one entry alone; the decoding of an entry.
#pragma once

#include <ldap.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
    // Sends the search if it was not sent yet, and takes off the wire what
    // has arrived for it, without waiting, keeping at most most answers
    // unhanded; step() hands them on first. False when the search could not
    // be sent or the session failed.
    bool prefetch(std::size_t most);
    const subtreesearch& search() const { return search_; }
    bool done() const { return done_; }
    const searchoutcome& outcome() const { return outcome_; }

private:
    bool sendpage();
    void finish(int rc, const char* diagnostic = nullptr);
    void pace();

    LDAP* ld_;
    subtreesearch search_;
    ldapctrls defaults_;
    ldaptimeval limit_;
    berval cookie_{0, nullptr};
    ldapbv cookieholder_;
    int msgid_ = -1;
    bool done_ = false;
    searchoutcome outcome_;
    std::size_t entries_ = 0;         // entries handed on so far
    std::deque<ldapresult> arrived_;  // taken ahead by prefetch, in order
    bool ended_ = false;              // the last of them ends the search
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
// values of the directory. An attribute the server sent in part
// ("member;range=0-1499", as Active Directory answers past 1,500 values) is
// completed with further searches of the entry (ldifcompleteranges). False
// when the message, or an answer for the rest of the values, cannot be
// decoded.
bool ldifentryfrommessage(LDAP* ld, LDAPMessage* msg, ldifentry& entry);

// A base read of the entry at dn for the attributes named in attrs (a
// null-terminated list; nullptr for every user attribute), decoded into
// entry as ldifentryfrommessage decodes it. rc is the search's result
// code; with LDAP_SUCCESS, found tells whether an entry came back and
// decoded whether it could be decoded (the session's result code then
// says why not). entry is left alone when none came back. The session's
// error state stays as the search or the decoding left it, for the
// caller's message. Pass 1 reads the entry at an LDIF DN with it (entryat
// in ldapiter), the journal the values before a replace and the entry
// before a deletion.
struct entryread {
    int rc = LDAP_SUCCESS;
    bool found = false;
    bool decoded = false;
};
entryread ldifreadentry(LDAP* ld, const std::string& dn, char** attrs, ldifentry& entry);
// ldifreadentry (all user attributes) sent now and taken later: the
// request's number, or -1 when it could not be sent.
int ldifsendreadentry(LDAP* ld, const std::string& dn);
// Waits (with the session's time limit) for that answer. A wait that fails
// or times out abandons the request and answers with that result code.
entryread ldiftakereadentry(LDAP* ld, int msgid, ldifentry& entry);

// The range option of an attribute description ("member;range=0-1499"):
// the description without it, the first value's number and the last's
// (none for "*", the last part).
struct rangeoption {
    std::string attr;
    std::uint64_t low = 0;
    std::optional<std::uint64_t> high;
};
std::optional<rangeoption> ldifrangeoption(std::string_view description);

// Gives the entry at dn as an answer to a base search for one attribute
// description (such as "member;range=1500-*"); none when the search fails.
using rangefetch =
    std::function<std::optional<ldifentry>(const std::string& dn, const std::string& attr)>;
// Completes every attribute of the entry that holds a range of values:
// asks fetch for the values from the one after the last received on, until
// the part ending in "*"; the attribute then holds all its values under its
// name without the range option, in the place of the first part. False
// (the entry unchanged) when an answer fails or lacks the next part.
bool ldifcompleteranges(ldifentry& entry, const rangefetch& fetch);
