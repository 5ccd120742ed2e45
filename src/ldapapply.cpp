#include "ldapapply.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "ldapstop.h"

namespace {

// The session of the online run as the loop sees it, replaced once the
// server has dropped it. A server that does not answer in time is treated
// the same way, once: when it does not answer the new session either, the
// run stops sending. Each session has a number of its own, so that the
// failures of many requests lost together replace it once.
class sessionstate {
public:
    explicit sessionstate(changewire& wire) : wire_(wire) {}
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
        if (rc != LDAP_SERVER_DOWN || gaveup_ || !wire_.canreopen() || gen != generation_) return;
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
        if (timedout_ > 1 || !wire_.canreopen() || !reopened()) stalled_ = true;
    }

private:
    bool reopened()
    {
        if (!wire_.reopen()) return false;
        ++generation_;
        waiting_ = false;
        return true;
    }

    changewire& wire_;
    unsigned generation_ = 0;
    bool gaveup_ = false;
    bool stalled_ = false;
    bool waiting_ = false;
    int timeouts_ = 0;  // requests that got no answer in time
    int timedout_ = 0;  // sessions on which one did
};

// One change from its start to the writing of its lines.
struct pending {
    const deltaentry* e = nullptr;
    const preparedchange* plan = nullptr;
    changereport report;
    bool ordered = false;  // entered in the write order
    bool complete = false;
    step current = step::nothing;
    std::size_t nextattr = 0;  // a modification sent one attribute at a time
    int failures = 0;          // failed requests, or 1 for a change held back
    // The refused combined request, for the failure line when nothing more
    // can be sent.
    int lastrc = LDAP_SUCCESS;
    std::string lastdiag;
    // The session the request went on.
    unsigned generation = 0;

    std::size_t index() const { return plan->index; }
};

// Changes answered or taken up together (lost with their session, held
// back until it was replaced) go on in the change list's order.
void inlistorder(std::vector<pending*>& changes)
{
    std::sort(changes.begin(), changes.end(),
              [](const pending* a, const pending* b) { return a->index() < b->index(); });
}

class applyloop {
public:
    applyloop(changewire& wire, const changelist& changes, const std::vector<preparedchange>& plan,
              std::size_t window, const changewatcher& watcher)
        : wire_(wire),
          session_(wire),
          changes_(changes),
          plan_(plan),
          window_(std::max<std::size_t>(1, window)),
          watcher_(watcher),
          applied_(changes.entries.size(), false),
          answered_(changes.entries.size(), false)
    {
    }

    applycounts run();

private:
    void fill();
    void start(pending& p);
    void send(pending& p);
    void answer(pending& p, int rc, const std::string& diag);
    void entryanswer(pending& p, int rc, const std::string& diag, const entrywords& words);
    void advance(pending& p);
    void refusepart(pending& p, const std::string& why);
    // Why nothing more is sent: the server stopped answering, or a signal
    // stopped the run; empty while requests go.
    std::string halted() const
    {
        if (session_.stalled()) return "the directory is not answering";
        if (ldifstopsignal() != 0) return std::string("the run was stopped by ") + ldifstopname();
        return {};
    }
    void finish(pending& p);
    void await();
    void loselost();
    void retire();
    // The answer to a request, with the change's lines going to its buffer.
    void answered(pending& p, int rc, const std::string& diag)
    {
        p.report.capture([&] { answer(p, rc, diag); });
    }

    // Requests in flight by session and message id (a new session counts
    // its ids from the start again).
    static std::uint64_t wirekey(unsigned generation, int msgid)
    {
        return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(msgid);
    }

    changewire& wire_;
    sessionstate session_;
    const changelist& changes_;
    const std::vector<preparedchange>& plan_;
    const std::size_t window_;
    const changewatcher& watcher_;

    // The changes started and not yet written, in list order.
    std::deque<pending> started_;
    std::size_t next_ = 0;  // the next change of the plan to start
    writeorder order_;
    std::unordered_map<std::uint64_t, pending*> inflight_;
    unsigned swept_ = 0;  // the session whose lost requests were failed last
    // Changes whose next request waits for the session to settle.
    std::vector<pending*> held_;
    std::vector<bool> applied_;
    std::vector<bool> answered_;
    applycounts counts_;
};

applycounts applyloop::run()
{
    const std::size_t total = plan_.size();
    // A stop by a signal is taken here only, between two answers.
    stopguard guard;
    while (next_ < total || !started_.empty()) {
        guard.window();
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
            if (started_.empty())
                session_.settle();
            else
                started_.back().report.capture([&] { session_.settle(); });
        }
        std::vector<pending*> held;
        held.swap(held_);
        inlistorder(held);
        for (pending* p : held) p->report.capture([&] { advance(*p); });
    }
    counts_.timeouts = session_.timeouts();
    return counts_;
}

