#include "ldapiter.h"

#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ldapbatch.h"
#include "ldapconnect.h"
#include "ldapdn.h"
#include "ldapfilter.h"
#include "ldaphandle.h"
#include "ldaplog.h"
#include "ldappage.h"
#include "ldapprogress.h"
#include "ldapschema.h"

namespace {

constexpr const char* unit = "ldapiter";
constexpr int sizelimit = 2147483647;
constexpr std::size_t pagesize = 1000;
// LDIF entries below which pass 2's search does not get a session of its own.
constexpr std::size_t sideminimum = 1000;

// DNs of both sides are compared in the library's normal form, ignoring
// case: servers return raw UTF-8 where the normal form hex-escapes it.
std::string dnnorm(const std::string& dn)
{
    std::string norm;
    if (!ldiftrynormdn(dn, norm)) norm = dn;
    return norm;
}

// The profile's base anchors it: pass 2 never deletes it, even when the
// group filter matches it.
bool isbase(const std::string& dn, const profilerules& rules)
{
    const basedn& base = rules.base();
    return asciiequal(dn, base.text) || asciiequal(dnnorm(dn), base.norm);
}

// Whether the server finds the entry it returned as founddn at the LDIF DN
// too. Servers normalise DNs further than the client library does (runs of
// spaces, an attribute's alias in an RDN), so a DN that differs in the
// library's normal form may still name the same entry.
bool sameentry(LDAP* ld, const std::string& ldifdn, const char* founddn)
{
    char noattrs[] = LDAP_NO_ATTRS;
    char* attrs[] = {noattrs, nullptr};
    LDAPMessage* raw = nullptr;
    int rc = ldap_search_ext_s(ld, ldifdn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0,
                               nullptr, nullptr, nullptr, sizelimit, &raw);
    ldapresult result(raw);
    if (rc == LDAP_NO_SUCH_OBJECT) return false;
    if (rc != LDAP_SUCCESS) ldiffailcall("ldap_search_ext_s", unit, ld, rc);
    LDAPMessage* found = ldap_first_entry(ld, result.get());
    if (found == nullptr) return false;
    ldapstring dn(ldap_get_dn(ld, found));
    if (!dn) ldiffailcall("ldap_get_dn", unit, ldifresultcode(ld));
    return std::string_view(dn.get()) == founddn;
}

// The LDIF entries by DN; the entries outlive both passes.
dnindex nameddns(const entrylist& entries)
{
    dnindex named(entries);
    named.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) named.insert(i);
    return named;
}

// Whether pass 2 may delete a directory entry with this DN, as far as the
// LDIF and the base tell (pass 1's confirmed DNs aside). Most directory DNs
// are already in the LDIF form; only those that are not found as they
// stand are normalised.
bool unnamed(const dnindex& named, const std::string& dn, const profilerules& rules)
{
    return !named.find(dn) && !named.find(dnnorm(dn)) && !isbase(dn, rules);
}

// Orders the deletions so that every entry comes after all of its
// descendants that are deleted too, since a server refuses to delete an
// entry that still has children. Entries keep their order otherwise.
std::vector<std::size_t> childrenfirst(const std::vector<std::string>& dns)
{
    const std::size_t n = dns.size();
    std::vector<std::string> norms(n);
    std::unordered_map<std::string_view, std::size_t, foldhash, foldequal> bynorm;
    bynorm.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        norms[i] = dnnorm(dns[i]);
        bynorm.emplace(norms[i], i);
    }
    // Each entry hangs below its nearest ancestor that is deleted too.
    std::vector<std::vector<std::size_t>> below(n);
    std::vector<bool> hasparent(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::string_view up = ldifparentdn(norms[i]); !up.empty(); up = ldifparentdn(up)) {
            auto it = bynorm.find(up);
            if (it != bynorm.end() && it->second != i) {
                below[it->second].push_back(i);
                hasparent[i] = true;
                break;
            }
        }
    }
    // Depth first from every top entry in list order, each entry after the
    // entries below it.
    std::vector<std::size_t> order;
    order.reserve(n);
    std::vector<std::pair<std::size_t, std::size_t>> stack;
    for (std::size_t i = 0; i < n; ++i) {
        if (hasparent[i]) continue;
        stack.emplace_back(i, 0);
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            if (next < below[node].size()) {
                const std::size_t child = below[node][next++];
                stack.emplace_back(child, 0);
                continue;
            }
            order.push_back(node);
            stack.pop_back();
        }
    }
    return order;
}

