#include "ldapmod.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "ldapconnect.h"
#include "ldaplog.h"
#include "ldaporder.h"
#include "ldapschema.h"

namespace {

constexpr const char* valline = "                 %s: %s";

// Request structures for one LDAPMod; they point into the change list.
struct modrequest {
    std::vector<berval> bvals;
    std::vector<berval*> bptrs;
    LDAPMod mod{};

    modrequest(int op, const std::string& attr, const valuerange* values)
    {
        mod.mod_op = op | LDAP_MOD_BVALUES;
        mod.mod_type = const_cast<char*>(attr.c_str());
        if (values != nullptr) {
            bvals.reserve(values->size());
            for (std::string_view v : *values) {
                berval bv;
                bv.bv_len = v.size();
                bv.bv_val = const_cast<char*>(v.data());
                bvals.push_back(bv);
            }
            for (auto& bv : bvals) bptrs.push_back(&bv);
            bptrs.push_back(nullptr);
            mod.mod_bvalues = bptrs.data();
        }
    }
    modrequest(const modrequest&) = delete;
    modrequest& operator=(const modrequest&) = delete;
};

// One attribute modification as it is sent.
struct attrchange {
    const std::string& attr;
    const valuerange* values;
    int op;
    const char* opname;
};

// The reason of the last request is the server's answer to it only: an
// older one must not show with a request that never got an answer.
void cleardiagnostic(LDAP* ld)
{
    ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, nullptr);
}

// The level-0 line of a failed request: what it was, on which entry, why.
std::string logfailure(const char* kind, const std::string& dn, int rc, const std::string& diag)
{
    std::string reason = ldiffailreason(rc, diag);
    ldiflog(0, "error: %s of %s failed: %s", kind, dn.c_str(), reason.c_str());
    return reason;
}

void logsuccess(const std::string& dn, const attrchange& m)
{
    ldiflog(2, "success: %-7s %s", m.opname, dn.c_str());
    if (m.values != nullptr)
        for (std::string_view v : *m.values)
            ldiflogval(2, valline, m.attr.c_str(), v.data(), v.size());
    else
        ldiflog(2, "                 %s: [no deletion value]", m.attr.c_str());
}

// Logs the outcome of one modify request for one attribute; gives the
// reason of a failure in why when given.
void modifyoutcome(LDAP* ld, int rc, const std::string& diag, const std::string& dn,
                   const attrchange& m, std::string* why)
{
    ldiflogtimeout(ld, rc, "modification");
    if (rc != LDAP_SUCCESS) {
        ldiflog(1, "error: onlinemodify of %s", dn.c_str());
        if (m.values != nullptr)
            for (std::string_view v : *m.values)
                ldiflogval(1, valline, m.attr.c_str(), v.data(), v.size());
        ldiflogresult(1, rc, diag);
        const std::string reason = logfailure("modify", dn, rc, diag);
        if (why != nullptr) *why = std::string(m.opname) + " " + m.attr + ": " + reason;
        return;
    }
    logsuccess(dn, m);
}

// The session of the online run, reopened once the server has dropped it.
// A server that does not answer in time is treated the same way, once: when
// it does not answer the new session either, the run stops sending. Each
// session has a number of its own, so that the failures of many requests
// lost together replace it once.
class onlinesession {
public:
    onlinesession(ldapsession& ld, const sessionopener& reopen) : ld_(ld), reopen_(reopen) {}
    LDAP* get() const { return ld_.get(); }
    unsigned generation() const { return generation_; }
    // Whether the server stopped answering: nothing more is sent.
    bool stalled() const { return stalled_; }
    // Whether a request got no answer in time: nothing more is sent until
    // the others in flight are answered or timed out too (settle).
    bool waiting() const { return waiting_; }
    int timeouts() const { return timeouts_; }

