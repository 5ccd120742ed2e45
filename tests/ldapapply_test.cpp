// The loop of the online run without a server: a scripted wire answers each
// request as the test says (a result code, no answer in time, the session
// lost), and the test checks the requests sent, the lines in change-list
// order, what the watcher heard and the counts.
#include "ldapapply.h"

#include <ldap.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ldapcmp.h"
#include "ldaplog.h"
#include "ldapplan.h"
#include "ldapschema.h"
#include "ldapstop.h"
#include "testutil.h"

namespace {

// What the wire does with one request.
struct verdict {
    // An answer carries a result code, and next() hands it over. A refusal fails in go() itself,
    // so the request never gets in flight. A timeout costs one request its answer, while a loss
    // takes down whatever is in flight with it.
    enum class kind { answer, refuse, timeout, lose };
    // The defaults spell a success, and go() relies on that for a request the script says nothing
    // about.
    kind what = kind::answer;
    int rc = LDAP_SUCCESS;
};

verdict answers(int rc)
{
    return {verdict::kind::answer, rc};
}
// For a refusal go() returns this rc to the sender. For the two below next() returns fixed codes
// of its own, so their rc only mirrors what the loop sees.
const verdict refused{verdict::kind::refuse, LDAP_SERVER_DOWN};
const verdict notintime{verdict::kind::timeout, LDAP_TIMEOUT};
const verdict sessionlost{verdict::kind::lose, LDAP_SERVER_DOWN};

// A wire whose answers are scripted by request: each request is a text
// ("add DN", "delete DN", "rename DN", "modify DN attr,attr"), and the
// verdicts given for a text are used one per request of that text, in
// order; a request without one succeeds. By default the oldest request in
// flight is answered first; lastfirst answers the newest first.
class scriptedwire final : public changewire {
public:
    // The key has no session number, unlike the texts in sent, so a verdict applies whichever
    // session the request goes on.
    std::map<std::string, std::deque<verdict>> script;
    bool lastfirst = false;
    std::deque<bool> reopens;  // what each reopen gives; true when none left
    bool reopenable = true;
    // Called before the verdict is looked up and before the request is in flight, so a test can
    // change the state of the run in the middle of a send.
    std::function<void(const std::string&)> onsend;  // told of each request as it goes

    // Every request sent, with the number of its session: "1 add DN".
    std::vector<std::string> sent;
    // The high-water mark of requests awaiting an answer. Refused ones do not count, as they never
    // get that far.
    std::size_t mostinflight = 0;
    unsigned sessions = 1;

    wiresent add(const deltaentry& e) override { return go("add " + e.dn); }
    wiresent remove(const std::string& dn) override { return go("delete " + dn); }
    wiresent rename(const deltaentry& e) override { return go("rename " + e.dn); }
    wiresent modify(const std::string& dn, std::span<const attrchange> mods) override
    {
        // The attribute names follow the order of the mods, joined by commas. Comparing addresses
        // with the last element keeps a comma from trailing, so three mods give "modify uid=a,dc=x
        // mail,sn,description" and a single one gives "modify uid=a,dc=x mail".
        std::string text = "modify " + dn + " ";
        for (const attrchange& m : mods) text += *m.attr + (&m == &mods.back() ? "" : ",");
        return go(text);
    }

