#include "ldaplisting.h"

#include "ldapdn.h"
#include "ldaplog.h"
#include "ldapprogress.h"
#include "ldaptext.h"

namespace {

constexpr const char* unit = "ldapiter";
constexpr std::size_t pagesize = 1000;

// The profile's base anchors it: pass 2 never deletes it, even when the
// group filter matches it.
bool isbase(const std::string& dn, const profilerules& rules)
{
    const basedn& base = rules.base();
    return samedn(dn, base.text);
}

// Pass 2's own search: every entry in scope, in the server's order, the
// DNs that may be deleted handed to found. A result other than success ends
// the run before anything is deleted.
int searchscope(LDAP* ld, const entrylist& entries, const profilerules& rules,
                const std::function<void(const std::string&)>& found)
{
    const dnindex named = ldifnameddns(entries);
    // Only the DNs are needed; the entries are taken one at a time as they
    // arrive, so a large subtree is never held in memory as a whole: only
    // the DNs to delete are kept, to be ordered at the end.
    const sessionreadahead readahead(ld);
    // Pages pass the size limits that stop a plain search where the server
    // allows it; a limit that still cuts the search ends the run before
    // anything is deleted.
    subtreesearch search;
    search.base = rules.base().text;
    search.scope = rules.scope();
    search.filter = rules.groupfilter();
    search.pagesize = ldifpagingsupported(ld) ? pagesize : 0;
    int count = 0;
    progressline progress("pass 2", 0, "directory entries");
    const searchoutcome outcome = ldifsearchpages(ld, search, [&](LDAPMessage* msg) {
        ++count;
        progress.step();
        ldapstring dn(ldap_get_dn(ld, msg));
        if (!dn) ldiffailcall("ldap_get_dn", unit, ldifresultcode(ld));
        const std::string text(dn.get());
        if (ldifunnamed(named, text, rules)) found(text);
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
    return count;
}

}  // namespace

dnindex ldifnameddns(const entrylist& entries)
{
    dnindex named(entries);
    named.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) named.insert(i);
    return named;
}

bool ldifunnamed(const dnindex& named, const std::string& dn, const profilerules& rules)
{
    // Most directory DNs are already in the LDIF form; only those that are
    // not found as they stand are normalised.
    return !named.find(dn) && !named.find(ldifcomparabledn(dn)) && !isbase(dn, rules);
}

void readlisting::seen(const ldifentry& dir, bool named)
{
    ++listing_.count;
    if (named) return;
    if (!named_) named_ = ldifnameddns(entries_);
    if (ldifunnamed(*named_, dir.dn, rules_)) listing_.unnamed.push_back(dir.dn);
}

scopelisting readlisting::finish(bool complete)
{
    if (!complete) return {};
    listing_.complete = true;
    return std::move(listing_);
}

earlylisting::earlylisting(ldapsession ld, const entrylist& entries, const profilerules& rules)
    : ld_(std::move(ld)),
      readahead_(ld_.get()),
      named_(ldifnameddns(entries)),
      rules_(rules),
      read_(ld_.get(), {rules.base().text, rules.scope(), rules.groupfilter(), true,
                        ldifpagingsupported(ld_.get()) ? pagesize : 0})
{
}

void earlylisting::pump()
{
    read_.step(false, take());
}

scopelisting earlylisting::finish()
{
    read_.step(true, take());
    const searchoutcome& outcome = read_.outcome();
    if (outcome.rc != LDAP_SUCCESS || outcome.stopped || !read_.done()) return {};
    listing_.complete = true;
    return std::move(listing_);
}

std::function<bool(LDAPMessage*)> earlylisting::take()
{
    return [this](LDAPMessage* msg) {
        ldapstring dn(ldap_get_dn(ld_.get(), msg));
        if (!dn) return false;
        ++listing_.count;
        const std::string text(dn.get());
        if (ldifunnamed(named_, text, rules_)) listing_.unnamed.push_back(text);
        return true;
    };
}

int ldiflistscope(LDAP* ld, const entrylist& entries, const profilerules& rules,
                  const scopelisting& listing, const std::function<void(const std::string&)>& found)
{
    if (!listing.complete) return searchscope(ld, entries, rules, found);
    progressline progress("pass 2", 0, "directory entries");
    for (std::size_t i = 0; i < listing.count; ++i) progress.step();
    for (const std::string& dn : listing.unnamed) found(dn);
    return static_cast<int>(listing.count);
}

passtwolisting::passtwolisting(const entrylist& entries, const profilerules& rules,
                               std::function<ldapsession()> secondsession)
    : entries_(entries),
      rules_(rules),
      secondsession_(std::move(secondsession)),
      fromread_(entries, rules)
{
}

void passtwolisting::step(std::size_t i, bool scoped)
{
    if (early_) {
        if (i % 16 == 0) early_->pump();
        return;
    }
    if (earlytried_ || scoped) return;
    earlytried_ = true;
    if (entries_.size() < secondminimum || !secondsession_) return;
    ldapsession s = secondsession_();
    if (s) early_.emplace(std::move(s), entries_, rules_);
}

scopelisting passtwolisting::finish(bool scoped)
{
    return early_ ? early_->finish() : fromread_.finish(scoped);
}
