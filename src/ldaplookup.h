// The lookups of the first matching pass: the directory entries that answer
// each LDIF entry's search filter, in LDIF order. One of four roads serves
// a run, chosen once by start():
//   scopebyvalue  the whole scope read once (ldapscoperead.h) and matched
//                 locally by the filter attribute's value; what the read
//                 cannot decide gets a search of its own;
//   scopebydn     the same read where the server must decide every match:
//                 each LDIF entry's own search asks for DNs only (over two
//                 sessions where a second can be had), the entries come
//                 from the read;
//   batched       many LDIF values in one OR search, a few in flight
//                 (ldaprequests.h), judged locally; what cannot be told
//                 apart gets a search of its own;
//   perentry      one search per LDIF entry.
// What stands at the DNs of the LDIF entries that no lookup found is asked
// at each DN, or, past the first few, read from one listing of the scope's
// DNs where the bind may list them (knownfree): chosen here as well.
// Whichever road serves, every LDIF entry gets exactly the entries that its
// own search would return. Never logs, never throws: failures come back as
// result codes.
#pragma once

#include <ldap.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ldapconnect.h"
#include "ldapdnlisting.h"
#include "ldapentry.h"
#include "ldapmatchkey.h"
#include "ldapprofile.h"
#include "ldaprequests.h"
#include "ldapscoperead.h"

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
    // What stands at the DN of an LDIF entry that no lookup found is asked
    // at that DN for the first dnlistingafter such DNs; past them (and again
    // each time their number doubles), the DNs of the whole scope are listed
    // once (ldapdnlisting.h) when that costs less, as the searches so far
    // took, than asking on at the rate so far; a DN the listing shows free
    // needs no search of its own. With dnlistingafter 0 the listing is
    // taken at the first DN. Off: every DN is asked.
    bool dnlisting = true;
    std::size_t dnlistingafter = 32;
    // Where the scope read answers every lookup at once, the LDIF entries
    // it found nothing for are known early: what stands at their DNs is
    // read this many LDIF entries ahead of the answers, so that those
    // reads wait on each other's round trips no more. 0: asked when met.
    std::size_t standingahead = 256;
    // The scope read's search, sent while the input was read.
    earlyscope* early = nullptr;
};

enum class lookuproad : std::uint8_t { scopebyvalue, scopebydn, batched, perentry };

class entrylookup {
public:
    struct scopehooks : scopereadhooks {
        // Opens a further session, bound as the first, when the server is
        // to decide every LDIF entry's match: the searches then go over both
        // sessions, so that the server works on two at once. May give none.
        std::function<ldapsession()> session;
    };

    entrylookup(LDAP* ld, const entrylist& entries, const profilerules& rules,
                const schemalist& schema, lookupoptions options = {}, scopehooks hooks = {});
    // Reads sent ahead and never taken are abandoned: they are only reads.
    ~entrylookup();
    entrylookup(const entrylookup&) = delete;
    entrylookup& operator=(const entrylookup&) = delete;

    // Chooses the road, the one place where that is done: a read of the
    // whole scope is tried first (when the options allow it), which is the
    // most expensive step of the lookups. Call it once, when the first LDIF
    // entry with a value of the filter attribute is to be answered.
    lookuproad start();
    bool started() const { return road_.has_value(); }
    // The road chosen; scopebyvalue or scopebydn: the answers come from a
    // complete read of the scope, whose search was (&(<group>)), under the
    // base with the profile's scope.
    std::optional<lookuproad> road() const { return road_; }
    bool scoped() const
    {
        return road_ == lookuproad::scopebyvalue || road_ == lookuproad::scopebydn;
    }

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
    // order of i, after start().
    answer answerfor(std::size_t i);

    // Whether the listing of the scope's DNs shows that nothing stands at
    // dn, an LDIF entry's DN; false when that is to be asked at the DN. The
    // listing is taken (once) when the DNs asked about pass the options'
    // dnlistingafter; a bind that cannot list the whole scope goes on
    // asking at each DN.
    bool knownfree(const std::string& dn);
    // The read of what stands at LDIF entry i's DN, when it was sent ahead
    // (a request number for ldiftakereadentry); taken out of the window.
    std::optional<int> standing(std::size_t i);
    // How long the search at a DN that knownfree left to be asked took.
    void askedatdn(std::chrono::steady_clock::duration took) { askedtime_ += took; }
    // Whether the listing was taken and is complete.
    bool dnlisted() const { return listing_ && listing_->complete(); }

    // LDIF entries answered from the scope read, from a shared request, and
    // by a search of their own.
    std::size_t scopeanswers() const { return scope_; }
    std::size_t sharedanswers() const { return shared_; }
    std::size_t ownanswers() const { return own_; }
    // Of those, the ones the further session answered.
    std::size_t secondanswers() const { return secondanswers_; }

private:
    answer fromscope(std::size_t i);
    answer fromrequests(std::size_t i);
    answer whole(std::size_t i, const lookuprequest& r);
    void planahead(std::size_t upto);
    void sendstanding(std::size_t upto);
    void decide(lookuprequest& r);

    LDAP* ld_;
    const entrylist& entries_;
    lookupoptions options_;
    std::function<ldapsession()> session_;
    // The value each LDIF entry is searched by, when it has exactly one.
    std::vector<std::optional<std::string_view>> values_;
    matchjudge judge_;
    scoperead read_;
    lookuprequests requests_;
    std::optional<lookuproad> road_;
    // The scope's DNs, made at the first DN past dnlistingafter.
    std::optional<dnlisting> listing_;
    const profilerules& rules_;
    const schemalist& schema_;
    std::size_t standingasked_ = 0;
    std::size_t nextchoice_ = 0;    // the DNs asked when the road is weighed next
    std::size_t lastanswered_ = 0;  // the last LDIF entry answered
    std::chrono::steady_clock::duration askedtime_{};
    bool listingpays() const;

    std::size_t next_ = 0;  // first LDIF entry not planned yet
    // The reads of what stands at DNs sent ahead, by LDIF entry, and the
    // first LDIF entry not looked at for one yet.
    std::unordered_map<std::size_t, int> standing_;
    std::size_t standingnext_ = 0;
    std::size_t scope_ = 0, shared_ = 0, own_ = 0, secondanswers_ = 0;
};
