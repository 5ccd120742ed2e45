/*
 * Computes password checks on worker threads and hands the results back in the order they were
 * submitted. submit appends a slot, workers claim slots in order through next_, and take waits for
 * the front slot, or computes it itself, before removing it. The lock is released while a hash is
 * computed. passwordchecks builds on this: plan submits checks ahead of time, and check uses a
 * planned result when it fits the request or else computes on the spot.
 */
#include "ldaphashpool.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "ldapstop.h"

// Fewer than two threads means no workers at all: take then computes each queued check in the
// caller's thread.
hashpool::hashpool(unsigned threads, hashbudget budget, checkfn check)
    : maxthreads_(threads < 2 ? 0 : threads), budget_(budget), check_(std::move(check))
{
    if (!check_)
        check_ = [](std::string_view stored, std::string_view cleartext) {
            return ldifpasswordcheck(stored, cleartext, nullptr);
        };
}

hashpool::~hashpool()
{
    {
        // Set under the lock, so that a worker about to sleep cannot miss the wake-up. Checks
        // still queued are dropped; a running one is finished before join returns.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void hashpool::startthreads()
{
    if (!workers_.empty() || maxthreads_ == 0) return;
    const signalsblocked blocked;
    try {
        for (unsigned i = 0; i < maxthreads_; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // Fewer threads (or none: take() computes) rather than no run.
    }
}

void hashpool::submit(std::string stored, std::string cleartext)
{
    const std::optional<std::uint64_t> cost = ldifpasswordcost(stored, cleartext);
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        slot& s = slots_.emplace_back();
        // Charged at submission, so what gets refused depends on the order of calls and not on
        // thread timing. A refused check still takes a slot, which keeps results in step with
        // submissions.
        if (cost && !budget_.spend(*cost)) {
            s.now = state::done;
            s.result = passwordcheck::overbudget;
        } else {
            s.stored = std::move(stored);
            s.cleartext = std::move(cleartext);
            wake = true;
        }
    }
    if (!wake) return;
    startthreads();
    queued_.notify_one();
}

void hashpool::compute(slot& s)
{
    // An exception leaving a worker would terminate the process, so it is stored for take to
    // rethrow.
    try {
        s.result = check_(s.stored, s.cleartext);
    } catch (...) {
        s.error = std::current_exception();
    }
}

void hashpool::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        // first_ is the running number of the front slot and next_ that of the next one to claim.
        // With first_ 5, three slots and next_ 6, the worker takes slots_[1]; at next_ 8 it
        // sleeps.
        queued_.wait(lock, [&] { return stopping_ || next_ < first_ + slots_.size(); });
        if (stopping_) return;
        slot& s = slots_[next_ - first_];
        ++next_;
        // A slot refused by the budget is done already and is passed over.
        if (s.now != state::queued) continue;
        s.now = state::running;
        lock.unlock();
        compute(s);
        lock.lock();
        s.now = state::done;
        ++computed_;
        finished_.notify_all();
    }
}

passwordcheck hashpool::take()
{
    std::unique_lock lock(mutex_);
    if (slots_.empty()) throw std::logic_error("hashpool::take: nothing submitted");
    slot& s = slots_.front();
    if (s.now == state::queued) {
        // No thread has it yet (or there are none): computed here.
        s.now = state::running;
        // Moves the workers past the slot claimed here.
        if (next_ == first_) ++next_;
        lock.unlock();
        compute(s);
        lock.lock();
        s.now = state::done;
        ++computed_;
    }
    finished_.wait(lock, [&] { return s.now == state::done; });
    const passwordcheck result = s.result;
    // Copied out because pop_front destroys the slot.
    const std::exception_ptr error = s.error;
    slots_.pop_front();
    ++first_;
    // A refused slot can be taken before a worker has passed it. If next_ stayed at 0 while first_
    // became 1, next_ - first_ would wrap round to a huge index.
    if (next_ < first_) next_ = first_;
    lock.unlock();
    if (error) std::rethrow_exception(error);
    return result;
}

std::size_t hashpool::pending() const
{
    const std::lock_guard lock(mutex_);
    return slots_.size();
}

bool hashpool::spend(std::uint64_t work)
{
    const std::lock_guard lock(mutex_);
    return budget_.spend(work);
}

bool hashpool::exhausted() const
{
    const std::lock_guard lock(mutex_);
    return budget_.exhausted();
}

std::uint64_t hashpool::spent() const
{
    const std::lock_guard lock(mutex_);
    return budget_.spent();
}

std::size_t hashpool::computed() const
{
    const std::lock_guard lock(mutex_);
    return computed_;
}

std::size_t hashpool::threads() const
{
    const std::lock_guard lock(mutex_);
    return workers_.size();
}

void passwordchecks::plan(std::size_t entry, std::string_view stored, std::string_view cleartext)
{
    // A check without a cost is left out here, and check computes it directly. Each entry of
    // planned_ has exactly one submission, so both queues must shrink together.
    if (!ldifpasswordcost(stored, cleartext)) return;
    planned_.push_back({entry, std::string(stored), std::string(cleartext)});
    pool_.submit(std::string(stored), std::string(cleartext));
}

passwordcheck passwordchecks::check(std::string_view stored, std::string_view cleartext)
{
    const std::optional<std::uint64_t> cost = ldifpasswordcost(stored, cleartext);
    if (!cost) return ldifpasswordcheck(stored, cleartext, nullptr);
    // Planned checks of entries compared already were not asked for: their
    // results go.
    while (!planned_.empty() && planned_.front().entry < current_) {
        planned_.pop_front();
        // May wait or compute although the result is unused: skipping it would give the next check
        // the wrong answer.
        static_cast<void>(pool_.take());
    }
    if (!planned_.empty()) {
        const plannedcheck& next = planned_.front();
        // A plan for this entry with other texts stays queued until current_ has moved past the
        // entry.
        if (next.entry == current_ && next.stored == stored && next.cleartext == cleartext) {
            planned_.pop_front();
            return pool_.take();
        }
    }
    // Not planned, so not yet charged; a planned check was paid for in submit.
    if (!pool_.spend(*cost)) return passwordcheck::overbudget;
    return ldifpasswordcheck(stored, cleartext, nullptr);
}

bool passwordchecks::firstrefusal()
{
    if (refused_) return false;
    refused_ = true;
    return true;
}
