// How many connections a whole run opens, counted by a slapd of the test's
// own that logs every connection it accepts. A run first proves the server
// on a session of its own and then works on one session; a long run opens
// one more beside it where the server has to answer many searches: when it
// decides every match (the LDIF entries' searches go over both), and when
// the whole scope cannot be read at once (the deletion pass lists the scope
// on it meanwhile). Each way finds the same changes.
#include <string>
#include <vector>

#include "korvaneruns.h"
#include "ownslapd.h"
#include "testutil.h"

namespace {

using namespace korvaneruns;
using testutil::ownslapd;
using testutil::runresult;

const std::string peoplebase = "ou=people,dc=example,dc=com";

std::string member(int i, const std::string& extra = "")
{
    const std::string n = std::to_string(i);
    return person("uid=p" + n + "," + peoplebase, "p" + n,
                  "telephoneNumber: +1 555 " + n + "\ndescription: d" + n + "\n" + extra);
}

std::size_t accepted(const ownslapd& server)
{
    const std::string log = testutil::readfile(server.logfile());
    std::size_t n = 0;
    for (auto at = log.find(" ACCEPT from "); at != std::string::npos;
         at = log.find(" ACCEPT from ", at + 1))
        ++n;
    return n;
}

TEST(RunSessions, ALongRunOpensASecondSessionWhereTheServerAnswersMany)
{
    KORVANE_REQUIRE_LDAP();
    constexpr int entries = 1000;
    testutil::tempdir data;
    std::string load = testutil::loadbase("people");
    std::string input;
    for (int i = 0; i < entries; ++i) {
        load += member(i);
        input += member(i, i == 5 ? "title: new\n" : "");
    }
    // Gone from the LDIF; its value outside printable ASCII stops the read of
    // the whole scope when the profile matches by description.
    load += person("uid=accent," + peoplebase, "accent", "description: caf\xc3\xa9\n");
    ownslapd server({"SLAPD_LOAD=" + data.write("load.ldif", load), "SLAPD_DEBUG=stats"});

    struct road {
        const char* filter;
        std::size_t sessions;  // connections a run opens
    };
    std::vector<std::string> first;
    for (const road& r : {road{"uid", 2}, road{"telephoneNumber", 3}, road{"description", 3}}) {
        SCOPED_TRACE(r.filter);
        auto global = server.korvaneglobal();
        global.insert(offline.begin(), offline.end());
        korvanerun run;
        const std::size_t before = accepted(server);
        const runresult res = run(input, global, {{"basedn", peoplebase}, {"filter", r.filter}});
        EXPECT_EQ(res.status, 0) << res.out << res.err;
        EXPECT_EQ(accepted(server) - before, r.sessions);

        const std::vector<std::string> delta = deltalines(res.out);
        EXPECT_EQ(testutil::countmessages(res.out, "delta:           1 modify    entries"), 1)
            << res.out;
        EXPECT_EQ(testutil::countmessages(res.out, "delta:           1 delete    entries"), 1)
            << res.out;
        if (first.empty())
            first = delta;
        else
            EXPECT_EQ(delta, first);
    }
}

}  // namespace