    wireanswer next() override
    {
        // This check must stay first: std::prev(end()) and begin() below give no element to read
        // when nothing is in flight.
        if (inflight_.empty()) return {};
        auto it = lastfirst ? std::prev(inflight_.end()) : inflight_.begin();
        // A copy, because the erase on the next line ends the life of the element the iterator
        // points to.
        const request r = *it;
        inflight_.erase(it);
        switch (r.v.what) {
            case verdict::kind::timeout:
                return {wireanswer::kind::timeout, r.msgid, LDAP_TIMEOUT, {}};
            case verdict::kind::lose:
                // The loss is reported once for the whole session, with -1 in place of a message
                // id. No later call names the other requests, so the loop has to settle them from
                // its own records.
                inflight_.clear();
                return {wireanswer::kind::lost, -1, LDAP_SERVER_DOWN, {}};
            // The extra text turns up in parentheses after the result in the expected reasons, as
            // in "Constraint violation (scripted)". This tells an answer from the wire apart from
            // a failure without server text.
            default:
                return {wireanswer::kind::answer, r.msgid, r.v.rc,
                        r.v.rc == LDAP_SUCCESS ? "" : "scripted"};
        }
    }
    bool canreopen() const override { return reopenable; }
    bool reopen() override
    {
        bool ok = true;
        if (!reopens.empty()) {
            ok = reopens.front();
            reopens.pop_front();
        }
        // A failed reopen leaves the session number alone, so requests sent afterwards are still
        // recorded under the old one.
        if (!ok) return false;
        ++sessions;
        inflight_.clear();
        return true;
    }
    void logtimeout(const char* awaited) override
    {
        // Logged at level 0 with the "timeout:" prefix that outcomes() looks for, so the tests see
        // it among the other lines.
        ldiflog(0, "timeout: no answer to the %s", awaited);
    }
    LDAP* session() override { return nullptr; }

private:
    struct request {
        int msgid;
        verdict v;
    };
    // The common path of the four kinds of request: record it, tell the hook, take the next
    // verdict for its text, then refuse it or put it in flight.
    wiresent go(const std::string& text)
    {
        // Recorded before the verdict is known, so sent also holds the requests that are refused.
        sent.push_back(std::to_string(sessions) + " " + text);
        if (onsend) onsend(text);
        verdict v;
        auto it = script.find(text);
        if (it != script.end() && !it->second.empty()) {
            v = it->second.front();
            it->second.pop_front();
        }
        if (v.what == verdict::kind::refuse) return {-1, v.rc, "refused"};
        // Message ids start at 1 and run on across sessions, since reopen() does not reset the
        // counter. An id from an old session is therefore not given out again.
        inflight_.push_back({++msgid_, v});
        mostinflight = std::max(mostinflight, inflight_.size());
        return {msgid_, LDAP_SUCCESS, {}};
    }
    // Kept in the order of sending, which is what lets next() pick the oldest or the newest by
    // position.
    std::deque<request> inflight_;
    int msgid_ = 0;
};

// Holds the change list and what the watcher reported. A test fills changes, scripts a wire, calls
// run() and compares the wire's requests, heard, told and outcomes() with what it expects.
class ApplyLoop : public testutil::profiletest {
protected:
    schemalist noschema;
    // run() leaves the list as it is, so one list can be applied several times, each time with a
    // fresh wire.
    changelist changes;
    std::vector<std::string> heard;   // what the watcher heard, in order
    std::vector<changeoutcome> told;  // the outcomes it was given, in order

    void SetUp() override
    {
        noschema.enabled = false;
        load({});
    }

    // Adds one attribute change. Calls in a row with the same DN are expected to end up in one
    // modification: mail, sn and description of uid=a go out as a single request.
    void modify(const std::string& dn, const std::string& attr, const std::string& value,
                std::uint32_t op = MOD_REPLACE)
    {
        ldifdeltaadd(changes, {"dn", dn, CHANGE_MODIFY}, {attr, value, VAL_TEXT, op});
    }

    // Plans the list anew and applies it through the wire. The log is cleared here, but heard and
    // told keep growing, so a test that runs twice has to clear the one it checks.
    applycounts run(scriptedwire& wire, std::size_t window)
    {
        const std::vector<preparedchange> plan = ldifplanchanges(changes, noschema, rules());
        clearlog();
        changewatcher watcher;
        // A change that failed only in part is not "applied" here either: its reason is what gets
        // recorded.
        watcher.after = [this](const deltaentry& e, const changeoutcome& o, const std::string&) {
            heard.push_back("after " + e.dn + ": " + (o.applied ? "applied" : o.reason));
            told.push_back(o);
        };
        // Changes that were not sent go into heard only. An index into told therefore counts just
        // the outcomes reported through after.
        watcher.notsent = [this](const deltaentry& e, const std::string& why) {
            heard.push_back("not sent " + e.dn + ": " + why);
        };
        return ldifapplyloop(wire, changes, plan, window, watcher);
    }

