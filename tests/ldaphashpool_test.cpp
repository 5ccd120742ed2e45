// The pool of stored-hash checks: results in submission order whatever
// order the threads finish in, the budget decided at submission so that a
// check over it is never computed, a check's exception at the taker, no
// thread while nothing is to compute; and the checks of the comparisons,
// planned ahead or not, give what one check after another gives.
#include "ldaphashpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char* clear = "s3cret pw";

// Stored values whose cost the pool reads from their parameters; the checks
// below never compute them, so the rounds are what the cost says.
std::string pbkdf2(int rounds, char salt)
{
    return "{PBKDF2-SHA512}" + std::to_string(rounds) + "$" + std::string(8, salt) + "$" +
           std::string(86, 'A');
}

// A check that finishes the submitted values in the reverse of their order:
// each waits until every later one is done. Records the order of finishing.
struct reverseorder {
    std::vector<std::string> values;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> done;
    std::vector<std::string> finished;

    explicit reverseorder(std::vector<std::string> v) : values(std::move(v)), done(values.size()) {}

    passwordcheck operator()(std::string_view stored)
    {
        std::size_t k = 0;
        while (values[k] != stored) ++k;
        std::unique_lock lock(mutex);
        // A generous bound only against a hang: the test fails instead.
        const bool later = changed.wait_for(lock, std::chrono::seconds(60), [&] {
            for (std::size_t j = k + 1; j < done.size(); ++j)
                if (!done[j]) return false;
            return true;
        });
        if (!later) throw std::runtime_error("later checks never finished");
        done[k] = true;
        finished.push_back(values[k]);
        changed.notify_all();
        return k % 2 == 0 ? passwordcheck::match : passwordcheck::differs;
    }
};

TEST(HashPool, ResultsComeInSubmissionOrderWhateverOrderTheyFinishIn)
{
    const std::vector<std::string> values = {pbkdf2(10, 'a'), pbkdf2(10, 'b'), pbkdf2(10, 'c'),
                                             pbkdf2(10, 'd')};
    reverseorder check(values);
    {
        hashpool pool(4, {},
                      [&](std::string_view stored, std::string_view) { return check(stored); });
        for (const std::string& v : values) pool.submit(v, clear);
        EXPECT_EQ(pool.pending(), values.size());
        std::vector<passwordcheck> got;
        for (std::size_t k = 0; k < values.size(); ++k) got.push_back(pool.take());
        const std::vector<passwordcheck> want = {passwordcheck::match, passwordcheck::differs,
                                                 passwordcheck::match, passwordcheck::differs};
        EXPECT_EQ(got, want);
        EXPECT_EQ(pool.pending(), 0u);
        EXPECT_EQ(pool.computed(), values.size());
        EXPECT_GE(pool.threads(), 3u);
    }
    // The last submitted finished first: the order of the results is the
    // pool's doing.
    const std::vector<std::string> reversed(values.rbegin(), values.rend());
    EXPECT_EQ(check.finished, reversed);
}

