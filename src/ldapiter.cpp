#include "ldapiter.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ldapconnect.h"
#include "ldapdecision.h"
#include "ldapdn.h"
#include "ldapfilter.h"
#include "ldaphandle.h"
#include "ldaplisting.h"
#include "ldaplog.h"
#include "ldaplookup.h"
#include "ldapmoves.h"
#include "ldappage.h"
#include "ldapprogress.h"
#include "ldapschema.h"
#include "ldapstop.h"

namespace {

constexpr const char* unit = "ldapiter";

// The server refuses an LDIF entry's DN ("Invalid DN syntax": deeper or
// longer than it takes) though the library parsed it: that record is
// skipped, as one with a bad DN in the input is.
struct refuseddn {
    std::string diagnostic;
};

void checkdn(LDAP* ld, int rc)
{
    if (rc == LDAP_INVALID_DN_SYNTAX) throw refuseddn{ldifdiagnostic(ld)};
}

// Whether the server finds the entry it returned as founddn at the LDIF DN
// too. Servers normalise DNs further than the client library does (runs of
// spaces, an attribute's alias in an RDN), so a DN that differs in the
// library's normal form may still name the same entry.
bool sameentry(LDAP* ld, const std::string& ldifdn, const char* founddn)
{
    const baseprobe probe = ldifbaseprobe(ld, ldifdn, "(objectClass=*)");
    if (probe.rc == LDAP_NO_SUCH_OBJECT) return false;
    checkdn(ld, probe.rc);
    if (probe.rc != LDAP_SUCCESS) ldiffailcall("ldap_search_ext_s", unit, ld, probe.rc);
    LDAPMessage* found = ldap_first_entry(ld, probe.result.get());
    if (found == nullptr) return false;
    ldapstring dn(ldap_get_dn(ld, found));
    if (!dn) ldiffailcall("ldap_get_dn", unit, ldifresultcode(ld));
    return samednbytes(dn.get(), founddn);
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
        norms[i] = ldifcomparabledn(dns[i]);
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

// The entry at the LDIF entry's DN with its user attributes, under the DN
// the server writes; false when there is none. Its failures are reported as
// the count of entries at a DN always was, under the comparer's name.
bool entryat(LDAP* ld, const std::string& dn, ldifentry& entry,
             std::optional<int> ahead = std::nullopt)
{
    constexpr const char* unit = "ldapcmp";
    entryread read;
    if (ahead) read = ldiftakereadentry(ld, *ahead, entry);
    // A read sent ahead that met anything but an answer is made again here,
    // where a failure is reported as always.
    if (!ahead || (read.rc != LDAP_SUCCESS && read.rc != LDAP_NO_SUCH_OBJECT))
        read = ldifreadentry(ld, dn, nullptr, entry);
    if (read.rc == LDAP_NO_SUCH_OBJECT) return false;
    checkdn(ld, read.rc);
    ldiflogtimeout(ld, read.rc, "search");
    if (read.rc != LDAP_SUCCESS) ldiffailcall("ldap_search_ext_s", unit, ld, read.rc);
    if (!read.found) return false;
    if (!read.decoded) ldiffailcall("ldap_get_dn_ber", unit, ldifresultcode(ld));
    return true;
}

// A directory entry found by the LDIF entry's filter value at another DN:
// the LDIF entry is added, and pass 2 deletes the old DN only once that
// addition succeeded. With nothing to add, the old entry stays.
void moveentry(const ldifentry& e, const ldifentry& d, changelist& changes,
               const profilerules& rules, const comparerules& cmp, attrset& keep)
{
    ldifdeltaaddentry(e, changes, rules, cmp);
    const std::size_t addition = changes.position(e.dn, CHANGE_ADD);
    if (addition == nochange) {
        ldiflog(1, "warning: addition disabled, keeping moved entry [%s]", d.dn.c_str());
        keep.insert(d.dn);
        return;
    }
    changes.moves.emplace(d.dn, addition);
}

// Whether the entry at dn matches the profile's group.
bool ingroup(LDAP* ld, const std::string& dn, const profilerules& rules)
{
    const baseprobe probe = ldifbaseprobe(ld, dn, rules.groupfilter().c_str());
    if (probe.rc == LDAP_NO_SUCH_OBJECT) return false;
    ldiflogtimeout(ld, probe.rc, "search");
    if (probe.rc != LDAP_SUCCESS) ldiffailcall("ldap_search_ext_s", unit, ld, probe.rc);
    return ldap_first_entry(ld, probe.result.get()) != nullptr;
}

// The number of RDNs of a DN.
std::size_t depth(std::string_view dn)
{
    std::size_t n = 0;
    for (; !dn.empty(); dn = ldifparentdn(dn)) ++n;
    return n;
}

std::string renamekey(const std::string& dn)
{
    return asciilower(ldifcomparabledn(dn));
}

// Where an entry below a renamed one stands once that rename is done: the
// part below the nearest renamed ancestor moves along. Gives the position
// of that rename, or nochange when no ancestor moves.
std::size_t movedalong(const std::unordered_map<std::string, firstpass::renamed>& renames,
                       std::string& dn)
{
    if (renames.empty()) return nochange;
    const std::string_view text = dn;
    for (std::string_view up = ldifparentdn(text); !up.empty(); up = ldifparentdn(up)) {
        auto it = renames.find(renamekey(std::string(up)));
        if (it == renames.end()) continue;
        dn = std::string(text.substr(0, text.size() - up.size())) + it->second.dn;
        return it->second.rename;
    }
    return nochange;
}

// An entry that moves to an LDIF entry's DN (renamed with moveentry,
// otherwise added there and deleted at its old DN), planned once every
// entry has been looked up: the DN it goes to may be held by another
// entry that moves too.
struct pendingmove {
    std::size_t entry;
    ldifentry found;                      // the entry that holds its filter value
    std::optional<std::string> occupant;  // the DN of the entry at the LDIF DN
    bool added = false;                   // its addition is recorded already
};

// An LDIF entry whose filter value no entry holds, whose DN holds an entry
// in group: decided once it is known whether another LDIF entry claims
// that entry.
struct pendingnewcomer {
    std::size_t entry;
    passonefacts facts;
    ldifentry there;
};

// The first value of the LDIF entry's filter attribute.
std::string filtervalue(const ldifentry& e, const profilerules& rules)
{
    const std::optional<ldifattr> a = e.find(rules.filter());
    if (!a) return {};
    for (std::string_view v : a->values) return std::string(v);
    return {};
}

const char* whyleft(moveblock why)
{
    switch (why) {
        case moveblock::occupied:
            return "an entry is there";
        case moveblock::stays:
            return "the entry there cannot move out";
        case moveblock::cycle:
            return "the names go round in a cycle";
        case moveblock::none:
            break;
    }
    return "";
}

// Records the moves in an order in which every one finds its DN free, and
// the LDIF entries that wait for an entry to leave their DN. With
// moveentry, parents are renamed before children (a new parent may be
// added by the run: every addition of pass 1 comes first), a cycle of
// names goes through a temporary DN; otherwise each moved entry is added
// at its new DN, its old DN deleted once that succeeded, and an addition
// that waits for that DN after the deletion. A move that cannot be
// ordered is left alone, and so is an entry that waits for it.
class moveplanner {
public:
    moveplanner(const entrylist& entries, changelist& changes, const profilerules& rules,
                const comparerules& cmp, firstpass& out)
        : entries_(entries), changes_(changes), rules_(rules), cmp_(cmp), out_(out)
    {
    }

    void run(std::vector<pendingmove>& moves, std::vector<pendingnewcomer>& newcomers,
             const std::function<void(pendingnewcomer&)>& unclaimed);

private:
    // The position of the change that takes the move's entry away from its
    // old DN, recorded when first asked; nochange when it never leaves.
    std::size_t leaves(std::size_t m);
    void renameone(std::size_t m, movestage stage, std::size_t waitsfor);
    void addone(std::size_t m, std::size_t waitsfor);

    const entrylist& entries_;
    changelist& changes_;
    const profilerules& rules_;
    const comparerules& cmp_;
    firstpass& out_;
    std::vector<pendingmove>* moves_ = nullptr;
    std::unordered_map<std::string, std::size_t> byfrom_;
    std::vector<std::size_t> left_;
    std::vector<std::string> temps_;
    std::vector<ldifentry> aside_;
};

std::size_t moveplanner::leaves(std::size_t m)
{
    if (left_[m] != nochange || rules_.moveentry()) return left_[m];
    // Without moveentry: the old DN's deletion, after the addition at the
    // new DN. Pass 2 does not delete it, as an LDIF entry names it.
    const pendingmove& p = (*moves_)[m];
    const std::size_t addition = changes_.position(entries_[p.entry].dn, CHANGE_ADD);
    if (addition == nochange) return nochange;
    ldiflog(2, "del    entry: %s", p.found.dn.c_str());
    deltaentry& deletion = ldifdeltaadd(changes_, {"dn", p.found.dn, CHANGE_DELETE});
    deletion.after = addition;
    left_[m] = changes_.position(p.found.dn, CHANGE_DELETE);
    return left_[m];
}

void moveplanner::renameone(std::size_t m, movestage stage, std::size_t waitsfor)
{
    const pendingmove& p = (*moves_)[m];
    const ldifentry& e = entries_[p.entry];
    std::string from = stage == movestage::fromtemp ? temps_[m] : p.found.dn;
    std::size_t wait = stage == movestage::fromtemp ? left_[m] : movedalong(out_.renames, from);
    if (stage == movestage::totemp) {
        aside_[m] = ldifdeltatemprename(p.found, from, temps_[m], wait, changes_);
        left_[m] = changes_.position(from, CHANGE_RENAME);
        out_.renames[renamekey(p.found.dn)] = {temps_[m], left_[m]};
        return;
    }
    const ldifentry& dir = stage == movestage::fromtemp ? aside_[m] : p.found;
    ldifdeltarename(e, dir, from, wait, changes_, rules_, cmp_);
    const std::size_t rename = changes_.position(from, CHANGE_RENAME);
    if (stage == movestage::direct) left_[m] = rename;
    out_.renames[renamekey(p.found.dn)] = {e.dn, rename != nochange ? rename : wait};
    // The entry at its new DN leaves first.
    if (rename != nochange && waitsfor != nomove && changes_.entries[rename].after == nochange) {
        changes_.entries[rename].after = leaves(waitsfor);
        changes_.entries[rename].afterleaves = true;
    }
}

void moveplanner::addone(std::size_t m, std::size_t waitsfor)
{
    const pendingmove& p = (*moves_)[m];
    const ldifentry& e = entries_[p.entry];
    const std::size_t gone = leaves(waitsfor);
    ldifdeltaaddentry(e, changes_, rules_, cmp_);
    const std::size_t addition = changes_.position(e.dn, CHANGE_ADD);
    if (addition == nochange) {
        ldiflog(1, "warning: addition disabled, keeping moved entry [%s]", p.found.dn.c_str());
        out_.samedns.insert(p.found.dn);
        return;
    }
    changes_.entries[addition].after = gone;
    changes_.entries[addition].afterleaves = true;
    changes_.moves.emplace(p.found.dn, addition);
}

void moveplanner::run(std::vector<pendingmove>& moves, std::vector<pendingnewcomer>& newcomers,
                      const std::function<void(pendingnewcomer&)>& unclaimed)
{
    moves_ = &moves;
    const bool renaming = rules_.moveentry();
    // Parents before children.
    if (renaming)
        std::stable_sort(moves.begin(), moves.end(),
                         [&](const pendingmove& a, const pendingmove& b) {
                             return depth(entries_[a.entry].dn) < depth(entries_[b.entry].dn);
                         });
    byfrom_.clear();
    for (std::size_t m = 0; m < moves.size(); ++m) byfrom_.emplace(renamekey(moves[m].found.dn), m);
    // A temporary DN no LDIF entry names, asked only of a run that renames.
    std::optional<dnindex> named;
    if (renaming && !moves.empty()) named.emplace(ldifnameddns(entries_));
    std::vector<movenode> nodes(moves.size());
    temps_.assign(moves.size(), {});
    aside_.clear();
    aside_.resize(moves.size());
    left_.assign(moves.size(), nochange);
    for (std::size_t m = 0; m < moves.size(); ++m) {
        const pendingmove& p = moves[m];
        movenode& n = nodes[m];
        n.from = renamekey(p.found.dn);
        n.to = renamekey(entries_[p.entry].dn);
        if (p.occupant) n.occupant = renamekey(*p.occupant);
        if (renaming) {
            temps_[m] = ldiftemporarydn(p.found, filtervalue(entries_[p.entry], rules_));
            n.tempok = !named->find(temps_[m]) && !named->find(ldifcomparabledn(temps_[m]));
        }
    }
    const moveorder order = ldifordermoves(nodes, renaming);
    for (const movestep& step : order.steps) {
        if (renaming)
            renameone(step.move, step.stage, order.waitsfor[step.move]);
        else if (!moves[step.move].added)
            addone(step.move, order.waitsfor[step.move]);
    }
    for (std::size_t m = 0; m < moves.size(); ++m) {
        if (order.blocked[m] == moveblock::none) continue;
        const pendingmove& p = moves[m];
        ldiflog(
            0,
            renaming ? "error: [%s] not renamed to [%s]: %s" : "error: [%s] not moved to [%s]: %s",
            p.found.dn.c_str(), entries_[p.entry].dn.c_str(), whyleft(order.blocked[m]));
        ++out_.leftalone;
        out_.samedns.insert(p.found.dn);
    }
    // The LDIF entries whose DN another LDIF entry's entry holds: added once
    // it has left; left alone when it cannot leave.
    for (pendingnewcomer& n : newcomers) {
        const auto it = byfrom_.find(renamekey(n.there.dn));
        n.facts.claimed = it != byfrom_.end();
        if (!*n.facts.claimed) {
            unclaimed(n);
            continue;
        }
        const ldifentry& e = entries_[n.entry];
        const std::size_t m = it->second;
        const std::size_t gone = order.blocked[m] == moveblock::none ? leaves(m) : nochange;
        if (gone == nochange) {
            ldiflog(0, "error: [%s] not added: the entry there is [%s]'s and stays", e.dn.c_str(),
                    entries_[moves[m].entry].dn.c_str());
            ++out_.leftalone;
            continue;
        }
        ldiflog(2, "new    entry: [%s] once [%s] has left it", e.dn.c_str(), n.there.dn.c_str());
        ldifdeltaaddentry(e, changes_, rules_, cmp_);
        const std::size_t addition = changes_.position(e.dn, CHANGE_ADD);
        if (addition == nochange) continue;
        changes_.entries[addition].after = gone;
        changes_.entries[addition].afterleaves = true;
    }
}

// LDIF entries whose lookups pass 1 reads ahead of the comparison, so that
// their slow password checks are computed on other threads meanwhile. A
// fixed number: the checks are planned, and their budget spent, in the
// same order whatever the number of threads.
constexpr std::size_t hashahead = 256;

// The lookups' answers for pass 1. In a run whose LDIF holds cleartext
// passwords, the answers are read hashahead entries ahead (each kept as a
// copy, since the lookups keep theirs only until the next call), and the
// slow checks of every entry that will be compared with the one entry
// found at its DN are planned: they are computed on the pool while the
// entries before it are compared. Otherwise the answers are passed on.
class answerwindow {
public:
    // ahead: whether the LDIF holds cleartext passwords.
    answerwindow(entrylookup& lookup, const entrylist& entries, const profilerules& rules,
                 const comparerules& cmp, bool ahead)
        : lookup_(lookup), entries_(entries), rules_(rules), cmp_(cmp), ahead_(ahead)
    {
    }

    // The answer for entries[i], which has a filter; calls come in
    // increasing order of i. Valid until the next call.
    const entrylookup::answer& answerfor(std::size_t i)
    {
        if (!ahead_) {
            current_ = lookup_.answerfor(i);
            return current_;
        }
        next_ = std::max(next_, i);
        for (; next_ < entries_.size() && next_ <= i + hashahead; ++next_) readahead(next_);
        while (!window_.empty() && window_.front().entry < i) window_.pop_front();
        if (window_.empty() || window_.front().entry != i) {
            current_ = lookup_.answerfor(i);
            return current_;
        }
        held_ = std::move(window_.front());
        window_.pop_front();
        return held_.answer;
    }

private:
    struct readanswer {
        std::size_t entry = 0;
        entrylookup::answer answer;
        std::vector<ldifentry> found;
    };

    void readahead(std::size_t j)
    {
        const ldifentry& e = entries_[j];
        if (!ldiffiltervalue(e, rules_.filter())) return;
        readanswer& r = window_.emplace_back();
        r.entry = j;
        r.answer = lookup_.answerfor(j);
        r.found.resize(r.answer.found.size());
        for (std::size_t k = 0; k < r.found.size(); ++k) {
            r.found[k].assign(*r.answer.found[k]);
            r.answer.found[k] = &r.found[k];
        }
        // Only a comparison certain to come is planned for: the one entry
        // found, at the LDIF entry's own DN.
        if (r.answer.rc != LDAP_SUCCESS || r.answer.settled != 0 || r.found.size() != 1 ||
            !samedn(r.found.front().dn, e.dn))
            return;
        const passwordpairs pairs = ldifpasswordpairs(e, r.found.front(), rules_, cmp_);
        if (!pairs.certain) return;
        for (const passwordpair& p : pairs.pairs) cmp_.hashes->plan(j, p.stored, p.cleartext);
    }

    entrylookup& lookup_;
    const entrylist& entries_;
    const profilerules& rules_;
    const comparerules& cmp_;
    const bool ahead_;
    std::size_t next_ = 0;
    std::deque<readanswer> window_;
    readanswer held_;
    entrylookup::answer current_;
};

// The comparison's rules, with the run's pool of stored-hash checks.
comparerules comparewithpool(const schemalist& schema, unsigned hashthreads)
{
    comparerules cmp = ldifcomparerules(schema);
    cmp.hashes = std::make_unique<passwordchecks>(hashthreads);
    return cmp;
}

// What stands at the DN of an LDIF entry that no lookup found is asked
// unless the profile neither deletes nor moves entries (it is then added
// whatever stands there): only then are the reads sent ahead.
lookupoptions standingoptions(lookupoptions options, const profilerules& rules)
{
    if (!rules.deleteentry() && !rules.moveentry()) options.standingahead = 0;
    return options;
}

// Only cleartext passwords are ever checked against stored hashes.
bool anycleartext(const entrylist& entries, const comparerules& cmp)
{
    const namefact password(
        [&cmp](std::string_view name) { return cmp.passwords.contains(ldifattrtype(name)); });
    for (const ldifentry& e : entries)
        for (const ldifattr a : e.attrs) {
            if (!password(a)) continue;
            for (std::string_view v : a.values)
                if (ldifpasswordscheme(v).empty()) return true;
        }
    return false;
}

// Pass 1: what the walk over the LDIF entries carries from one to the next.
class passone {
public:
    passone(LDAP* ld, const entrylist& entries, changelist& changes, const profilerules& rules,
            const schemalist& schema, unsigned detail,
            const std::function<ldapsession()>& secondsession, const lookupoptions& options,
            unsigned hashthreads)
        : ld_(ld),
          entries_(entries),
          changes_(changes),
          rules_(rules),
          secondsession_(secondsession),
          cmp_(comparewithpool(schema, hashthreads)),
          readahead_(ld),
          keepall_(detail >= 2),
          cleartexts_(anycleartext(entries, cmp_)),
          listing_(entries, rules, secondsession),
          lookup_(ld, entries, rules, schema, standingoptions(options, rules), hooks()),
          answers_(lookup_, entries, rules, cmp_, cleartexts_),
          moving_(rules.moveentry()),
          progress_("pass 1", entries.size())
    {
    }

    // Looks up and compares entries_[i], or plans what waits for every
    // lookup to be done.
    void entry(std::size_t i);
    // Orders and makes what waited, and says what was left alone.
    firstpass finish();

private:
    entrylookup::scopehooks hooks();
    bool settles(const ldifentry& e, const ldifentry& d);
    passonedecision gather(std::size_t i, const ldifentry* found, passonefacts& facts,
                           ldifentry& there);
    void act(std::size_t i, passoneoutcome outcome, const ldifentry* found,
             const passonefacts& facts, const ldifentry& there);
    void outside(const ldifentry& there);
    void unclaimed(const ldifentry& e, const ldifentry& there, passoneoutcome outcome);

    LDAP* ld_;
    const entrylist& entries_;
    changelist& changes_;
    const profilerules& rules_;
    const std::function<ldapsession()>& secondsession_;
    firstpass out_;
    // Entries left alone as outside group; at the first, whether the group
    // matches anything in scope at all.
    std::size_t outsidegroup_ = 0;
    bool groupmatchesnone_ = false;
    const comparerules cmp_;
    const sessionreadahead readahead_;
    // An entry found at the LDIF entry's own DN that the comparison leaves
    // as it is needs nothing more: when no detail is logged, the lookups
    // need not keep it. The scratch list stays empty while that holds.
    changelist scratch_;
    const bool keepall_;
    const bool cleartexts_;
    // What pass 2 needs of the scope is gathered on the way.
    passtwolisting listing_;
    // The directory is read ahead (the whole scope at once, or many entries
    // per request); the answers come back here one LDIF entry at a time, in
    // order.
    entrylookup lookup_;
    answerwindow answers_;
    // Entries found at another DN move once every entry has been looked
    // up (with moveentry after every addition: a new parent is there
    // first), in an order that finds every DN free; so do the LDIF entries
    // whose DN holds an entry in group that another LDIF entry may claim.
    const bool moving_;
    std::vector<pendingmove> moves_;
    std::vector<pendingnewcomer> newcomers_;
    progressline progress_;
};

// A long enough run that leaves every match to the server spreads its
// searches over a second session.
entrylookup::scopehooks passone::hooks()
{
    entrylookup::scopehooks h;
    h.settles = [this](const ldifentry& e, const ldifentry& d) { return settles(e, d); };
    h.watch = [this](const ldifentry& d, bool named) { listing_.seen(d, named); };
    h.restart = [this] { listing_.restart(); };
    if (entries_.size() >= secondminimum) h.session = secondsession_;
    return h;
}

bool passone::settles(const ldifentry& e, const ldifentry& d)
{
    if (keepall_ || d.attrs.empty()) return false;
    if (!samedn(d.dn, e.dn)) return false;
    // A slow password check is left to pass 1, where it is made once, in
    // LDIF order, beside the others.
    if (cleartexts_ && !ldifpasswordpairs(e, d, rules_, cmp_).pairs.empty()) return false;
    ldifcompare(e, d, scratch_, rules_, cmp_, false);
    if (scratch_.empty()) return true;
    scratch_ = changelist();
    return false;
}

void passone::entry(std::size_t i)
{
    ldifstopcheck("the comparison ended");
    progress_.step();
    cmp_.hashes->comparing(i);
    const ldifentry& e = entries_[i];
    // The filter itself is only ever shown, in the message below.
    const std::optional<std::string> value = ldiffiltervalue(e, rules_.filter());
    if (!value) {
        ldiflog(1, "warning: ignoring entry [%s]", e.dn.c_str());
        ldiflog(1, "         filter attribute [%s] doesn't exist", rules_.filter().c_str());
        return;
    }
    // The first entry to look up chooses the road (and reads the whole
    // scope, where that road is taken). The profile's scope is parsed here,
    // where a bad one is reported: the lookups never throw.
    if (!lookup_.started()) {
        static_cast<void>(rules_.scope());
        lookup_.start();
    }
    const entrylookup::answer& result = answers_.answerfor(i);
    listing_.step(i, lookup_.scoped());
    ldiflogtimeout(ld_, result.rc, "search");
    if (result.rc != LDAP_SUCCESS)
        ldiffailcall("ldap_search_ext_s", unit, result.rc, result.diagnostic);
    const int count = static_cast<int>(result.count());
    if (count >= 2) {
        const std::string filter = ldiffilterwrap(rules_.filter(), rules_.group(), *value);
        ldiflog(0, "error: filter [%s] with %d matches not unique: file: %s, line: %d",
                ldiffiltershown(filter, rules_.filter(), rules_.group()).c_str(), count, unit,
                __LINE__);
        ldiffatal();
    }
    passonefacts facts;
    facts.settled = result.settled == 1;
    facts.found = static_cast<std::size_t>(count);
    facts.moveentry = moving_;
    facts.deleteentry = rules_.deleteentry();
    if (facts.settled) return;
    try {
        const ldifentry* found = count == 1 ? result.found.front() : nullptr;
        if (found != nullptr) {
            if (found->attrs.empty())
                ldiffailcall("ldap_first_attribute", unit, ldifresultcode(ld_));
            facts.samedn = samedn(found->dn, e.dn);
        }
        // The entry at the LDIF DN, once asked for.
        ldifentry there;
        const passonedecision decision = gather(i, found, facts, there);
        if (decision.needs == passonefact::claimed) {
            // The server's spelling of the DN is named, so that pass 2
            // leaves that entry to this LDIF entry or to its own.
            out_.samedns.insert(there.dn);
            pendingnewcomer& n = newcomers_.emplace_back();
            n.entry = i;
            n.facts = facts;
            n.there.assign(there);
            return;
        }
        act(i, decision.outcome, found, facts, there);
    } catch (const refuseddn& refused) {
        ldiflog(0, "warning: the server refuses the dn, record ignored: [%s]", e.dn.c_str());
        if (!refused.diagnostic.empty()) ldiflog(0, "         %s", refused.diagnostic.c_str());
        ++out_.refuseddns;
        // The entry that holds its filter value is the record's: kept.
        if (count == 1) out_.samedns.insert(result.found.front()->dn);
    }
}

// Asks the directory for each fact the decision needs, until it needs none
// (or one that only every lookup done can tell: another record's claim).
passonedecision passone::gather(std::size_t i, const ldifentry* found, passonefacts& facts,
                                ldifentry& there)
{
    const ldifentry& e = entries_[i];
    passonedecision decision;
    while ((decision = ldifpassonedecide(facts)).needs != passonefact::none &&
           decision.needs != passonefact::claimed) {
        switch (decision.needs) {
            case passonefact::confirmed:
                facts.confirmed = sameentry(ld_, e.dn, found->dn.c_str());
                break;
            case passonefact::occupied: {
                // Asked at the DN unless the scope's listing shows it free;
                // the read may have gone out ahead.
                const std::optional<int> ahead = lookup_.standing(i);
                if (lookup_.knownfree(e.dn)) {
                    if (ahead) ldap_abandon_ext(ld_, *ahead, nullptr, nullptr);
                    facts.occupied = false;
                } else {
                    const auto asked = std::chrono::steady_clock::now();
                    facts.occupied = entryat(ld_, e.dn, there, ahead);
                    lookup_.askedatdn(std::chrono::steady_clock::now() - asked);
                }
                break;
            }
            case passonefact::ingroup:
                facts.ingroup = ingroup(ld_, there.dn, rules_);
                break;
            case passonefact::claimed:
            case passonefact::none:
                break;
        }
    }
    return decision;
}

void passone::act(std::size_t i, passoneoutcome outcome, const ldifentry* found,
                  const passonefacts& facts, const ldifentry& there)
{
    const ldifentry& e = entries_[i];
    switch (outcome) {
        case passoneoutcome::settled:
            break;
        case passoneoutcome::confirmedsame:
            ldiflog(2, "same   entry: [%s] is [%s]", e.dn.c_str(), found->dn.c_str());
            out_.samedns.insert(found->dn);
            ldifcompare(e, *found, changes_, rules_, cmp_, true);
            break;
        case passoneoutcome::compare:
            ldifcompare(e, *found, changes_, rules_, cmp_, false);
            break;
        case passoneoutcome::rename:
        case passoneoutcome::movebyaddition:
        case passoneoutcome::moveafterfree: {
            if (moving_) out_.samedns.insert(found->dn);
            pendingmove& m = moves_.emplace_back();
            m.entry = i;
            m.found.assign(*found);
            if (*facts.occupied) m.occupant = there.dn;
            if (outcome == passoneoutcome::movebyaddition) {
                moveentry(e, *found, changes_, rules_, cmp_, out_.samedns);
                m.added = true;
            }
            break;
        }
        case passoneoutcome::movedignored:
            ldiflog(1, "warning: deletion disabled, ignoring moved dn");
            break;
        case passoneoutcome::addanyway:
            ldiflog(1,
                    "warning: deletion disabled, ignoring existing dn (subsequent error may "
                    "follow shortly)");
            ldifdeltaaddentry(e, changes_, rules_, cmp_);
            break;
        case passoneoutcome::outsidegroup:
            outside(there);
            break;
        case passoneoutcome::comparethere:
        case passoneoutcome::replace:
        case passoneoutcome::afterfree:
            // Decided with every lookup done.
            break;
        case passoneoutcome::add:
            ldifdeltaaddentry(e, changes_, rules_, cmp_);
            break;
    }
}

// An entry outside group stands at the LDIF entry's DN: left alone.
void passone::outside(const ldifentry& there)
{
    // The server's spelling of the DN is named, so that pass 2 leaves the
    // entry alone.
    out_.samedns.insert(there.dn);
    if (outsidegroup_ == 0) groupmatchesnone_ = ldifgroupmatchesnone(ld_, rules_);
    // When the group matches nothing, that was said once: a few examples
    // are enough, not one line per entry.
    if (!groupmatchesnone_ || outsidegroup_ < outsidegroupshown)
        ldiflog(0, "error: [%s] does not match group [%s]: left alone, nothing added",
                there.dn.c_str(), rules_.group().c_str());
    ++outsidegroup_;
    ++out_.leftalone;
}

// An LDIF entry whose filter value no entry holds, with an entry in group
// at its DN that no other LDIF entry claims.
void passone::unclaimed(const ldifentry& e, const ldifentry& there, passoneoutcome outcome)
{
    if (outcome == passoneoutcome::comparethere) {
        ldiflog(2, "same   dn: [%s] holds another %s", there.dn.c_str(), rules_.filter().c_str());
        ldifcompare(e, there, changes_, rules_, cmp_, !samedn(there.dn, e.dn));
    } else {
        ldiflog(2, "del    entry: removing dn, that already exist");
        ldifdeltareplaceentry(e, there, e.dn, changes_, rules_, cmp_);
    }
}

firstpass passone::finish()
{
    // The comparisons of moved entries and of newcomers make their own
    // checks.
    cmp_.hashes->comparing(entries_.size());
    moveplanner planner(entries_, changes_, rules_, cmp_, out_);
    planner.run(moves_, newcomers_, [&](pendingnewcomer& n) {
        unclaimed(entries_[n.entry], n.there, ldifpassonedecide(n.facts).outcome);
    });
    if (groupmatchesnone_ && outsidegroup_ > outsidegroupshown)
        ldiflog(0, "error: and %zu more entries that do not match group [%s]: left alone",
                outsidegroup_ - outsidegroupshown, rules_.group().c_str());
    if (out_.leftalone != 0) ldiflog(0, "error: %zu LDIF entries left alone", out_.leftalone);
    out_.listing = listing_.finish(lookup_.scoped());
    return std::move(out_);
}

}  // namespace

firstpass ldifcompareentries(LDAP* ld, const entrylist& entries, changelist& changes,
                             const profilerules& rules, const schemalist& schema, unsigned detail,
                             const std::function<ldapsession()>& secondsession,
                             const lookupoptions& options, unsigned hashthreads)
{
    passone pass(ld, entries, changes, rules, schema, detail, secondsession, options, hashthreads);
    for (std::size_t i = 0; i < entries.size(); ++i) pass.entry(i);
    return pass.finish();
}

void ldifkeepskipped(LDAP* ld, const entrylist& entries, const profilerules& rules,
                     const std::vector<std::string>& filtervalues, attrset& keep)
{
    if (filtervalues.empty() || !rules.deleteentry()) return;
    const dnindex named = ldifnameddns(entries);
    // Many values a search; the server decides the match, by the filter
    // attribute's own rule.
    constexpr std::size_t perrequest = 100;
    char noattrs[] = LDAP_NO_ATTRS;
    char* attrs[] = {noattrs, nullptr};
    for (std::size_t first = 0; first < filtervalues.size(); first += perrequest) {
        const std::size_t last = std::min(filtervalues.size(), first + perrequest);
        std::vector<std::string_view> values;
        for (std::size_t i = first; i < last; ++i)
            if (!filtervalues[i].empty()) values.push_back(filtervalues[i]);
        if (values.empty()) continue;
        const std::string filter = ldiffilteranyof(rules.filter(), rules.group(), values);
        LDAPMessage* raw = nullptr;
        const int rc =
            ldap_search_ext_s(ld, rules.get(P_BASEDN).c_str(), rules.scope(), filter.c_str(), attrs,
                              0, nullptr, nullptr, nullptr, ldifsizelimit, &raw);
        ldapresult result(raw);
        ldiflogtimeout(ld, rc, "search");
        if (rc != LDAP_SUCCESS) ldiffailcall("ldap_search_ext_s", unit, ld, rc);
        for (LDAPMessage* m = ldap_first_entry(ld, result.get()); m != nullptr;
             m = ldap_next_entry(ld, m)) {
            ldapstring dn(ldap_get_dn(ld, m));
            if (!dn) ldiffailcall("ldap_get_dn", unit, ldifresultcode(ld));
            const std::string text(dn.get());
            if (ldifunnamed(named, text, rules) && !keep.contains(text))
                ldiflog(0, "warning: not deleting [%s]: a skipped record holds its %s",
                        text.c_str(), rules.filter().c_str());
            keep.insert(text);
        }
    }
}

std::size_t ldifdeleteunnamed(LDAP* ld, const entrylist& entries, changelist& changes,
                              const profilerules& rules, const firstpass& pass1)
{
    std::vector<std::string> doomed;
    // Logged as found, recorded in order at the end.
    auto found = [&](const std::string& dn) {
        if (pass1.samedns.contains(dn)) return;
        if (rules.deleteentry()) {
            ldiflog(2, "del    entry: %s", dn.c_str());
            doomed.push_back(dn);
        } else {
            ldifdeltadelentry("dn", dn, changes, rules);
        }
    };
    const int count = ldiflistscope(ld, entries, rules, pass1.listing, found);
    ldiflog(2, "search: %d object(s) found with filter [%s]", count, rules.group().c_str());
    for (std::size_t i : childrenfirst(doomed)) {
        // Below a renamed entry, the entry is deleted where the rename
        // takes it, after the rename.
        std::string dn = doomed[i];
        const std::size_t rename = movedalong(pass1.renames, dn);
        deltaentry& deletion = ldifdeltaadd(changes, {"dn", dn, CHANGE_DELETE});
        if (rename != nochange) deletion.after = rename;
        // A moved entry's old DN goes once its new one is there.
        if (auto move = changes.moves.find(doomed[i]); move != changes.moves.end())
            deletion.after = move->second;
    }
    return static_cast<std::size_t>(count);
}