    // After the answer to a request sent on session gen: a lost connection
    // is replaced by a new session, so that the changes after it still
    // reach the server. When that fails, the rest of the run goes on with
    // the lost one and fails as it did.
    void check(int rc, unsigned gen)
    {
        if (rc == LDAP_TIMEOUT) {
            ++timeouts_;
            if (gen == generation_ && !waiting_) {
                waiting_ = true;
                ++timedout_;
            }
            return;
        }
        if (rc != LDAP_SERVER_DOWN || gaveup_ || !reopen_ || gen != generation_) return;
        ldiflog(1, "warning: connection to the directory lost, opening a new session");
        if (!reopened()) {
            ldiflog(1, "error: no new session, the remaining changes go to the lost one");
            gaveup_ = true;
        }
    }
    // Once nothing is in flight on a session that timed out: a new session,
    // or, the second time, none and nothing more sent.
    void settle()
    {
        if (!waiting_) return;
        waiting_ = false;
        if (timedout_ > 1 || !reopen_ || !reopened()) stalled_ = true;
    }

private:
    bool reopened()
    {
        ldapsession fresh = reopen_();
        if (!fresh) return false;
        ld_ = std::move(fresh);
        ++generation_;
        waiting_ = false;
        return true;
    }

    ldapsession& ld_;
    const sessionopener& reopen_;
    unsigned generation_ = 0;
    bool gaveup_ = false;
    bool stalled_ = false;
    bool waiting_ = false;
    int timeouts_ = 0;  // requests that got no answer in time
    int timedout_ = 0;  // sessions on which one did
};

// How the outcome of an add or delete request is logged.
struct entrywords {
    const char* awaited;  // what a timeout names
    const char* failed;   // the start of the failure line
    const char* done;     // the start of the success line
    const char* kind;     // the change, as the level-0 failure line names it
};

const entrywords addwords{"addition", "error:   onlineadd    of ", "success: add     ", "add"};
const entrywords deletewords{"deletion", "error: onlinedelete of ", "success: delete  ", "delete"};
const entrywords renamewords{"rename", "error: onlinerename of ", "success: rename  ", "rename"};

// The request of a change on the wire, or the next one to send.
enum class step : std::uint8_t {
    add,       // the addition of the entry
    restore,   // after a failed addition: the replaced entry added back
    remove,    // the deletion of the entry
    rename,    // the entry to its new DN
    combined,  // all modifications of the entry in one request
    single,    // its only modification
    fallback,  // after a refused combined request: one modification at a time
};

// One change from its start to the logging of its lines.
struct pending {
    const deltaentry* e = nullptr;
    std::size_t index = 0;
    changeshape shape;
    bool ordered = false;  // entered in the write order
    logbuffer log;         // its lines, written when the changes before it are
    std::string noted;     // what the watcher's before gave
    changeoutcome outcome;
    bool watched = true;  // the watcher hears of it
    std::string notsent;  // not watched: why it was not sent
    bool complete = false;
    step current = step::add;
    // A modification: its attribute changes, views into the change list,
    // and the failed requests so far.
    std::vector<deltamod> views;
    std::vector<attrchange> attrs;
    std::size_t nextattr = 0;
    int failures = 0;
    // The refused combined request, for the failure line when nothing more
    // can be sent.
    int lastrc = LDAP_SUCCESS;
    std::string lastdiag;
    // The session the request went on.
    unsigned generation = 0;
};

using steadyclock = std::chrono::steady_clock;

// Sends the changes in list order with up to writesinflight of them unlogged
// at once, and logs each change's lines in list order.
class applier {
public:
    applier(ldapsession& ld, const changelist& changes, const schemalist& schema,
            const profilerules& rules, const onlinesettings& settings, const sessionopener& reopen,
            const changewatcher& watcher)
        : session_(ld, reopen),
          changes_(changes),
          schema_(schema),
          rules_(rules),
          window_(std::max(1u, settings.writesinflight)),
          watcher_(watcher),
          applied_(changes.entries.size(), false),
          answered_(changes.entries.size(), false)
    {
        timeval* raw = nullptr;
        if (ldap_get_option(ld.get(), LDAP_OPT_TIMEOUT, &raw) == LDAP_OPT_SUCCESS &&
            raw != nullptr) {
            const ldaptimeval limit(raw);
            if (limit->tv_sec > 0 || limit->tv_usec > 0)
                limit_ =
                    std::chrono::seconds(limit->tv_sec) + std::chrono::microseconds(limit->tv_usec);
        }
    }

