// Pass 2's view of the scope: every entry of the group under the base, and
// of those the DNs that no LDIF entry names. It has three sources: the
// first pass's read of the whole scope (which is pass 2's own search), a
// listing run beside the first pass on a second session, and, when neither
// gave a complete listing, pass 2's own search.
#pragma once

#include <ldap.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ldapconnect.h"
#include "ldapentry.h"
#include "ldaphandle.h"
#include "ldappage.h"
#include "ldapprofile.h"

// The entries in scope as the first pass saw them, when it saw them all.
struct scopelisting {
    bool complete = false;
    std::size_t count = 0;             // entries in scope
    std::vector<std::string> unnamed;  // DNs no LDIF entry names, in the server's order
};

// The LDIF entries by DN; the entries outlive the index.
dnindex ldifnameddns(const entrylist& entries);
// Whether pass 2 may delete a directory entry with this DN, as far as the
// LDIF and the base tell (the first pass's confirmed DNs aside).
bool ldifunnamed(const dnindex& named, const std::string& dn, const profilerules& rules);

// The listing taken from the first pass's read of the whole scope: it sees
// each entry of the read, and starts again when the read does.
class readlisting {
public:
    readlisting(const entrylist& entries, const profilerules& rules)
        : entries_(entries), rules_(rules)
    {
    }
    // named: an LDIF entry is known to have the entry's DN.
    void seen(const ldifentry& dir, bool named);
    void restart() { listing_ = {}; }
    // The listing, complete when the read answered the lookups.
    scopelisting finish(bool complete);

private:
    const entrylist& entries_;
    const profilerules& rules_;
    // Made when an entry the read did not match by its DN first needs it.
    std::optional<dnindex> named_;
    scopelisting listing_;
};

// Pass 2's search run beside the first pass on a session of its own, a step
// at a time between the first pass's entries, so that the server lists the
// scope while the first pass waits for its answers. What it finds is what
// pass 2's own search would find then; should anything go wrong, the
// listing is incomplete and pass 2 searches itself.
class earlylisting {
public:
    earlylisting(ldapsession ld, const entrylist& entries, const profilerules& rules);
    // Takes what has arrived, without waiting.
    void pump();
    // Waits for the rest.
    scopelisting finish();

private:
    std::function<bool(LDAPMessage*)> take();

    ldapsession ld_;
    sessionreadahead readahead_;
    dnindex named_;
    const profilerules& rules_;
    scopelisting listing_;
    pagedread read_;
};

// LDIF entries below which a run is too short for a second session: its
// lookups and pass 2's listing stay on the one session.
inline constexpr std::size_t secondminimum = 1000;

// Pass 2's listing as pass 1 gathers it, the one place that chooses its
// source: the read of the whole scope where the lookups take that road;
// otherwise, in a long enough run, the early listing on a second session;
// otherwise none, and pass 2 searches itself.
class passtwolisting {
public:
    passtwolisting(const entrylist& entries, const profilerules& rules,
                   std::function<ldapsession()> secondsession);
    // What the read of the whole scope sees, and its starting again.
    void seen(const ldifentry& dir, bool named) { fromread_.seen(dir, named); }
    void restart() { fromread_.restart(); }
    // After the lookup of LDIF entry number i; scoped: whether the lookups
    // read the whole scope.
    void step(std::size_t i, bool scoped);
    scopelisting finish(bool scoped);

private:
    const entrylist& entries_;
    const profilerules& rules_;
    std::function<ldapsession()> secondsession_;
    readlisting fromread_;
    std::optional<earlylisting> early_;
    bool earlytried_ = false;
};

// The DNs in scope that no LDIF entry names, each handed to found in the
// server's order; returns the number of entries in scope. A complete
// listing stands in for the search; otherwise pass 2 searches itself, and
// a result other than success ends the run before anything is deleted.
int ldiflistscope(LDAP* ld, const entrylist& entries, const profilerules& rules,
                  const scopelisting& listing,
                  const std::function<void(const std::string&)>& found);
