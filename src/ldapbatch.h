// The lookups of the first matching pass: the directory entries that answer
// each LDIF entry's search filter. The whole scope is read once and matched
// locally when the LDIF covers about as much as the scope holds; otherwise
// many LDIF entries are asked for in one request and a few requests are kept
// in flight. Either way every LDIF entry gets exactly the entries that its
// own search would return, in LDIF order.
#pragma once

#include <ldap.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ldapconnect.h"
#include "ldapentry.h"
#include "ldaphandle.h"
#include "ldapprofile.h"
#include "ldaptext.h"

class schemalist;

struct lookupoptions {
    std::size_t batchsize = 100;       // values per shared request; below 2: none
    std::size_t batchesinflight = 8;   // shared requests sent ahead
    std::size_t singlesinflight = 32;  // single requests sent ahead
    // Read the scope once and match locally, as long as the scope holds at
    // most twice as many entries as the LDIF (and scopeslack more), and at
    // most novaluelimit of them show no value of the filter attribute.
    bool scoperead = true;
    std::size_t scopeslack = 1000;
    // The scope read goes in one plain search; only where a limit stops
    // that does it go in pages of this size (where offered): a server
    // starts every page afresh.
    std::size_t scopepagesize = 10000;
    std::size_t novaluelimit = 64;
};

// How values compare under the filter attribute's EQUALITY rule, as far as
// the lookup can tell locally.
enum class matchkey {
    none,        // unknown: every LDIF entry gets its own search
    caseignore,  // case-ignore strings: printable ASCII, case and spaces dropped
    caseexact,   // case-exact strings: printable ASCII, spaces dropped
    octets,      // octet strings: the bytes themselves
};

// Decodes a search result entry in one walk over its encoding: the DN and
// every attribute with its values, in the order the server sent them, as
// values of the directory. False when the message cannot be decoded.
bool ldifentryfrommessage(LDAP* ld, LDAPMessage* msg, ldifentry& entry);

// The key kind for an EQUALITY rule given by name or OID.
matchkey ldifmatchkey(std::string_view rule);
// A key that merges at least every pair of values that the rule merges;
// none when the value is outside what the key can speak for.
std::optional<std::string> ldifvaluekey(matchkey kind, std::string_view value);

class entrylookup {
public:
    // Whether an LDIF entry needs nothing more once this directory entry is
    // known to be the only one found for it. Answers from the scope read use
    // it to keep only the directory entries that still matter.
    using settlecheck = std::function<bool(const ldifentry& ldif, const ldifentry& dir)>;
    struct scopehooks {
        settlecheck settles;
        // Sees every entry of the scope read in the server's order, also
        // when the read later turns out to be of no use (see scoped()).
        // named: an LDIF entry is known to have the entry's DN (ignoring
        // ASCII case, as it stands or normalised); false says nothing.
        std::function<void(const ldifentry& dir, bool named)> watch;
        // Called before each attempt at the read: what watch saw is void.
        std::function<void()> restart;
        // Opens a further session, bound as the first, when the server is
        // to decide every LDIF entry's match: the searches then go over both
        // sessions, so that the server works on two at once. May give none.
        std::function<ldapsession()> session;
    };

    entrylookup(LDAP* ld, const entrylist& entries, const profilerules& rules,
                const schemalist& schema, lookupoptions options = {}, scopehooks hooks = {});
    // Requests still in flight are abandoned: they are only reads.
    ~entrylookup();
    entrylookup(const entrylookup&) = delete;
    entrylookup& operator=(const entrylookup&) = delete;

    struct answer {
        int rc = LDAP_SUCCESS;                // the search's result code
        std::string diagnostic;               // the server's reason, if any
        std::vector<const ldifentry*> found;  // valid until the next call
        // Entries found that the settle check let go: they count, but are
        // not in found.
        std::size_t settled = 0;
        std::size_t count() const { return found.size() + settled; }
    };
    // What the search of entries[i] with its filter returns; entries[i] has
    // exactly one value of the filter attribute. Calls come in increasing
    // order of i.
    answer get(std::size_t i);