    // Gives the number of failed requests.
    int run();
    int timeouts() const { return session_.timeouts(); }
    int unsent() const { return unsent_; }

private:
    void fill();
    void start(pending& p);
    void send(pending& p);
    void answer(pending& p, int rc, const std::string& diag);
    void advance(pending& p);
    void finish(pending& p);
    void await();
    void retire();
    int entryoutcome(pending& p, int rc, const std::string& diag, const std::string& dn,
                     const entrywords& words);
    bool needsdrain(const deltaentry& e) const;

    onlinesession session_;
    const changelist& changes_;
    const schemalist& schema_;
    const profilerules& rules_;
    const std::size_t window_;
    const changewatcher& watcher_;
    std::optional<steadyclock::duration> limit_;

    // The changes started and not yet logged, in list order.
    std::deque<pending> started_;
    std::size_t next_ = 0;
    // The shape of the change at next_, once worked out.
    std::size_t shaped_ = nochange;
    changeshape nextshape_;
    writeorder order_;
    // Requests in flight by session and message id (a new session counts
    // its ids from the start again), and their deadlines in the order they
    // went (every request has the same time limit).
    static std::uint64_t wirekey(unsigned generation, int msgid)
    {
        return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(msgid);
    }
    void loselost();
    std::unordered_map<std::uint64_t, pending*> inflight_;
    unsigned swept_ = 0;  // the session whose lost requests were failed last
    struct deadline {
        steadyclock::time_point at;
        int msgid;
        unsigned generation;
    };
    std::deque<deadline> deadlines_;
    // Changes whose next request waits for the session to settle.
    std::vector<pending*> held_;
    std::vector<bool> applied_;
    std::vector<bool> answered_;
    int failed_ = 0;
    int unsent_ = 0;
};

int applier::run()
{
    const std::size_t total = changes_.entries.size();
    while (next_ < total || !started_.empty()) {
        fill();
        loselost();
        retire();
        if (next_ >= total && started_.empty()) break;
        if (!inflight_.empty()) {
            await();
            loselost();
            continue;
        }
        // Nothing in flight: a session that timed out is replaced now (its
        // lines after those of the changes already answered), and the
        // changes that waited for it go on.
        if (session_.waiting()) {
            if (started_.empty()) {
                session_.settle();
            } else {
                logcapture capture(started_.back().log);
                session_.settle();
            }
        }
        std::vector<pending*> held;
        held.swap(held_);
        std::sort(held.begin(), held.end(),
                  [](const pending* a, const pending* b) { return a->index < b->index; });
        for (pending* p : held) {
            logcapture capture(p->log);
            advance(*p);
        }
    }
    return failed_;
}

bool applier::needsdrain(const deltaentry& e) const
{
    // An attribute the schema lacks ends the run where its deletion is
    // prepared: only once the lines of the changes before it are written.
    if (e.changetype != CHANGE_MODIFY || !schema_.enabled) return false;
    for (const deltamod& m : e.mods)
        if (m.modop == MOD_DELETE && schema_.findname(m.attr) == nullptr) return true;
    return false;
}