// Pass 2's own search: every entry in scope, in the server's order, the
// DNs that may be deleted handed to found. A result other than success ends
// the run before anything is deleted.
void searchscope(LDAP* ld, const entrylist& entries, const profilerules& rules,
                 const std::string& filter, int& count,
                 const std::function<void(const std::string&)>& found)
{
    const dnindex named = nameddns(entries);
    // Only the DNs are needed; the entries are taken one at a time as they
    // arrive, so a large subtree is never held in memory as a whole: only
    // the DNs to delete are kept, to be ordered at the end.
    const sessionreadahead readahead(ld);
    // Pages pass the size limits that stop a plain search where the server
    // allows it; a limit that still cuts the search ends the run before
    // anything is deleted.
    subtreesearch search;
    search.base = rules.get(P_BASEDN);
    search.scope = rules.scope();
    search.filter = filter;
    search.pagesize = ldifpagingsupported(ld) ? pagesize : 0;
    progressline progress("pass 2", 0, "directory entries");
    const searchoutcome outcome = ldifsearchpages(ld, search, [&](LDAPMessage* msg) {
        ++count;
        progress.step();
        ldapstring dn(ldap_get_dn(ld, msg));
        if (!dn) ldiffailcall("ldap_get_dn", unit, ldifresultcode(ld));
        const std::string text(dn.get());
        if (unnamed(named, text, rules)) found(text);
        return true;
    });
    if (outcome.rc != LDAP_SUCCESS) {
        ldiflogtimeout(ld, outcome.rc, "search");
        if (const char* limit = ldiflimitname(outcome.rc))
            ldiflog(0,
                    "error: deletion pass cut short by the server's %s after %d entries, "
                    "nothing deleted",
                    limit, count);
        ldiffailcall("ldap_search_ext_s", unit, outcome.rc, outcome.diagnostic);
    }
}

// Pass 2's search run beside pass 1 on a session of its own, a step at a
// time between pass 1's entries, so that the server lists the scope while
// pass 1 waits for its answers. What it finds is what pass 2's own search
// would find then; should anything go wrong, pass 2 searches itself.
class sidelisting {
public:
    sidelisting(ldapsession ld, const entrylist& entries, const profilerules& rules,
                scopelisting& listing)
        : ld_(std::move(ld)),
          readahead_(ld_.get()),
          named_(nameddns(entries)),
          rules_(rules),
          listing_(listing),
          read_(ld_.get(), {rules.get(P_BASEDN), rules.scope(), "(" + rules.group() + ")", true,
                            ldifpagingsupported(ld_.get()) ? pagesize : 0})
    {
        listing_ = {};
    }

    // Takes what has arrived, without waiting.
    void pump() { read_.step(false, take()); }
    // Waits for the rest; the listing is complete when the search succeeded.
    void finish()
    {
        read_.step(true, take());
        const searchoutcome& outcome = read_.outcome();
        if (outcome.rc == LDAP_SUCCESS && !outcome.stopped && read_.done())
            listing_.complete = true;
        else
            listing_ = {};
    }

private:
    std::function<bool(LDAPMessage*)> take()
    {
        return [this](LDAPMessage* msg) {
            ldapstring dn(ldap_get_dn(ld_.get(), msg));
            if (!dn) return false;
            ++listing_.count;
            const std::string text(dn.get());
            if (unnamed(named_, text, rules_)) listing_.unnamed.push_back(text);
            return true;
        };
    }

    ldapsession ld_;
    sessionreadahead readahead_;
    dnindex named_;
    const profilerules& rules_;
    scopelisting& listing_;
    pagedread read_;
};

}  // namespace