    // Whether the answers come from a complete read of the scope, whose
    // search was (&(<group>)), under the base with the profile's scope.
    bool scoped() const { return scoped_; }

    // LDIF entries answered from the scope read, from a shared request, and
    // by a search of their own.
    std::size_t scopeanswers() const { return scope_; }
    std::size_t sharedanswers() const { return shared_; }
    std::size_t ownanswers() const { return own_; }
    // Of those, the ones the further session answered.
    std::size_t sideanswers() const { return sideanswers_; }

private:
    struct request {
        LDAP* ld = nullptr;  // the session it went on
        int msgid = -1;
        bool shared = false;
        bool dnsonly = false;
        bool received = false;
        bool decided = false;
        int rc = LDAP_SUCCESS;
        std::string diagnostic;
        std::size_t last = 0;              // last LDIF entry it answers
        std::vector<std::size_t> members;  // LDIF entries, in order
        std::vector<ldifentry> entries;    // the entries found, decoded once
        // Shared requests, once decided: the entries that certainly answer
        // each value, by value.
        std::unordered_map<std::string_view, std::vector<const ldifentry*>> certain;
    };
    // What an attribute name of a directory entry says about deciding.
    // self: the filter attribute itself, without options. family: one of
    // its subtypes, or with options; servers differ on whether a filter
    // matches those, so their values never answer for certain.
    enum class namekind : std::uint8_t { unseen, other, self, family, unknown };

    std::optional<std::string_view> value(std::size_t i) const { return values_[i]; }
    namekind kindofname(std::uint32_t id);
    void planahead(std::size_t upto);
    void sendshared(std::vector<std::size_t> members);
    std::size_t sendsingle(std::size_t i, bool dnsonly = false);
    void dropside();
    void receive(request& r);
    void decide(request& r);
    void release(std::size_t before);
    bool readscope(std::size_t pagesize);
    bool takescopeentrybydn(LDAPMessage* msg);
    void keepfound(const std::vector<std::size_t>& mine, const ldifentry& d);
    std::optional<answer> answerbydn(std::size_t i, const request& r);
    bool novaluesabsent();
    bool takescopeentry(LDAPMessage* msg);

    // What the scope read found: for each LDIF entry, the directory entries
    // that certainly answer its value, as numbers into kept, or settled.
    static constexpr std::uint32_t nothing = UINT32_MAX;
    static constexpr std::uint32_t settledmark = UINT32_MAX - 1;
    struct scopefinds {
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
    lookupoptions options_;
    scopehooks hooks_;
    matchkey kind_ = matchkey::none;
    // Schema record numbers of the filter attribute and its subtypes.
    std::vector<bool> family_;
    std::size_t filterrecord_ = 0;
    const schemalist& schema_;
    // The value each LDIF entry is searched by, when it has exactly one.
    std::vector<std::optional<std::string_view>> values_;
    // By attribute name number: the schema answers once per spelling.
    std::vector<namekind> names_;

    std::size_t next_ = 0;  // first LDIF entry not planned yet
    std::uint64_t nextrequest_ = 0;
    std::unordered_map<std::uint64_t, request> requests_;
    std::unordered_map<std::size_t, std::uint64_t> plan_;  // LDIF entry -> request
    std::size_t sharedinflight_ = 0, singlesinflight_ = 0;
    std::size_t scope_ = 0, shared_ = 0, own_ = 0;

    // The scope read, once tried; when it succeeded, the LDIF entries it
    // could not decide have ownsearch_ set and are asked for one by one.
    bool scopetried_ = false;
    bool scoped_ = false;
    // The scope read is matched by DN: the server decides every match with a
    // search of the LDIF entry's own asking for DNs only, and the entries
    // come from the read.
    bool bydn_ = false;
    std::vector<bool> ownsearch_;
    scopefinds scopefinds_;

    // The further session for the searches by DN, while it serves; every
    // second of those searches goes on it. A request that fails there is
    // sent again on the first session, and the further one serves no more.
    ldapsession side_;
    std::optional<sessionreadahead> sideahead_;
    bool sideserves_ = false;
    std::size_t sidecount_ = 0, sideanswers_ = 0;
};