void applier::fill()
{
    const std::size_t total = changes_.entries.size();
    while (next_ < total && started_.size() < window_ && !session_.waiting()) {
        const deltaentry& e = changes_.entries[next_];
        if (e.changetype != CHANGE_ADD && e.changetype != CHANGE_MODIFY &&
            e.changetype != CHANGE_DELETE && e.changetype != CHANGE_RENAME) {
            ++next_;
            continue;
        }
        // A server that stopped answering gets nothing more.
        if (session_.stalled()) {
            ++failed_;
            ++unsent_;
            ++next_;
            if (watcher_.notsent) watcher_.notsent(e, "the directory is not answering");
            continue;
        }
        if (shaped_ != next_) {
            nextshape_ = {{dnkey(e.dn)},
                          e.changetype == CHANGE_DELETE || e.changetype == CHANGE_RENAME};
            if (e.changetype == CHANGE_RENAME) nextshape_.keys.push_back(dnkey(e.newdn));
            shaped_ = next_;
        }
        if (!order_.clear(nextshape_)) return;
        // A moved entry's old DN waits for the addition at its new DN, the
        // changes at a renamed entry's new DN for the rename.
        if (e.after != nochange && e.after < next_ && !answered_[e.after]) return;
        const bool drain = needsdrain(e);
        if (drain && !started_.empty()) return;
        pending& p = started_.emplace_back();
        p.e = &e;
        p.index = next_;
        p.shape = std::move(nextshape_);
        ++next_;
        if (drain) {
            start(p);
        } else {
            logcapture capture(p.log);
            start(p);
        }
    }
}

void applier::start(pending& p)
{
    const deltaentry& e = *p.e;
    // A moved entry keeps its old DN until it stands at the new one;
    // nothing goes to a renamed entry's new DN unless it got there.
    if (e.after != nochange && !applied_[e.after]) {
        const deltaentry& first = changes_.entries[e.after];
        if (first.changetype == CHANGE_RENAME) {
            ldiflog(0, "error: change of %s not sent: its rename failed", e.dn.c_str());
            p.notsent = "its rename failed";
        } else {
            ldiflog(0, "error: onlinedelete of %s not sent: its entry was not added at %s",
                    e.dn.c_str(), first.dn.c_str());
            p.notsent = "its entry was not added at " + first.dn;
        }
        ++failed_;
        p.watched = false;
        finish(p);
        return;
    }
    if (watcher_.before) p.noted = watcher_.before(session_.get(), e);
    order_.enter(p.shape);
    p.ordered = true;
    switch (e.changetype) {
        case CHANGE_ADD:
            p.current = step::add;
            break;
        case CHANGE_DELETE:
            p.current = step::remove;
            break;
        case CHANGE_RENAME:
            p.current = step::rename;
            break;
        default: {
            // The mods are views into the change list, which outlives the
            // run of the applier.
            p.views = std::vector<deltamod>(e.mods.begin(), e.mods.end());
            p.attrs.reserve(p.views.size());
            for (const deltamod& m : p.views) {
                switch (m.modop) {
                    case MOD_ADD:
                        p.attrs.push_back({m.attr, &m.values, LDAP_MOD_ADD, "add"});
                        break;
                    case MOD_REPLACE:
                        p.attrs.push_back({m.attr, &m.values, LDAP_MOD_REPLACE, "replace"});
                        break;
                    case MOD_DELETE: {
                        const bool withvalues = ldifschemahasequality(schema_, rules_, m.attr);
                        p.attrs.push_back(
                            {m.attr, withvalues ? &m.values : nullptr, LDAP_MOD_DELETE, "delete"});
                        break;
                    }
                    default:
                        break;
                }
            }
            if (p.attrs.empty()) {
                finish(p);
                return;
            }
            p.current = p.attrs.size() == 1 ? step::single : step::combined;
            break;
        }
    }
    send(p);
}