void ldifcompareentries(LDAP* ld, const entrylist& entries, changelist& changes,
                        const profilerules& rules, const schemalist& schema, attrset& samedns,
                        scopelisting& listing, const std::function<ldapsession()>& sidesession)
{
    const attrset passwords = ldifschemapasswords(schema);
    const sessionreadahead readahead(ld);
    // An entry found at the LDIF entry's own DN that the comparison leaves
    // as it is needs nothing more: when no detail is logged, the lookups
    // need not keep it. The scratch list stays empty while that holds.
    changelist scratch;
    const bool detail = ldiflogsettings().level >= 2;
    auto settles = [&](const ldifentry& e, const ldifentry& d) {
        if (detail || d.attrs.empty()) return false;
        if (!asciiequal(d.dn, e.dn) && !asciiequal(dnnorm(d.dn), e.dn)) return false;
        ldifcompare(e, d, scratch, rules, passwords, false);
        if (scratch.empty()) return true;
        scratch = changelist();
        return false;
    };
    // A read of the whole scope is pass 2's search as well: what pass 2
    // needs of it is kept on the way.
    listing = {};
    // The set of LDIF DNs is made when an entry the lookups did not match by
    // its DN first needs it.
    std::optional<dnindex> ldifdns;
    auto watch = [&](const ldifentry& d, bool named) {
        ++listing.count;
        if (named) return;
        if (!ldifdns) ldifdns = nameddns(entries);
        if (unnamed(*ldifdns, d.dn, rules)) listing.unnamed.push_back(d.dn);
    };
    // The directory is read ahead (the whole scope at once, or many entries
    // per request); the answers come back here one LDIF entry at a time, in
    // order.
    // A long enough run that leaves every match to the server spreads its
    // searches over a second session.
    std::function<ldapsession()> lookupsession;
    if (entries.size() >= sideminimum) lookupsession = sidesession;
    entrylookup lookup(ld, entries, rules, schema, {},
                       {settles, watch, [&] { listing = {}; }, lookupsession});
    // Without a read of the whole scope, pass 2's search goes on beside the
    // lookups, in a long enough run.
    std::optional<sidelisting> side;
    bool sidetried = false;
    auto startside = [&] {
        sidetried = true;
        if (entries.size() < sideminimum || !sidesession) return;
        ldapsession s = sidesession();
        if (s) side.emplace(std::move(s), entries, rules, listing);
    };
    progressline progress("pass 1", entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        progress.step();
        const ldifentry& e = entries[i];
        const std::optional<std::string> filter = ldiffilterbuild(e, rules.filter(), rules.group());
        if (!filter) {
            ldiflog(1, "warning: ignoring entry [%s]", e.dn.c_str());
            ldiflog(1, "         filter attribute [%s] doesn't exist", rules.filter().c_str());
            continue;
        }
        const entrylookup::answer result = lookup.get(i);
        if (side) {
            if (i % 16 == 0) side->pump();
        } else if (!sidetried && !lookup.scoped())
            startside();
        ldiflogtimeout(ld, result.rc, "search");
        if (result.rc != LDAP_SUCCESS)
            ldiffailcall("ldap_search_ext_s", unit, result.rc, result.diagnostic);
        const int count = static_cast<int>(result.count());
        if (count >= 2) {
            ldiflog(0, "error: filter [%s] with %d matches not unique: file: %s, line: %d",
                    ldiffiltershown(*filter, rules.filter(), rules.group()).c_str(), count, unit,
                    __LINE__);
            ldiffatal();
        }
        if (result.settled == 1) continue;
        if (count == 1) {
            const ldifentry& d = *result.found.front();
            if (d.attrs.empty()) ldiffailcall("ldap_first_attribute", unit, ldifresultcode(ld));

            // A DN already in the LDIF entry's form needs no normalising.
            const bool samedn = asciiequal(d.dn, e.dn) || asciiequal(dnnorm(d.dn), e.dn);
            const bool confirmed = !samedn && sameentry(ld, e.dn, d.dn.c_str());
            if (confirmed) {
                ldiflog(2, "same   entry: [%s] is [%s]", e.dn.c_str(), d.dn.c_str());
                samedns.insert(d.dn);
            } else if (!samedn) {
                if (rules.deleteentry())
                    ldifdeltaaddentry(e, changes, rules);
                else
                    ldiflog(1, "warning: deletion disabled, ignoring moved dn");
                continue;
            }
            ldifcompare(e, d, changes, rules, passwords, confirmed);
            continue;
        }
        if (!rules.deleteentry()) {
            ldiflog(1,
                    "warning: deletion disabled, ignoring existing dn (subsequent error may "
                    "follow shortly)");
        } else if (ldifcountdn(ld, e.dn) != 0) {
            ldiflog(2, "del    entry: removing dn, that already exist");
            ldifdeltadelentry("dn", e.dn, changes, rules);
        }
        ldifdeltaaddentry(e, changes, rules);
    }
    if (side) {
        side->finish();
    } else if (lookup.scoped()) {
        listing.complete = true;
    } else {
        listing = {};
    }
}

std::size_t ldifdeleteunnamed(LDAP* ld, const entrylist& entries, changelist& changes,
                              const profilerules& rules, const attrset& samedns,
                              const scopelisting& listing)
{
    const std::string& group = rules.group();
    // The group is one filter component, wrapped as pass 1 wraps it.
    const std::string filter = "(" + group + ")";

    std::vector<std::string> doomed;
    int count = 0;
    // Logged as found, recorded in order at the end.
    auto found = [&](const std::string& dn) {
        if (samedns.contains(dn)) return;
        if (rules.deleteentry()) {
            ldiflog(2, "del    entry: %s", dn.c_str());
            doomed.push_back(dn);
        } else {
            ldifdeltadelentry("dn", dn, changes, rules);
        }
    };
    if (listing.complete) {
        count = static_cast<int>(listing.count);
        progressline progress("pass 2", 0, "directory entries");
        for (std::size_t i = 0; i < listing.count; ++i) progress.step();
        for (const std::string& dn : listing.unnamed) found(dn);
    } else {
        searchscope(ld, entries, rules, filter, count, found);
    }
    ldiflog(2, "search: %d object(s) found with filter [%s]", count, group.c_str());
    for (std::size_t i : childrenfirst(doomed))
        ldifdeltaadd(changes, {"dn", doomed[i], CHANGE_DELETE});
    return static_cast<std::size_t>(count);
}