void applyloop::fill()
{
    const std::size_t total = plan_.size();
    while (next_ < total && started_.size() < window_ && !session_.waiting()) {
        const preparedchange& planned = plan_[next_];
        const deltaentry& e = changes_.entries[planned.index];
        // A server that stopped answering gets nothing more, nor does one
        // once a signal stopped the run.
        // Told in list order, after the changes still in flight before it.
        if (std::string why = halted(); !why.empty()) {
            ++(session_.stalled() ? counts_.unsent : counts_.stopped);
            pending& p = started_.emplace_back();
            p.e = &e;
            p.plan = &planned;
            ++next_;
            p.report.notsent = std::move(why);
            p.report.watched = false;
            p.failures = 1;
            finish(p);
            continue;
        }
        if (!order_.clear(planned.shape)) return;
        // A moved entry's old DN waits for the addition at its new DN, the
        // changes at a renamed entry's new DN for the rename.
        if (e.after != nochange && e.after < planned.index && !answered_[e.after]) return;
        pending& p = started_.emplace_back();
        p.e = &e;
        p.plan = &planned;
        ++next_;
        p.report.capture([&] { start(p); });
    }
}

void applyloop::start(pending& p)
{
    const deltaentry& e = *p.e;
    // A moved entry keeps its old DN until it stands at the new one;
    // nothing goes to a renamed entry's new DN unless it got there.
    if (e.after != nochange && !applied_[e.after]) {
        const deltaentry& first = changes_.entries[e.after];
        if (e.afterleaves) {
            // The entry that was to leave the DN this change takes is there.
            const std::string& target = e.changetype == CHANGE_RENAME ? e.newdn : e.dn;
            ldiflog(0, "error: change of %s not sent: %s was not freed", e.dn.c_str(),
                    target.c_str());
            p.report.notsent = target + " was not freed";
        } else if (first.changetype == CHANGE_RENAME) {
            ldiflog(0, "error: change of %s not sent: its rename failed", e.dn.c_str());
            p.report.notsent = "its rename failed";
        } else {
            ldiflog(0, "error: onlinedelete of %s not sent: its entry was not added at %s",
                    e.dn.c_str(), first.dn.c_str());
            p.report.notsent = "its entry was not added at " + first.dn;
        }
        p.failures = 1;
        p.report.watched = false;
        finish(p);
        return;
    }
    if (watcher_.before) p.report.noted = watcher_.before(wire_.session(), e);
    order_.enter(p.plan->shape);
    p.ordered = true;
    p.current = p.plan->first;
    if (p.current == step::nothing) {
        finish(p);
        return;
    }
    send(p);
}

// Sends the request of the change's current step. A request the library
// refuses at once is answered at once.
void applyloop::send(pending& p)
{
    const deltaentry& e = *p.e;
    const std::vector<attrchange>& attrs = p.plan->attrs;
    wiresent sent;
    switch (p.current) {
        case step::add:
            sent = wire_.add(e);
            break;
        case step::restore:
            sent = wire_.add(changes_.restores[e.restore]);
            break;
        case step::remove:
            sent = wire_.remove(e.dn);
            break;
        case step::rename:
            sent = wire_.rename(e);
            break;
        case step::combined:
            sent = wire_.modify(e.dn, attrs);
            break;
        case step::single:
        case step::fallback:
            sent = wire_.modify(e.dn, std::span<const attrchange>(&attrs[p.nextattr], 1));
            break;
        case step::nothing:
            return;
    }
    p.generation = session_.generation();
    if (sent.rc != LDAP_SUCCESS) {
        answer(p, sent.rc, sent.diag);
        return;
    }
    inflight_[wirekey(p.generation, sent.msgid)] = &p;
}

// The answer to an add, delete or rename request.
void applyloop::entryanswer(pending& p, int rc, const std::string& diag, const entrywords& words)
{
    if (rc == LDAP_TIMEOUT) wire_.logtimeout(words.awaited);
    ldifreportentry(words, p.e->dn, rc, diag, p.report.outcome);
    if (rc == LDAP_SUCCESS) return;
    ++p.failures;
    session_.check(rc, p.generation);
}