// Sends the request of the change's current step. A request the library
// refuses at once is answered at once.
void applier::send(pending& p)
{
    LDAP* ld = session_.get();
    const deltaentry& e = *p.e;
    std::vector<std::unique_ptr<modrequest>> reqs;
    std::vector<LDAPMod*> mods;
    auto addmods = [&](const deltaentry& entry) {
        for (const deltamod& m : entry.mods) {
            reqs.push_back(std::make_unique<modrequest>(LDAP_MOD_ADD, m.attr, &m.values));
            mods.push_back(&reqs.back()->mod);
        }
    };
    auto modmods = [&](const attrchange* first, const attrchange* last) {
        for (const attrchange* m = first; m != last; ++m) {
            reqs.push_back(std::make_unique<modrequest>(m->op, m->attr, m->values));
            mods.push_back(&reqs.back()->mod);
        }
    };
    int msgid = -1;
    int rc = LDAP_SUCCESS;
    cleardiagnostic(ld);
    switch (p.current) {
        case step::add:
        case step::restore:
            addmods(p.current == step::add ? e : changes_.restores[e.restore]);
            mods.push_back(nullptr);
            rc = ldap_add_ext(
                ld, p.current == step::add ? e.dn.c_str() : changes_.restores[e.restore].dn.c_str(),
                mods.data(), nullptr, nullptr, &msgid);
            break;
        case step::remove:
            rc = ldap_delete_ext(ld, e.dn.c_str(), nullptr, nullptr, &msgid);
            break;
        case step::rename:
            rc = ldap_rename(ld, e.dn.c_str(), e.newrdn.c_str(),
                             e.newsuperior.empty() ? nullptr : e.newsuperior.c_str(),
                             e.deleteoldrdn ? 1 : 0, nullptr, nullptr, &msgid);
            break;
        case step::combined:
            modmods(p.attrs.data(), p.attrs.data() + p.attrs.size());
            mods.push_back(nullptr);
            rc = ldap_modify_ext(ld, e.dn.c_str(), mods.data(), nullptr, nullptr, &msgid);
            break;
        case step::single:
        case step::fallback:
            modmods(&p.attrs[p.nextattr], &p.attrs[p.nextattr] + 1);
            mods.push_back(nullptr);
            rc = ldap_modify_ext(ld, e.dn.c_str(), mods.data(), nullptr, nullptr, &msgid);
            break;
    }
    p.generation = session_.generation();
    if (rc != LDAP_SUCCESS) {
        answer(p, rc, ldifdiagnostic(ld));
        return;
    }
    inflight_[wirekey(p.generation, msgid)] = &p;
    if (limit_) deadlines_.push_back({steadyclock::now() + *limit_, msgid, p.generation});
}

// Logs the outcome of an add or delete request; gives 1 when it failed.
int applier::entryoutcome(pending& p, int rc, const std::string& diag, const std::string& dn,
                          const entrywords& words)
{
    ldiflogtimeout(session_.get(), rc, words.awaited);
    if (rc == LDAP_SUCCESS) {
        ldiflog(2, "%s%s", words.done, dn.c_str());
        return 0;
    }
    ldiflog(1, "%s%s", words.failed, dn.c_str());
    ldiflogresult(1, rc, diag);
    p.outcome = {false, logfailure(words.kind, dn, rc, diag)};
    session_.check(rc, p.generation);
    return 1;
}

// What the answer to the change's current request means: its lines, its
// counts, and the next request or the end of the change.
void applier::answer(pending& p, int rc, const std::string& diag)
{
    const deltaentry& e = *p.e;
    switch (p.current) {
        case step::add: {
            const int fault = entryoutcome(p, rc, diag, e.dn, addwords);
            failed_ += fault;
            applied_[p.index] = fault == 0;
            if (fault != 0 && e.restore != nochange && e.replaces != nochange &&
                applied_[e.replaces])
                advance(p);
            else
                finish(p);
            return;
        }
        case step::restore: {
            const deltaentry& old = changes_.restores[e.restore];
            ldiflogtimeout(session_.get(), rc, "addition");
            if (rc == LDAP_SUCCESS) {
                ldiflog(0, "warning: replacement failed, entry added back as it was read: %s",
                        old.dn.c_str());
            } else {
                ldiflog(0, "error: replacement failed, entry deleted and not added back: %s",
                        old.dn.c_str());
                ldiflogresult(0, rc, diag);
                session_.check(rc, p.generation);
                ++failed_;
            }
            finish(p);
            return;
        }
        case step::remove:
        case step::rename: {
            const int fault = entryoutcome(p, rc, diag, e.dn,
                                           p.current == step::remove ? deletewords : renamewords);
            failed_ += fault;
            applied_[p.index] = fault == 0;
            finish(p);
            return;
        }
        case step::single: {
            std::string why;
            modifyoutcome(session_.get(), rc, diag, e.dn, p.attrs.front(), &why);
            if (rc != LDAP_SUCCESS) {
                p.outcome = {false, why};
                ++p.failures;
            }
            session_.check(rc, p.generation);
            finish(p);
            return;
        }
        case step::combined:
            if (rc == LDAP_SUCCESS) {
                for (const attrchange& m : p.attrs) logsuccess(e.dn, m);
                finish(p);
                return;
            }
            ldiflogtimeout(session_.get(), rc, "modification");
            session_.check(rc, p.generation);
            p.lastrc = rc;
            p.lastdiag = diag;
            advance(p);
            return;
        case step::fallback: {
            std::string why;
            modifyoutcome(session_.get(), rc, diag, e.dn, p.attrs[p.nextattr], &why);
            if (rc != LDAP_SUCCESS) {
                ++p.failures;
                if (p.outcome.applied)
                    p.outcome = {false, why};
                else
                    p.outcome.reason += "; " + why;
            }
            session_.check(rc, p.generation);
            ++p.nextattr;
            advance(p);
            return;
        }
    }
}