    // The log lines that say what became of a request, in order.
    std::vector<std::string> outcomes() const
    {
        std::vector<std::string> lines;
        // The match is on the start of the line, and lines with other prefixes are dropped.
        // "error" is matched without its colon.
        for (const std::string& l : log())
            if (l.rfind("success:", 0) == 0 || l.rfind("error", 0) == 0 ||
                l.rfind("warning:", 0) == 0 || l.rfind("timeout:", 0) == 0)
                lines.push_back(l);
        return lines;
    }
};

TEST_F(ApplyLoop, RefusedCombinedModifyGoesOneAttributeAtATime)
{
    modify("uid=a,dc=x", "mail", "a@x");
    modify("uid=a,dc=x", "sn", "a", MOD_ADD);
    modify("uid=a,dc=x", "description", "old", MOD_DELETE);
    scriptedwire wire;
    // Only the combined request and the one for sn are scripted to fail. Sent alone, mail and
    // description have no verdict and so succeed.
    wire.script["modify uid=a,dc=x mail,sn,description"] = {answers(LDAP_OBJECT_CLASS_VIOLATION)};
    wire.script["modify uid=a,dc=x sn"] = {answers(LDAP_CONSTRAINT_VIOLATION)};
    const applycounts n = run(wire, 1);
    EXPECT_EQ(wire.sent, (std::vector<std::string>{
                             "1 modify uid=a,dc=x mail,sn,description", "1 modify uid=a,dc=x mail",
                             "1 modify uid=a,dc=x sn", "1 modify uid=a,dc=x description"}));
    // Four requests went out and two were refused, yet they belong to one change: it counts once
    // as failed and once as partial.
    EXPECT_EQ(n.failed, 1);
    EXPECT_EQ(n.partial, 1);
    EXPECT_EQ(n.timeouts, 0);
    EXPECT_EQ(n.unsent, 0);
    EXPECT_EQ(outcomes(), (std::vector<std::string>{
                              "success: replace uid=a,dc=x",
                              "error: onlinemodify of uid=a,dc=x",
                              "error: modify of uid=a,dc=x failed: Constraint violation (scripted)",
                              "success: delete  uid=a,dc=x",
                          }));
    // The watcher is told once for the change, not once per part, and the reason names the
    // operation and attribute that failed on its own.
    EXPECT_EQ(
        heard,
        (std::vector<std::string>{"after uid=a,dc=x: add sn: Constraint violation (scripted)"}));
}

// What each attribute change of a modification sent one at a time became:
// the change counts once among the failed, and as partly applied when any
// part went through.
TEST_F(ApplyLoop, PartsOfAModificationSentOneAtATime)
{
    const struct {
        const char* name;
        std::vector<int> rcs;  // the answers to mail, sn and description
        std::vector<bool> applied;
        int partial;
    } cases[] = {
        {"the middle one refused",
         {LDAP_SUCCESS, LDAP_INVALID_SYNTAX, LDAP_SUCCESS},
         {true, false, true},
         1},
        {"the first and last refused",
         {LDAP_INVALID_SYNTAX, LDAP_SUCCESS, LDAP_NO_SUCH_ATTRIBUTE},
         {false, true, false},
         1},
        {"all refused",
         {LDAP_INVALID_SYNTAX, LDAP_CONSTRAINT_VIOLATION, LDAP_NO_SUCH_ATTRIBUTE},
         {false, false, false},
         0},
    };
    modify("uid=a,dc=x", "mail", "a@x");
    modify("uid=a,dc=x", "sn", "a", MOD_ADD);
    modify("uid=a,dc=x", "description", "old", MOD_DELETE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // run() appends to told, so without this the size check below would fail from the second
        // case on.
        told.clear();
        scriptedwire wire;
        wire.script["modify uid=a,dc=x mail,sn,description"] = {answers(LDAP_INVALID_SYNTAX)};
        // The combined request is refused in each case, which forces the split. These three
        // verdicts then decide the parts, in the order mail, sn, description.
        wire.script["modify uid=a,dc=x mail"] = {answers(c.rcs[0])};
        wire.script["modify uid=a,dc=x sn"] = {answers(c.rcs[1])};
        wire.script["modify uid=a,dc=x description"] = {answers(c.rcs[2])};
        const applycounts n = run(wire, 2);
        EXPECT_EQ(n.failed, 1);
        EXPECT_EQ(n.partial, c.partial);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_FALSE(told[0].applied);
        EXPECT_EQ(told[0].partial(), c.partial == 1);
        ASSERT_EQ(told[0].parts.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(told[0].parts[i].applied, c.applied[i]) << i;
            // A part has a reason exactly when it was not applied.
            EXPECT_EQ(told[0].parts[i].reason.empty(), c.applied[i]) << i;
        }
    }
}

// A stop asked for by a signal as a request goes: its answer and those of
// the others in flight are taken, nothing more is sent, and the changes
// not sent are told as such and counted apart.
TEST_F(ApplyLoop, AStopSendsNothingMoreAndTakesTheAnswersInFlight)
{
    for (const char* uid : {"a", "b", "c", "d", "e"})
        modify(std::string("uid=") + uid + ",dc=x", "mail", uid);
    scriptedwire wire;
    // The signal is noted while the second request is going out. With a window of 2, uid=a and
    // uid=b are then both in flight and c, d and e are still waiting.
    wire.onsend = [](const std::string& text) {
        if (text == "modify uid=b,dc=x mail") ldifstopnote(SIGTERM);
    };
    const applycounts n = run(wire, 2);
    // The note is not tied to this wire or run, so it is set back to 0 to keep the stop from
    // reaching later tests.
    ldifstopnote(0);
    EXPECT_EQ(wire.sent,
              (std::vector<std::string>{"1 modify uid=a,dc=x mail", "1 modify uid=b,dc=x mail"}));
    // Changes held back by the stop count as failed too: c, d and e make 3 in both counts. They
    // stay out of unsent, which counts the changes given up because the directory does not answer.
    EXPECT_EQ(n.failed, 3);
    EXPECT_EQ(n.stopped, 3);
    EXPECT_EQ(n.unsent, 0);
    const std::string why = "the run was stopped by SIGTERM";
    EXPECT_EQ(heard, (std::vector<std::string>{
                         "after uid=a,dc=x: applied", "after uid=b,dc=x: applied",
                         "not sent uid=c,dc=x: " + why, "not sent uid=d,dc=x: " + why,
                         "not sent uid=e,dc=x: " + why}));
}

TEST_F(ApplyLoop, WindowHoldsThatManyInFlightAndLinesStayInListOrder)
{
    for (const char* uid : {"a", "b", "c", "d", "e", "f", "g"})
        modify(std::string("uid=") + uid + ",dc=x", "mail", uid);
    for (const std::size_t window : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(window);
        heard.clear();
        scriptedwire wire;
        // With a window of 3 the answer to uid=c comes before those to a and b, so the lines are
        // in list order only if the loop holds results back until their turn.
        wire.lastfirst = true;
        wire.script["modify uid=c,dc=x mail"] = {answers(LDAP_INSUFFICIENT_ACCESS)};
        const applycounts n = run(wire, window);
        // Seven changes are enough to fill either window, so the mark must reach the window and
        // not pass it.
        EXPECT_EQ(wire.mostinflight, window);
        EXPECT_EQ(wire.sent.size(), 7u);
        EXPECT_EQ(n.failed, 1);
        std::vector<std::string> expected;
        for (const char* uid : {"a", "b", "c", "d", "e", "f", "g"}) {
            const std::string dn = std::string("uid=") + uid + ",dc=x";
            expected.push_back(
                "after " + dn + ": " +
                (*uid == 'c' ? "replace mail: Insufficient access (scripted)" : "applied"));
        }
        EXPECT_EQ(heard, expected);
        const std::vector<std::string> lines = outcomes();
        ASSERT_EQ(lines.size(), 8u);
        EXPECT_EQ(lines[1], "success: replace uid=b,dc=x");
        EXPECT_EQ(lines[2], "error: onlinemodify of uid=c,dc=x");
        EXPECT_EQ(lines[4], "success: replace uid=d,dc=x");
        EXPECT_EQ(lines[7], "success: replace uid=g,dc=x");
    }
}

TEST_F(ApplyLoop, ThreeInFlightLostTogetherThenANewSession)
{
    for (const char* uid : {"a", "b", "c", "d"})
        modify(std::string("uid=") + uid + ",dc=x", "mail", uid);
    scriptedwire wire;
    // The window of 3 has a, b and c in flight when the first answer is due. The loss drops b and
    // c with it, though neither has a verdict of its own.
    wire.script["modify uid=a,dc=x mail"] = {sessionlost};
    const applycounts n = run(wire, 3);
    EXPECT_EQ(wire.sent,
              (std::vector<std::string>{"1 modify uid=a,dc=x mail", "1 modify uid=b,dc=x mail",
                                        "1 modify uid=c,dc=x mail", "2 modify uid=d,dc=x mail"}));
    // The lost requests are not sent again on the new session, since nobody knows whether the
    // server carried them out. Only uid=d, not yet sent, goes on session 2.
    EXPECT_EQ(n.failed, 3);
    EXPECT_EQ(n.timeouts, 0);
    const std::string down = "replace mail: Can't contact LDAP server";
    EXPECT_EQ(heard,
              (std::vector<std::string>{"after uid=a,dc=x: " + down, "after uid=b,dc=x: " + down,
                                        "after uid=c,dc=x: " + down, "after uid=d,dc=x: applied"}));
    const std::vector<std::string> lines = outcomes();
    // The new session is opened once, after the lines of the change that met the loss and before
    // those of the other two.
    const std::vector<std::string> expected = {
        "error: onlinemodify of uid=a,dc=x",
        "error: modify of uid=a,dc=x failed: Can't contact LDAP server",
        "warning: connection to the directory lost, opening a new session",
        "error: onlinemodify of uid=b,dc=x",
        "error: modify of uid=b,dc=x failed: Can't contact LDAP server",
        "error: onlinemodify of uid=c,dc=x",
        "error: modify of uid=c,dc=x failed: Can't contact LDAP server",
        "success: replace uid=d,dc=x",
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(ApplyLoop, NoNewSessionAndTheRestFailOnTheLostOne)
{
    for (const char* uid : {"a", "b"}) modify(std::string("uid=") + uid + ",dc=x", "mail", uid);
    scriptedwire wire;
    // The one reopen fails, so the session number stays 1 and uid=b is sent on the lost session,
    // where the wire refuses it at once.
    wire.reopens = {false};
    wire.script["modify uid=a,dc=x mail"] = {sessionlost};
    wire.script["modify uid=b,dc=x mail"] = {refused};
    const applycounts n = run(wire, 1);
    EXPECT_EQ(wire.sent,
              (std::vector<std::string>{"1 modify uid=a,dc=x mail", "1 modify uid=b,dc=x mail"}));
    EXPECT_EQ(n.failed, 2);
    EXPECT_EQ(
        testutil::countmessages(testutil::readfile(dir.file("log")),
                                "error: no new session, the remaining changes go to the lost one"),
        1);
}

TEST_F(ApplyLoop, TwoTimeoutsThenTheRestNotSent)
{
    for (const char* uid : {"a", "b", "c", "d"})
        modify(std::string("uid=") + uid + ",dc=x", "mail", uid);
    scriptedwire wire;
    wire.script["modify uid=a,dc=x mail"] = {notintime};
    wire.script["modify uid=b,dc=x mail"] = {notintime};
    const applycounts n = run(wire, 2);
    // The second change went with the first, so it waited on the first
    // session too: both timed out there, and a new session times out only
    // when a request sent on it does. Here none is: the third change goes
    // on the second session and succeeds.
    EXPECT_EQ(n.timeouts, 2);
    EXPECT_EQ(wire.sent.front(), "1 modify uid=a,dc=x mail");
    EXPECT_EQ(wire.sent[1], "1 modify uid=b,dc=x mail");
    EXPECT_EQ(wire.sent[2], "2 modify uid=c,dc=x mail");

    // One at a time, the second timeout is on the new session: nothing
    // more is sent.
    heard.clear();
    // A fresh wire, so that its session numbers start at 1 again and the first run's requests do
    // not mix in.
    scriptedwire slow;
    slow.script["modify uid=a,dc=x mail"] = {notintime};
    slow.script["modify uid=b,dc=x mail"] = {notintime};
    const applycounts m = run(slow, 1);
    EXPECT_EQ(slow.sent,
              (std::vector<std::string>{"1 modify uid=a,dc=x mail", "2 modify uid=b,dc=x mail"}));
    // a times out on session 1 and b on session 2, after which c and d are given up. The 2
    // timeouts and 2 unsent changes add up to the 4 failed.
    EXPECT_EQ(m.timeouts, 2);
    EXPECT_EQ(m.unsent, 2);
    EXPECT_EQ(m.failed, 4);
    const std::string late = "replace mail: Timed out";
    EXPECT_EQ(heard,
              (std::vector<std::string>{"after uid=a,dc=x: " + late, "after uid=b,dc=x: " + late,
                                        "not sent uid=c,dc=x: the directory is not answering",
                                        "not sent uid=d,dc=x: the directory is not answering"}));
    const std::vector<std::string> lines = outcomes();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "timeout: no answer to the modification");
}

TEST_F(ApplyLoop, FailedRenameHoldsBackItsDependents)
{
    deltaentry& r = ldifdeltaadd(changes, {"dn", "uid=a,dc=x", CHANGE_RENAME});
    // The reference is used up before the next change is added, as a growing list may move its
    // entries.
    r.newrdn = "uid=c";
    r.newdn = "uid=c,dc=x";
    modify("uid=c,dc=x", "mail", "c");
    // The index of the entry this one depends on, here the rename at 0: uid=c exists only once
    // that rename has gone through.
    changes.entries.back().after = 0;
    modify("uid=b,dc=x", "mail", "b");
    scriptedwire wire;
    wire.script["rename uid=a,dc=x"] = {answers(LDAP_ALREADY_EXISTS)};
    const applycounts n = run(wire, 3);
    // The window of 3 had room for all the changes, but the dependent one is missing from the
    // requests, while the unrelated uid=b goes out as usual.
    EXPECT_EQ(wire.sent,
              (std::vector<std::string>{"1 rename uid=a,dc=x", "1 modify uid=b,dc=x mail"}));
    EXPECT_EQ(n.failed, 2);
    EXPECT_EQ(heard, (std::vector<std::string>{"after uid=a,dc=x: Already exists (scripted)",
                                               "not sent uid=c,dc=x: its rename failed",
                                               "after uid=b,dc=x: applied"}));
    EXPECT_EQ(outcomes(), (std::vector<std::string>{
                              "error: onlinerename of uid=a,dc=x",
                              "error: rename of uid=a,dc=x failed: Already exists (scripted)",
                              "error: change of uid=c,dc=x not sent: its rename failed",
                              "success: replace uid=b,dc=x"}));
}

TEST_F(ApplyLoop, FailedReplacementAddsTheOldEntryBack)
{
    ldifdeltaadd(changes, {"dn", "uid=a,dc=x", CHANGE_DELETE});
    ldifdeltaadd(changes, {"dn", "uid=a,dc=x", CHANGE_ADD}, {"cn", "new", VAL_TEXT, MOD_ADD});
    // The add at index 1 stands in for the entry that the delete at index 0 removes.
    changes.entries[1].replaces = 0;
    // The old entry is kept in a list apart from the changes, so it is not sent as a matter of
    // course. The restore index set below ties it to the add that may need it.
    deltaentry& old = changes.restores.emplace_back();
    old.dn = "uid=a,dc=x";
    old.changetype = CHANGE_ADD;
    old.mods.add("cn", "old", VAL_TEXT, MOD_ADD);
    changes.entries[1].restore = 0;
    scriptedwire wire;
    // The wire's text for an add holds only the DN, so the new entry and the old one share a key.
    // The first verdict refuses the replacement and the second lets the old entry back in.
    wire.script["add uid=a,dc=x"] = {answers(LDAP_OBJECT_CLASS_VIOLATION), answers(LDAP_SUCCESS)};
    const applycounts n = run(wire, 2);
    EXPECT_EQ(wire.sent, (std::vector<std::string>{"1 delete uid=a,dc=x", "1 add uid=a,dc=x",
                                                   "1 add uid=a,dc=x"}));
    // Only the replacement counts as failed. The delete went through, and adding the old entry
    // back is no change of its own.
    EXPECT_EQ(n.failed, 1);
    EXPECT_EQ(outcomes().back(),
              "warning: replacement failed, entry added back as it was read: uid=a,dc=x");
    // The journal hears of the entry added back.
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].restored, nullptr);
    // Compared by address: the outcome points into the change list and does not carry a copy, so
    // the list must outlive it.
    EXPECT_EQ(told[1].restored, &changes.restores[0]);
}

}  // namespace