// What the answer to the change's current request means: its lines, its
// counts, and the next request or the end of the change.
void applyloop::answer(pending& p, int rc, const std::string& diag)
{
    const deltaentry& e = *p.e;
    const std::vector<attrchange>& attrs = p.plan->attrs;
    switch (p.current) {
        case step::add:
            entryanswer(p, rc, diag, addwords);
            // A failed replacement puts back the entry it deleted.
            if (rc != LDAP_SUCCESS && e.restore != nochange && e.replaces != nochange &&
                applied_[e.replaces])
                advance(p);
            else
                finish(p);
            return;
        case step::restore: {
            const deltaentry& old = changes_.restores[e.restore];
            if (rc == LDAP_TIMEOUT) wire_.logtimeout("addition");
            if (rc == LDAP_SUCCESS) {
                ldiflog(0, "warning: replacement failed, entry added back as it was read: %s",
                        old.dn.c_str());
                p.report.outcome.restored = &old;
            } else {
                ldiflog(0, "error: replacement failed, entry deleted and not added back: %s",
                        old.dn.c_str());
                ldiflogresult(0, rc, diag);
                session_.check(rc, p.generation);
                ++p.failures;
            }
            finish(p);
            return;
        }
        case step::remove:
        case step::rename:
            entryanswer(p, rc, diag, p.current == step::remove ? deletewords : renamewords);
            finish(p);
            return;
        case step::single:
        case step::fallback: {
            if (rc == LDAP_TIMEOUT) wire_.logtimeout("modification");
            const std::string why = ldifreportmodify(e.dn, attrs[p.nextattr], rc, diag);
            if (rc != LDAP_SUCCESS)
                refusepart(p, why);
            else if (p.current == step::fallback)
                p.report.outcome.parts.push_back({});
            session_.check(rc, p.generation);
            if (p.current == step::single) {
                finish(p);
                return;
            }
            ++p.nextattr;
            advance(p);
            return;
        }
        case step::combined:
            if (rc == LDAP_SUCCESS) {
                for (const attrchange& m : attrs) ldifreportattr(e.dn, m);
                finish(p);
                return;
            }
            if (rc == LDAP_TIMEOUT) wire_.logtimeout("modification");
            session_.check(rc, p.generation);
            p.lastrc = rc;
            p.lastdiag = diag;
            advance(p);
            return;
        case step::nothing:
            return;
    }
}

// The request after a refused one of the same change: a failed addition
// puts the entry it replaced back, a refused combined modification goes one
// attribute at a time. It waits while the session does.
void applyloop::advance(pending& p)
{
    if (session_.waiting()) {
        held_.push_back(&p);
        return;
    }
    const deltaentry& e = *p.e;
    const std::size_t count = p.plan->attrs.size();
    switch (p.current) {
        case step::add:
            p.current = step::restore;
            if (!halted().empty()) {
                ldiflog(0, "error: entry deleted and not added back: %s",
                        changes_.restores[e.restore].dn.c_str());
                ++p.failures;
                finish(p);
                return;
            }
            send(p);
            return;
        case step::combined:
            if (!halted().empty()) {
                p.report.outcome.applied = false;
                p.report.outcome.reason = ldifreportfailure("modify", e.dn, p.lastrc, p.lastdiag);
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
    // Once the server stopped answering, or a signal the run, the rest are
    // not sent.
    for (std::string why = halted(); p.nextattr < count && !why.empty(); ++p.nextattr)
        refusepart(p, std::string(p.plan->attrs[p.nextattr].opname) + " " +
                          *p.plan->attrs[p.nextattr].attr + ": not sent, " + why);
    if (p.nextattr == count) {
        finish(p);
        return;
    }
    send(p);
}

// A part of a modification sent one attribute at a time that did not apply.
void applyloop::refusepart(pending& p, const std::string& why)
{
    ++p.failures;
    changeoutcome& o = p.report.outcome;
    if (o.applied) {
        o.applied = false;
        o.reason = why;
    } else {
        o.reason += "; " + why;
    }
    if (p.current == step::fallback) o.parts.push_back({false, why});
}

// The one place where failures are counted: by change, however many of its
// requests failed.
void applyloop::finish(pending& p)
{
    if (p.failures != 0) {
        ++counts_.failed;
        if (p.report.outcome.partial()) ++counts_.partial;
    }
    if (p.report.watched)
        applied_[p.index()] =
            p.e->changetype == CHANGE_MODIFY ? p.failures == 0 : p.report.outcome.applied;
    if (p.ordered) order_.leave(p.plan->shape);
    answered_[p.index()] = true;
    p.complete = true;
}

// Takes the next answer; a request whose time is up counts as answered by
// a timeout, and a lost connection answers every request on it.
void applyloop::await()
{
    const wireanswer a = wire_.next();
    switch (a.what) {
        case wireanswer::kind::other:
            return;
        case wireanswer::kind::lost: {
            std::vector<pending*> lost;
            lost.reserve(inflight_.size());
            for (const auto& [id, p] : inflight_) lost.push_back(p);
            inflight_.clear();
            inlistorder(lost);
            for (pending* p : lost) answered(*p, a.rc, a.diag);
            return;
        }
        case wireanswer::kind::timeout:
        case wireanswer::kind::answer: {
            const auto it = inflight_.find(wirekey(session_.generation(), a.msgid));
            if (it == inflight_.end()) return;
            pending* p = it->second;
            inflight_.erase(it);
            answered(*p, a.rc, a.diag);
            return;
        }
    }
}

// Once the session was replaced, the requests still in flight on the old
// one get no answer: they failed with the connection.
void applyloop::loselost()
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
    inlistorder(lost);
    for (pending* p : lost) answered(*p, LDAP_SERVER_DOWN, "");
}

void applyloop::retire()
{
    while (!started_.empty() && started_.front().complete) {
        pending& p = started_.front();
        p.report.publish(*p.e, watcher_);
        started_.pop_front();
    }
}

}  // namespace

applycounts ldifapplyloop(changewire& wire, const changelist& changes,
                          const std::vector<preparedchange>& plan, std::size_t window,
                          const changewatcher& watcher)
{
    applyloop loop(wire, changes, plan, window, watcher);
    return loop.run();
}