// The request after a refused one of the same change: a failed addition
// puts the entry it replaced back, a refused combined modification goes one
// attribute at a time. It waits while the session does.
void applier::advance(pending& p)
{
    if (session_.waiting()) {
        held_.push_back(&p);
        return;
    }
    const deltaentry& e = *p.e;
    switch (p.current) {
        case step::add:
            p.current = step::restore;
            if (session_.stalled()) {
                ldiflog(0, "error: entry deleted and not added back: %s",
                        changes_.restores[e.restore].dn.c_str());
                ++failed_;
                finish(p);
                return;
            }
            send(p);
            return;
        case step::combined:
            if (session_.stalled()) {
                p.outcome = {false, logfailure("modify", e.dn, p.lastrc, p.lastdiag)};
                ++p.failures;
                finish(p);
                return;
            }
            p.current = step::fallback;
            p.nextattr = 0;
            break;
        default:
            break;
    }
    // Once the server stopped answering, the rest count as failed.
    while (p.nextattr < p.attrs.size() && session_.stalled()) {
        ++p.failures;
        ++p.nextattr;
    }
    if (p.nextattr == p.attrs.size()) {
        finish(p);
        return;
    }
    send(p);
}

void applier::finish(pending& p)
{
    if (p.e->changetype == CHANGE_MODIFY && p.watched) {
        failed_ += p.failures;
        applied_[p.index] = p.failures == 0;
    }
    if (p.ordered) order_.leave(p.shape);
    answered_[p.index] = true;
    p.complete = true;
}

// Takes the next answer; a request whose time is up counts as answered by
// a timeout, and a lost connection answers every request on it.
void applier::await()
{
    LDAP* ld = session_.get();
    auto current = [this](const deadline& d) {
        return inflight_.contains(wirekey(d.generation, d.msgid));
    };
    while (!deadlines_.empty() && !current(deadlines_.front())) deadlines_.pop_front();
    timeval limit{};
    timeval* wait = nullptr;
    if (!deadlines_.empty()) {
        const auto left =
            std::max(steadyclock::duration::zero(), deadlines_.front().at - steadyclock::now());
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        limit.tv_sec = static_cast<time_t>(us / 1000000);
        limit.tv_usec = static_cast<suseconds_t>(us % 1000000);
        wait = &limit;
    }
    LDAPMessage* raw = nullptr;
    const int type = ldap_result(ld, LDAP_RES_ANY, LDAP_MSG_ONE, wait, &raw);
    const ldapresult msg(raw);
    if (type == 0) {
        if (deadlines_.empty()) return;
        const auto it =
            inflight_.find(wirekey(deadlines_.front().generation, deadlines_.front().msgid));
        deadlines_.pop_front();
        pending* p = it->second;
        inflight_.erase(it);
        logcapture capture(p->log);
        answer(*p, LDAP_TIMEOUT, "");
        return;
    }
    if (type < 0) {
        const int rc = ldifresultcode(ld);
        const std::string diag = ldifdiagnostic(ld);
        std::vector<pending*> lost;
        lost.reserve(inflight_.size());
        for (const auto& [id, p] : inflight_) lost.push_back(p);
        inflight_.clear();
        std::sort(lost.begin(), lost.end(),
                  [](const pending* a, const pending* b) { return a->index < b->index; });
        for (pending* p : lost) {
            logcapture capture(p->log);
            answer(*p, rc, diag);
        }
        return;
    }
    // Anything but the answer to a request of the run (a notice of
    // disconnection) is passed over.
    const auto it = inflight_.find(wirekey(session_.generation(), ldap_msgid(msg.get())));
    if (it == inflight_.end()) return;
    pending* p = it->second;
    inflight_.erase(it);
    int rc = LDAP_OTHER;
    char* text = nullptr;
    const int parsed = ldap_parse_result(ld, msg.get(), &rc, nullptr, &text, nullptr, nullptr, 0);
    const ldapstring holder(text);
    if (parsed != LDAP_SUCCESS) rc = parsed;
    logcapture capture(p->log);
    answer(*p, rc, text != nullptr ? text : "");
}