TEST(HashPool, OverBudgetChecksAreDecidedInOrderAndNeverComputed)
{
    struct item {
        std::string stored;
        bool fits;
    };
    // 25,000 of work and nothing more per check: 10,000 and 10,000 fit, the
    // third 10,000 does not, 1,000 still does; values the budget leaves
    // alone (a quick digest, one over the cap of a check, no hash) are
    // always handed to the check.
    const std::vector<item> items = {
        {pbkdf2(10000, 'a'), true},  {pbkdf2(10000, 'b'), true},
        {pbkdf2(10000, 'c'), false}, {"{SSHA}+JB+Dh3Y51b69sqFvrFNr/i9SFEBAnNhbHRzYWx0", true},
        {pbkdf2(1000, 'd'), true},   {pbkdf2(200000, 'e'), true},
        {pbkdf2(5000, 'f'), false},  {"plain", true},
    };
    for (unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        std::mutex mutex;
        std::vector<std::string> computed;
        hashpool pool(threads, hashbudget(25'000, 0),
                      [&](std::string_view stored, std::string_view) {
                          const std::lock_guard lock(mutex);
                          computed.emplace_back(stored);
                          return passwordcheck::differs;
                      });
        for (const item& i : items) pool.submit(i.stored, clear);
        std::size_t fitting = 0;
        for (const item& i : items) {
            SCOPED_TRACE(i.stored);
            EXPECT_EQ(pool.take(), i.fits ? passwordcheck::differs : passwordcheck::overbudget);
            fitting += i.fits ? 1 : 0;
        }
        EXPECT_TRUE(pool.exhausted());
        EXPECT_EQ(pool.computed(), fitting);
        const std::lock_guard lock(mutex);
        EXPECT_EQ(computed.size(), fitting);
        for (const item& i : items)
            EXPECT_EQ(std::count(computed.begin(), computed.end(), i.stored), i.fits ? 1 : 0)
                << i.stored;
    }
}

TEST(HashPool, AThreadThatNeverComputesIsNeverStarted)
{
    hashpool idle(4);
    EXPECT_EQ(idle.threads(), 0u);
    // Every check over the budget: still nothing to compute.
    hashpool refused(4, hashbudget(0, 0));
    refused.submit(pbkdf2(1000, 'a'), clear);
    EXPECT_EQ(refused.take(), passwordcheck::overbudget);
    EXPECT_EQ(refused.threads(), 0u);
    EXPECT_EQ(refused.computed(), 0u);
    // One thread: the taker computes.
    hashpool one(1);
    one.submit("{SSHA}+JB+Dh3Y51b69sqFvrFNr/i9SFEBAnNhbHRzYWx0", clear);
    EXPECT_EQ(one.take(), passwordcheck::match);
    EXPECT_EQ(one.threads(), 0u);
    EXPECT_EQ(one.computed(), 1u);
    EXPECT_THROW(one.take(), std::logic_error);
}

TEST(HashPool, ACheckThatThrowsThrowsAtTheTakerAndTheOthersGoOn)
{
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        hashpool pool(threads, {}, [](std::string_view stored, std::string_view) {
            if (stored.find('b') != std::string_view::npos) throw std::runtime_error("broken");
            return passwordcheck::match;
        });
        for (char salt : {'a', 'b', 'c'}) pool.submit(pbkdf2(10, salt), clear);
        EXPECT_EQ(pool.take(), passwordcheck::match);
        EXPECT_THROW(pool.take(), std::runtime_error);
        EXPECT_EQ(pool.take(), passwordcheck::match);
    }
}

// Real stored values of several schemes and costs, the cleartexts checked
// against them, and a budget that runs out among them.
struct realcase {
    const char* stored;
    const char* cleartext;
};
const realcase realcases[] = {
    {"{PBKDF2-SHA512}1000$MDEyMzQ1Njc4OWFiY2RlZmdoaWorLz8.$xeCzoe3oR/ldhoOsg.zdlBfkUqMD8n2Q151qi1y4"
     "fcSI.eUuToxU7qbg1fg3i09IohmzFCAjiifFvl1azrnM/w",
     clear},
    {"{PBKDF2-SHA512}1000$MDEyMzQ1Njc4OWFiY2RlZmdoaWorLz8.$xeCzoe3oR/ldhoOsg.zdlBfkUqMD8n2Q151qi1y4"
     "fcSI.eUuToxU7qbg1fg3i09IohmzFCAjiifFvl1azrnM/w",
     "wrong"},
    {"{SSHA}+JB+Dh3Y51b69sqFvrFNr/i9SFEBAnNhbHRzYWx0", clear},
    {"{CRYPT}$5$abcdefgh$pp0lvXHqsIYpxnPbRMNj2PZM/.Dmn9EDXLaxA9Vv3z.", clear},
    {"{CRYPT}$1$abcdefgh$Ezy/7289va/MMoQrtJIRM1", "wrong"},
    {"{PBKDF2-SHA256}1000$MDEyMzQ1Njc4OWFiY2RlZmdoaWorLz8.$adPwpWGEhDY8Hob/n8pe924GYXw4lns11wwd4kl/"
     "5Hc",
     clear},
    {"{CRYPT}$2b$04$abcdefghijklmnopqrstuu2Agl2BQuIWENhEIeGrih3DGsyWydi/i", clear},
    {"{PBKDF2-SHA512}1000$MDEyMzQ1Njc4OWFiY2RlZmdoaWorLz8.$xeCzoe3oR/ldhoOsg.zdlBfkUqMD8n2Q151qi1y4"
     "fcSI.eUuToxU7qbg1fg3i09IohmzFCAjiifFvl1azrnM/w",
     clear},
    {"{NOSUCH}abc", clear},
    {"{CRYPT}$5$abcdefgh$pp0lvXHqsIYpxnPbRMNj2PZM/.Dmn9EDXLaxA9Vv3z.", clear},
};

