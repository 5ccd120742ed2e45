// The read of the whole scope for the first pass's lookups: every entry of
// the group under the base, read once and matched to the LDIF entries
// locally, by the filter attribute's value (the judgement of
// ldapmatchkey.h) or, where the server must decide every match, by DN. The
// read gives up (and leaves the lookups to requests) on a scope much larger
// than the LDIF, a value or name it cannot judge, too many entries showing
// no value, a limit or a referral; a limit that stops the plain search is
// first met with a read in pages. Never logs, never throws.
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
#include <unordered_map>
#include <vector>

#include "ldapconnect.h"
#include "ldapentry.h"
#include "ldappage.h"
#include "ldapprofile.h"

class matchjudge;
class earlyscope;

struct scopereadoptions {
    // The read goes on while the scope holds at most twice as many entries
    // as the LDIF (and slack more), and at most novaluelimit of them show
    // no value of the filter attribute.
    std::size_t slack = 1000;
    // The read goes in one plain search; only where a limit stops that
    // does it go in pages of this size (where offered): a server starts
    // every page afresh.
    std::size_t pagesize = 10000;
    std::size_t novaluelimit = 64;
    // The read's search sent ahead, taken over by the first plain read when
    // it is the same search.
    earlyscope* early = nullptr;
};

struct scopereadhooks {
    // Whether an LDIF entry needs nothing more once this directory entry is
    // known to be the only one found for it: the read then keeps only the
    // directory entries that still matter.
    std::function<bool(const ldifentry& ldif, const ldifentry& dir)> settles;
    // Sees every entry of the read in the server's order, also when the
    // read later turns out to be of no use. named: an LDIF entry is known
    // to have the entry's DN (ignoring ASCII case, as it stands or
    // normalised); false says nothing.
    std::function<void(const ldifentry& dir, bool named)> watch;
    // Called before each attempt at the read: what watch saw is void.
    std::function<void()> restart;
};

class scoperead {
public:
    // values[i]: the value LDIF entry i is searched by, when it has exactly
    // one. The judge and the values outlive the read.
    scoperead(LDAP* ld, const entrylist& entries, const profilerules& rules, matchjudge& judge,
              const std::vector<std::optional<std::string_view>>& values, scopereadoptions options,
              scopereadhooks hooks);

    // Reads the scope, matched by value or by DN. True when the read is
    // complete and answers: then the search of the read was (&(<group>))
    // under the base with the profile's scope.
    bool read(bool bydn);

    // Whether LDIF entry i needs a search of its own: by DN, every entry;
    // by value, those the read could not decide.
    bool ownsearch(std::size_t i) const { return ownsearch_[i]; }
    // The directory entries that answer entry i's value, in the server's
    // order; those the settle check let go are counted in settled.
    void answer(std::size_t i, std::vector<const ldifentry*>& found, std::size_t& settled) const;
    // By DN: whether the one DN that entry i's own search found is the
    // entry the read found at the LDIF entry's DN; if so, that entry is
    // taken from the read.
    bool answerbydn(std::size_t i, const std::string& founddn, std::vector<const ldifentry*>& found,
                    std::size_t& settled) const;
    // By value: whether the read decided that nothing answers entry i.
    bool foundnothing(std::size_t i) const { return !ownsearch_[i] && finds_.first[i] == nothing; }
    // The entries of the scope the complete read saw.
    std::size_t seen() const { return finds_.seen; }

private:
    bool readonce(std::size_t pagesize);
    bool take(LDAPMessage* msg);
    bool takebydn(LDAPMessage* msg);
    void keepfound(const std::vector<std::size_t>& mine, const ldifentry& d);
    bool novaluesabsent();

    // What the read found: for each LDIF entry, the directory entries that
    // certainly answer its value, as numbers into kept, or settled.
    static constexpr std::uint32_t nothing = UINT32_MAX;
    static constexpr std::uint32_t settledmark = UINT32_MAX - 1;
    struct finds {
        // LDIF entries by the hash of their value's key: an open-addressing
        // table of 1 + entry number (0: free), and each entry's hash.
        std::vector<std::uint32_t> slots;
        std::vector<std::size_t> hashes;
        // By DN, when the server decides every match: the LDIF entries by
        // their DN (first, then the next of the same DN), and for each the
        // hash of the DN of the directory entry found there.
        std::optional<dnindex> bydn;
        std::vector<std::uint32_t> samedn;
        std::vector<std::size_t> dnhash;
        std::vector<bool> twice;           // two directory entries at one LDIF DN
        std::vector<std::uint32_t> first;  // by LDIF entry
        std::unordered_map<std::size_t, std::vector<std::uint32_t>> more;  // second and later
        std::deque<ldifentry> kept;
        std::size_t seen = 0;
        // The entry being taken, and the LDIF entries it answers.
        ldifentry current;
        std::vector<std::size_t> mine;
        // Entries that show no value of the filter attribute: without it,
        // or with values this bind may not read.
        std::vector<std::string> novalue;
    };

    LDAP* ld_;
    const entrylist& entries_;
    const profilerules& rules_;
    matchjudge& judge_;
    const std::vector<std::optional<std::string_view>>& values_;
    scopereadoptions options_;
    scopereadhooks hooks_;
    bool bydn_ = false;
    // The LDIF entries the read leaves to a search of their own.
    std::vector<bool> ownsearch_;
    finds finds_;
};

// The scope read's search sent before the input is read, on the session
// that proved the directory, with its answers taken off the wire between
// pieces of the input (at most most of them held): the server works while
// the input is read. The first plain read of the same search takes it over;
// a search that could not be sent, or a session that failed meanwhile, is
// left unused and the read sends its own. Never logs, never throws.
class earlyscope {
public:
    static constexpr std::size_t most = 32768;

    earlyscope(ldapsession ld, subtreesearch search);
    earlyscope(const earlyscope&) = delete;
    earlyscope& operator=(const earlyscope&) = delete;
    // Takes in what has arrived, without waiting.
    void pump();
    // The read of this search, once, while it is sound; otherwise none.
    pagedread* take(const subtreesearch& search);
    // Whether a read took it over.
    bool taken() const { return taken_; }

private:
    ldapsession ld_;
    const sessionreadahead readahead_;  // a whole buffer a read, not a message
    pagedread read_;
    bool sound_ = true;
    bool taken_ = false;
};

// The scope read's search of the profile sent on ld, which it then holds;
// none (and ld left alone) when the profile lacks its base, scope or group.
// Says nothing: a profile's faults are reported where they always are.
std::unique_ptr<earlyscope> ldifearlyscope(ldapsession& ld, const profilerules& rules);
