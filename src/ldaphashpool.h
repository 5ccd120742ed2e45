// Stored-hash checks on a small pool of threads. Whether a check fits in
// the run's hash work is decided when it is submitted, in the order of
// submission, from the hash's own parameters; only the checks that fit are
// computed, and the results are taken in submission order, whatever order
// the threads finish them in.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ldappassword.h"

class hashpool {
public:
    // Computes one check; by default ldifpasswordcheck without a budget
    // (the pool spends the budget itself).
    using checkfn =
        std::function<passwordcheck(std::string_view stored, std::string_view cleartext)>;

    // threads: how many threads compute at most; with 1, none is started
    // and take() computes each check itself, one after another. The
    // threads start with the first check submitted.
    explicit hashpool(unsigned threads, hashbudget budget = {}, checkfn check = {});
    // Checks not started are dropped; those running are waited for (each
    // is capped at hashworkcap).
    ~hashpool();
    hashpool(const hashpool&) = delete;
    hashpool& operator=(const hashpool&) = delete;

    // Submits a check. One that would take the run over its hash work is
    // answered overbudget at once and never computed.
    void submit(std::string stored, std::string cleartext);
    // The result of the oldest check not taken yet, waiting for it; what
    // the check threw is thrown here. Throws std::logic_error when nothing
    // is submitted.
    passwordcheck take();
    // Checks submitted and not taken yet.
    std::size_t pending() const;

    // Spends work from the budget for a check made elsewhere, in the same
    // order as the submissions around it; false when it does not fit.
    bool spend(std::uint64_t work);
    // Whether a check was ever refused for the run's work, and the work
    // spent.
    bool exhausted() const;
    std::uint64_t spent() const;
    // Checks computed so far, and the threads started.
    std::size_t computed() const;
    std::size_t threads() const;

private:
    enum class state : std::uint8_t { queued, running, done };
    struct slot {
        std::string stored;
        std::string cleartext;
        state now = state::queued;
        passwordcheck result = passwordcheck::unknown;
        std::exception_ptr error;
    };

    void work();
    void compute(slot& s);
    void startthreads();

    const unsigned maxthreads_;
    hashbudget budget_;
    checkfn check_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable finished_;
    // Oldest first; first_ is the number of the front slot, next_ that of
    // the first slot no thread has claimed. Slots are only popped from the
    // front once done, so a running slot stays where it is.
    std::deque<slot> slots_;
    std::size_t first_ = 0;
    std::size_t next_ = 0;
    std::size_t computed_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// The stored-hash checks of a run's comparisons. The slow checks that the
// comparison of an LDIF entry will ask for can be submitted ahead (plan),
// in LDIF order, so that threads compute them while the entries before it
// are compared; the comparison then asks for each check (check) and gets
// the planned result, or a check decided and computed on the spot when it
// was not planned. Either way the budget is spent in one deterministic
// order, whatever the number of threads.
class passwordchecks {
public:
    explicit passwordchecks(unsigned threads = 1, hashbudget budget = {},
                            hashpool::checkfn check = {})
        : pool_(threads, budget, std::move(check))
    {
    }

    // Submits a check that the comparison of LDIF entry number entry will
    // ask for. A check the budget leaves alone (a quick digest, a value
    // not checked at all) is not planned: it is made where it is asked.
    void plan(std::size_t entry, std::string_view stored, std::string_view cleartext);
    // The comparisons from here on are of LDIF entry number entry: the
    // checks planned for an earlier one are not asked for any more.
    void comparing(std::size_t entry) { current_ = entry; }
    // The check of cleartext against stored, as ldifpasswordcheck with the
    // run's budget would give it.
    passwordcheck check(std::string_view stored, std::string_view cleartext);
    // True for the first overbudget result handed out, false after.
    bool firstrefusal();
    // Checks planned and not asked for yet.
    std::size_t planned() const { return planned_.size(); }
    const hashpool& pool() const { return pool_; }

private:
    struct plannedcheck {
        std::size_t entry;
        std::string stored;
        std::string cleartext;
    };
    hashpool pool_;
    std::deque<plannedcheck> planned_;
    std::size_t current_ = 0;
    bool refused_ = false;
};