TEST(HashPool, TheCostIsWhatACheckSpends)
{
    for (const realcase& c : realcases) {
        SCOPED_TRACE(c.stored);
        hashbudget budget;
        const passwordcheck check = ldifpasswordcheck(c.stored, c.cleartext, &budget);
        EXPECT_EQ(budget.spent(), ldifpasswordcost(c.stored, c.cleartext).value_or(0));
        EXPECT_NE(check, passwordcheck::overbudget);
    }
}

TEST(PasswordChecks, PlannedOrNotTheResultsAreThoseOfOneCheckAfterAnother)
{
    // The budget fits a few of the checks: the ones after it are refused.
    const hashbudget small(6'000, 0);
    std::vector<passwordcheck> want;
    {
        hashbudget budget = small;
        for (const realcase& c : realcases)
            want.push_back(ldifpasswordcheck(c.stored, c.cleartext, &budget));
    }
    ASSERT_NE(std::count(want.begin(), want.end(), passwordcheck::overbudget), 0);
    ASSERT_NE(std::count(want.begin(), want.end(), passwordcheck::match), 0);
    ASSERT_NE(std::count(want.begin(), want.end(), passwordcheck::differs), 0);
    const std::size_t n = std::size(realcases);
    // Which cases are planned ahead (every one, none, every other one), how
    // far ahead of their comparison, and whether every decision is then
    // made in the order of the cases.
    struct way {
        const char* name;
        bool (*planned)(std::size_t);
        std::size_t ahead;
        bool inorder;
    };
    const way ways[] = {
        {"none planned", [](std::size_t) { return false; }, 0, true},
        {"all planned, all ahead", [](std::size_t) { return true; }, 100, true},
        {"all planned, two ahead", [](std::size_t) { return true; }, 2, true},
        {"every other one, three ahead", [](std::size_t k) { return k % 2 == 0; }, 3, false},
    };
    // Entry k's check planned before entry k - ahead is compared, as pass 1
    // reads ahead.
    auto run = [&](const way& w, unsigned threads) {
        passwordchecks checks(threads, small);
        std::size_t next = 0;
        std::vector<passwordcheck> got;
        for (std::size_t k = 0; k < n; ++k) {
            for (; next < n && next <= k + w.ahead; ++next)
                if (w.planned(next))
                    checks.plan(next, realcases[next].stored, realcases[next].cleartext);
            checks.comparing(k);
            got.push_back(checks.check(realcases[k].stored, realcases[k].cleartext));
        }
        EXPECT_EQ(checks.planned(), 0u);
        return got;
    };
    for (const way& w : ways) {
        SCOPED_TRACE(w.name);
        const std::vector<passwordcheck> one = run(w, 1);
        if (w.inorder) {
            EXPECT_EQ(one, want);
        }
        for (unsigned threads : {2u, 4u}) EXPECT_EQ(run(w, threads), one) << threads;
    }
}

TEST(PasswordChecks, APlannedCheckNotAskedForIsDroppedAndTheRefusalIsToldOnce)
{
    passwordchecks checks(2, hashbudget(1'500, 0));
    checks.plan(0, realcases[0].stored, realcases[0].cleartext);  // 1,000: fits
    checks.plan(1, realcases[1].stored, realcases[1].cleartext);  // refused
    checks.plan(2, realcases[7].stored, realcases[7].cleartext);  // refused
    EXPECT_EQ(checks.planned(), 3u);
    // Entry 0 is compared without asking; entry 1 asks.
    checks.comparing(1);
    EXPECT_EQ(checks.check(realcases[1].stored, realcases[1].cleartext), passwordcheck::overbudget);
    EXPECT_EQ(checks.planned(), 1u);
    EXPECT_TRUE(checks.firstrefusal());
    EXPECT_FALSE(checks.firstrefusal());
    // Asked with another cleartext than planned: checked on the spot.
    checks.comparing(2);
    EXPECT_EQ(checks.check(realcases[7].stored, "wrong"), passwordcheck::overbudget);
    EXPECT_EQ(checks.check(realcases[7].stored, realcases[7].cleartext), passwordcheck::overbudget);
    EXPECT_EQ(checks.planned(), 0u);
    EXPECT_EQ(checks.pool().computed(), 1u);
}

}  // namespace