// Once the session was replaced, the requests still in flight on the old
// one get no answer: they failed with the connection.
void applier::loselost()
{
    if (swept_ == session_.generation()) return;
    swept_ = session_.generation();
    std::vector<pending*> lost;
    for (auto it = inflight_.begin(); it != inflight_.end();) {
        if (it->second->generation != swept_) {
            lost.push_back(it->second);
            it = inflight_.erase(it);
        } else {
            ++it;
        }
    }
    std::sort(lost.begin(), lost.end(),
              [](const pending* a, const pending* b) { return a->index < b->index; });
    for (pending* p : lost) {
        logcapture capture(p->log);
        answer(*p, LDAP_SERVER_DOWN, "");
    }
}

void applier::retire()
{
    while (!started_.empty() && started_.front().complete) {
        pending& p = started_.front();
        ldiflogreplay(p.log);
        if (p.watched && watcher_.after) watcher_.after(*p.e, p.outcome, p.noted);
        if (!p.notsent.empty() && watcher_.notsent) watcher_.notsent(*p.e, p.notsent);
        started_.pop_front();
    }
}

}  // namespace

std::string ldiffailreason(int rc, const std::string& diagnostic)
{
    std::string reason = ldap_err2string(rc);
    if (!diagnostic.empty()) reason += " (" + diagnostic + ")";
    return reason;
}

int ldifonlinemodify(LDAP* ld, const std::string& dn, const std::string& attr,
                     const valuerange* values, int op, const char* opname)
{
    const attrchange m{attr, values, op, opname};
    modrequest req(m.op, m.attr, m.values);
    LDAPMod* mods[] = {&req.mod, nullptr};
    cleardiagnostic(ld);
    const int rc = ldap_modify_ext_s(ld, dn.c_str(), mods, nullptr, nullptr);
    modifyoutcome(ld, rc, rc == LDAP_SUCCESS ? std::string() : ldifdiagnostic(ld), dn, m, nullptr);
    return rc == LDAP_SUCCESS ? 0 : 1;
}

int ldifonlineupdate(ldapsession& ld, const changelist& changes, const schemalist& schema,
                     const profilerules& rules, const onlinesettings& settings,
                     const sessionopener& reopen, const changewatcher& watcher)
{
    applier apply(ld, changes, schema, rules, settings, reopen, watcher);
    const int failed = apply.run();
    if (apply.timeouts() != 0)
        ldiflog(0,
                "error: %d online changes got no answer in time: the directory may have "
                "applied them",
                apply.timeouts());
    if (apply.unsent() != 0)
        ldiflog(0, "error: directory not answering, %d remaining changes not sent", apply.unsent());
    // Failures must reach a cron mail: at level 0 when there are any.
    ldiflog(failed != 0 ? 0 : 1, "write:  %10d online transactions failed", failed);
    if (failed == 0) return 0;
    if (settings.errfatal) ldiffatal();
    return 1;
}
