// The two matching passes against the test server, as a table of scenarios.
// Each scenario loads its directory entries into a subtree of its own (the
// profile's basedn), runs korvane with offline output, and checks the log,
// the two output files exactly, and the directory after the real ldapmodify
// and ldapadd have applied those files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "ldapconnect.h"
#include "ldapiter.h"
#include "ldapread.h"
#include "ldapschema.h"
#include "testutil.h"

namespace {

using testutil::runresult;

// The messages of a log, lines shorter than a time stamp left out.
std::vector<std::string> messages(const std::string& out)
{
    return testutil::messages(out, testutil::shortline::drop);
}

std::string replaceall(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t p = 0; (p = text.find(from, p)) != std::string::npos; p += to.size())
        text.replace(p, from.size(), to);
    return text;
}

std::string regexescape(const std::string& text)
{
    static const std::regex metachars(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, metachars, R"(\$&)");
}

// A person entry under BASE with uid, cn and sn all equal to uid, plus extra
// attribute lines.
std::string person(const std::string& uid, const std::string& extra = "",
                   const std::string& rdn = "")
{
    return "dn: " + (rdn.empty() ? "uid=" + uid : rdn) + ",BASE\nobjectClass: inetOrgPerson\n" +
           "uid: " + uid + "\ncn: " + uid + "\nsn: " + uid + "\n" + extra + "\n";
}

const std::string containers =
    "dn: ou=old,BASE\nobjectClass: organizationalUnit\nou: old\n\n"
    "dn: ou=new,BASE\nobjectClass: organizationalUnit\nou: new\n\n";

struct scenario {
    const char* key;                             // names the subtree
    std::string before;                          // directory entries, BASE for the subtree
    std::string input;                           // the LDIF input
    std::map<std::string, std::string> profile;  // over the defaults, basedn is BASE
    int status;
    std::string modfile;  // expected files (with status 0)
    std::string addfile;
    std::vector<std::string> lines;   // patterns that must match log lines in this order
    std::vector<std::string> absent;  // patterns that must match no log line
    std::string after;  // inetOrgPerson entries after applying the files; "=" same as before
};

std::vector<scenario> scenarios()
{
    const std::string stats0 = "delta:  +0 (modify|add|delete) +entries";
    const std::string found1 =
        R"(search: 1 object\(s\) found with filter \[objectClass=inetOrgPerson\])";
    // An entry stands at the DN whose filter value differs.
    const std::string clashold =
        "dn: cn=a,BASE\nobjectClass: inetOrgPerson\ncn: a\nsn: a\nuid: old\n\n";
    const std::string clashnew =
        "dn: cn=a,BASE\nobjectClass: inetOrgPerson\ncn: a\nsn: b\nuid: new\n\n";
    const std::string warned = "warning: (deletion|ignoring).*";
    const std::vector<std::string> nochange{"replace attr.*", "add +(entry|attr).*", "del +entry.*",
                                            "delete +attr.*", "deletion disabled.*", warned};
    return {
        {"unchanged",
         person("a", "mail: a@x\ntelephoneNumber: 1\ntelephoneNumber: 2\n"),
         person("a", "telephoneNumber: 2\nmail: a@x\ntelephoneNumber: 1\n"),
         {},
         0,
         "",
         "",
         {found1, stats0, stats0, stats0},
         nochange,
         "="},
        {"replace",
         person("a", "description: old\n"),
         person("a", "description: new\n"),
         {},
         0,
         "dn: uid=a,BASE\nchangetype: modify\nreplace: description\ndescription: new\n-\n\n",
         "",
         {"replace attr: uid=a,BASE", "              description: old ->",
          "              description: new"},
         {},
         person("a", "description: new\n")},
        {"add",
         person("a"),
         person("a", "mail: a@x\nmail: b@x\n"),
         {},
         0,
         "dn: uid=a,BASE\nchangetype: modify\nadd: mail\nmail: a@x\nmail: b@x\n-\n\n",
         "",
         {"add     attr: uid=a,BASE", "              mail: a@x", "add     attr: uid=a,BASE",
          "              mail: b@x"},
         {},
         person("a", "mail: a@x\nmail: b@x\n")},
        {"delete",
         person("a", "description: gone\n"),
         person("a"),
         {},
         0,
         "dn: uid=a,BASE\nchangetype: modify\ndelete: description\ndescription: gone\n-\n\n",
         "",
         {"delete  attr: uid=a,BASE", "              description: gone"},
         {},
         person("a")},
        {"dn-case",
         person("a", "description: old\nmail: a@x\n"),
         person("a", "description: new\n", "UID=A"),
         {},
         0,
         "dn: UID=A,BASE\nchangetype: modify\nreplace: description\ndescription: new\n-\n\n"
         "dn: uid=a,BASE\nchangetype: modify\ndelete: mail\nmail: a@x\n-\n\n",
         "",
         {"replace attr: UID=A,BASE", "delete  attr: uid=a,BASE", found1},
         {warned, "del    entry.*"},
         person("a", "description: new\n")},
        {"moved",
         containers + person("a", "", "uid=a,ou=old"),
         person("a", "", "uid=a,ou=new"),
         {},
         0,
         "dn: uid=a,ou=old,BASE\nchangetype: delete\n\n",
         person("a", "", "uid=a,ou=new"),
         {"add    entry: uid=a,ou=new,BASE", "del    entry: uid=a,ou=old,BASE", found1},
         {warned},
         person("a", "", "uid=a,ou=new")},
        {"moved-nodel",
         containers + person("a", "", "uid=a,ou=old"),
         person("a", "", "uid=a,ou=new"),
         {{"deleteentry", "no"}},
         0,
         "",
         "",
         {"warning: deletion disabled, ignoring moved dn", "deletion disabled: uid=a,ou=old,BASE"},
         {"add    entry.*", "del    entry.*"},
         "="},
        {"clash",
         clashold,
         clashnew,
         {},
         0,
         "dn: cn=a,BASE\nchangetype: delete\n\n",
         clashnew,
         {"del    entry: removing dn, that already exist", "del    entry: cn=a,BASE",
          "add    entry: cn=a,BASE", R"(search: 1 object\(s\) found.*)"},
         {},
         clashnew},
        {"pass2-delete",
         person("a") + person("gone"),
         person("a"),
         {},
         0,
         "dn: uid=gone,BASE\nchangetype: delete\n\n",
         "",
         {"del    entry: uid=gone,BASE", R"(search: 2 object\(s\) found.*)"},
         {warned},
         person("a")},
        {"pass2-nodel",
         person("a") + person("gone"),
         person("a") + person("new"),
         {{"deleteentry", "no"}},
         0,
         "",
         person("new"),
         {"warning: deletion disabled, ignoring existing dn \\(subsequent error may follow "
          "shortly\\)",
          "add    entry: uid=new,BASE", "deletion disabled: uid=gone,BASE"},
         {"del    entry.*"},
         person("a") + person("gone") + person("new")},
        {"not-unique",
         person("a") + person("a", "", "cn=twin"),
         person("a"),
         {},
         1,
         "",
         "",
         {R"(error: filter \[\(&\(objectClass=inetOrgPerson\)\(uid=a\)\)\] with 2 matches not )"
          R"(unique: file: ldapiter, line: \d+)"},
         {},
         "="},
        // A password as the filter attribute is never shown in the log.
        {"not-unique-secret",
         person("a", "userPassword: s3cret\n") + person("b", "userPassword: s3cret\n"),
         person("a", "userPassword: s3cret\n"),
         {{"filter", "userPassword"}},
         1,
         "",
         "",
         {R"(error: filter \[\(&\(objectClass=inetOrgPerson\)\(userPassword=\*{8}\)\)\] with 2 )"
          R"(matches not unique: file: ldapiter, line: \d+)"},
         {".*s3cret.*"},
         "="},
        {"escaped",
         person("a*(x)") + person("abc(x)"),
         person("abc(x)") + person("a*(x)"),
         {},
         0,
         "",
         "",
         {R"(hossa \[abc\\28x\\29\])", R"(hossa \[a\\2A\\28x\\29\])", stats0},
         nochange,
         "="},
        {"accented",
         person("jos\xc3\xa9", "cn: Jos\xc3\xa9 G\xc3\xb3mez\n"),
         person("jos\xc3\xa9", "cn: Jos\xc3\xa9 G\xc3\xb3mez\n"),
         {},
         0,
         "",
         "",
         {R"(hossa \[jos\\C3\\A9\])", found1, stats0, stats0, stats0},
         nochange,
         "="},
        {"no-filter-attr",
         "dn: cn=n,BASE\nobjectClass: inetOrgPerson\ncn: n\nsn: n\n\n",
         "dn: cn=n,BASE\nobjectClass: inetOrgPerson\ncn: n\nsn: changed\n\n",
         {},
         0,
         "",
         "",
         {R"(warning: ignoring entry \[cn=n,BASE\])",
          R"(         filter attribute \[uid\] doesn't exist)", found1},
         {"del +entry.*", "replace.*"},
         "="},
        {"no-basedn",
         person("a"),
         person("a", "", "uid=a,ou=missing"),
         {{"basedn", "ou=missing,BASE"}},
         1,
         "",
         "",
         {R"(ldap_search_ext_s\(\) failed: file: ldapiter, line: \d+)",
          R"(ldap_err2string\(\): No such object)"},
         {},
         "="},
    };
}

void PrintTo(const scenario& s, std::ostream* os)
{
    *os << s.key;
}

class LdapIter : public ::testing::TestWithParam<scenario> {};

TEST_P(LdapIter, Scenario)
{
    KORVANE_REQUIRE_LDAP();
    const scenario& s = GetParam();
    testutil::ldapsubtree tree;
    const std::string& base = tree.dn;
    auto fill = [&](const std::string& text) { return replaceall(text, "BASE", base); };
    if (!s.before.empty()) {
        const runresult add = testutil::ldapadd(fill(s.before));
        ASSERT_EQ(add.status, 0) << add.err;
    }
    const std::string persons = "(objectClass=inetOrgPerson)";
    const std::string before = testutil::ldapdump(base, "sub", persons);

    std::map<std::string, std::string> profile = s.profile;
    profile["basedn"] = fill(profile.count("basedn") ? profile["basedn"] : "BASE");
    auto run = [&](const testutil::tempdir& dir, const char* level) {
        const std::string conf = testutil::config({{"offlineupdate", "yes"},
                                                   {"modfile", dir.file("mod.ldif")},
                                                   {"addfile", dir.file("add.ldif")}},
                                                  profile);
        return testutil::korvane({"-c", dir.write("korvane.conf", conf), "-p", "test", "-d", level,
                                  "-f", dir.write("in.ldif", fill(s.input))});
    };
    // Without the detail lines, the run keeps less of what it read; it finds
    // the same all the same.
    testutil::tempdir quiet;
    const runresult q = run(quiet, "1");
    EXPECT_EQ(q.status, s.status) << q.out;

    testutil::tempdir dir;
    const runresult r = run(dir, "2");
    ASSERT_EQ(r.status, s.status) << r.out;
    for (const char* file : {"mod.ldif", "add.ldif"}) {
        EXPECT_EQ(std::filesystem::exists(quiet.file(file)),
                  std::filesystem::exists(dir.file(file)));
        if (std::filesystem::exists(dir.file(file))) {
            EXPECT_EQ(testutil::readfile(quiet.file(file)), testutil::readfile(dir.file(file)))
                << file;
        }
    }

    const auto lines = messages(r.out);
    std::size_t at = 0;
    for (const auto& p : s.lines) {
        const std::regex re(replaceall(p, "BASE", regexescape(base)));
        while (at < lines.size() && !std::regex_match(lines[at], re)) ++at;
        EXPECT_LT(at, lines.size()) << "no line (in order) matching " << p << "\n" << r.out;
        if (at < lines.size()) ++at;
    }
    for (const auto& p : s.absent) {
        const std::regex re(replaceall(p, "BASE", regexescape(base)));
        for (const auto& l : lines) EXPECT_FALSE(std::regex_match(l, re)) << l;
    }

    if (s.status != 0) {
        // The run ended before any output was written.
        EXPECT_FALSE(std::filesystem::exists(dir.file("mod.ldif")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("add.ldif")));
    } else {
        const std::string mod = testutil::readfile(dir.file("mod.ldif"));
        const std::string add = testutil::readfile(dir.file("add.ldif"));
        EXPECT_EQ(mod, fill(s.modfile));
        EXPECT_EQ(add, fill(s.addfile));
        // The real clients accept the files, and they bring the directory
        // where the scenario says.
        if (!mod.empty()) {
            const runresult m = testutil::ldapmodify_file(dir.file("mod.ldif"));
            EXPECT_EQ(m.status, 0) << m.err;
        }
        if (!add.empty()) {
            const runresult a = testutil::ldapadd(add);
            EXPECT_EQ(a.status, 0) << a.err;
        }
    }
    const std::string expected = s.after == "=" ? before : testutil::sortldif(fill(s.after));
    EXPECT_EQ(testutil::ldapdump(base, "sub", persons), expected);
}

INSTANTIATE_TEST_SUITE_P(Passes, LdapIter, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<scenario>& info) {
                             std::string name = info.param.key;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// A relay on 127.0.0.1 in front of the test server that records every byte
// the client sends. Connections are served one after the other.
class recordingrelay {
public:
    explicit recordingrelay(int serverport) : serverport_(serverport)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof addr;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_, 4) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("recordingrelay: socket");
        port = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~recordingrelay()
    {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        for (std::thread& t : connections_) t.join();
        ::close(listen_);
    }
    std::string sent()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return sent_;
    }
    int port = 0;

private:
    static sockaddr_in loopback(int p)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(p));
        return addr;
    }
    // Each connection on a thread of its own: a run holds two at once.
    void serve()
    {
        while (true) {
            int client = ::accept(listen_, nullptr, nullptr);
            if (client < 0) return;
            connections_.emplace_back([this, client] {
                int server = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in addr = loopback(serverport_);
                if (server >= 0 &&
                    ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                    relay(client, server);
                if (server >= 0) ::close(server);
                ::close(client);
            });
        }
    }
    void relay(int client, int server)
    {
        char buf[65536];
        while (true) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 30000) <= 0) return;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents == 0) continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) return;
                if (i == 0) {
                    std::lock_guard<std::mutex> lock(mu_);
                    sent_.append(buf, static_cast<std::size_t>(n));
                }
                if (::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                    return;
            }
        }
    }
    int serverport_;
    int listen_ = -1;
    std::thread thread_;
    std::vector<std::thread> connections_;
    std::mutex mu_;
    std::string sent_;
};

// The attribute lists that follow a BER element ending with tail in the
// client's requests: the OCTET STRINGs of the SEQUENCE right after tail.
std::vector<std::vector<std::string>> attrlistsafter(const std::string& stream,
                                                     const std::string& tail)
{
    std::vector<std::vector<std::string>> lists;
    for (std::size_t p = 0; (p = stream.find(tail, p)) != std::string::npos; ++p) {
        std::size_t i = p + tail.size();
        if (i >= stream.size() || stream[i] != '\x30') continue;
        ++i;
        std::size_t len = static_cast<unsigned char>(stream[i++]);
        if (len & 0x80) {
            std::size_t bytes = len & 0x7f;
            len = 0;
            while (bytes-- > 0) len = len << 8 | static_cast<unsigned char>(stream[i++]);
        }
        std::vector<std::string> names;
        for (std::size_t end = i + len; i + 2 <= end;) {
            const std::size_t n = static_cast<unsigned char>(stream[i + 1]);
            names.push_back(stream.substr(i + 2, n));
            i += 2 + n;
        }
        lists.push_back(names);
    }
    return lists;
}

// What each pass asks the server for, as the relay saw the requests. Pass 1
// reads the group's entries under the base once, with every user attribute
// (an empty list; the search is sent while the input is read), and that
// read serves pass 2 as well, which sends nothing.
// When the lookups can be decided locally (uid), nothing is searched by
// value; when they cannot (telephoneNumberMatch), each value is searched for
// the DNs only ("1.1"), and the entries come from the read.
TEST(LdapIterRequests, EachPassAsksForWhatItNeeds)
{
    KORVANE_REQUIRE_LDAP();
    const auto& env = *testutil::ldapenvironment();
    testutil::ldapsubtree tree;
    const std::string people = replaceall(
        person("a", "telephoneNumber: 1\n") + person("b", "telephoneNumber: 2\n"), "BASE", tree.dn);
    ASSERT_EQ(testutil::ldapadd(people).status, 0);
    // Pass 2's filter is the group alone; in pass 1's own searches it is
    // followed by the filter attribute and value.
    const std::string group = std::string("\x04\x0bobjectClass\x04\x0dinetOrgPerson");
    const std::string uid = std::string("\x04\x03uid\x04\x01") + "a";
    const std::string phone = std::string("\x04\x0ftelephoneNumber\x04\x01") + "1";
    using lists = std::vector<std::vector<std::string>>;
    struct road {
        const char* filter;
        lists aftergroup, afteruid, afterphone;
    };
    // The read of the group's entries goes out first, on the session that
    // proved the directory, before the input is read; then one base search
    // with the group alone and no attributes ("1.1") checks that the group
    // is taken as a filter.
    for (const road& c : {road{"uid", {{}, {"1.1"}}, {}, {}},
                          road{"telephoneNumber", {{}, {"1.1"}}, {}, {{"1.1"}}}}) {
        SCOPED_TRACE(c.filter);
        recordingrelay relay(std::stoi(env.port));
        testutil::tempdir dir;
        const std::string conf = testutil::config({{"ldapport", std::to_string(relay.port)}},
                                                  {{"basedn", tree.dn}, {"filter", c.filter}});
        const runresult r =
            testutil::korvane({"-c", dir.write("korvane.conf", conf), "-p", "test", "-d", "2", "-f",
                               dir.write("in.ldif", replaceall(person("a", "telephoneNumber: 1\n"),
                                                               "BASE", tree.dn))});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("search: 2 object(s) found"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("del    entry: uid=b," + tree.dn), std::string::npos) << r.out;
        const std::string sent = relay.sent();
        EXPECT_EQ(attrlistsafter(sent, group), c.aftergroup);
        EXPECT_EQ(attrlistsafter(sent, uid), c.afteruid);
        EXPECT_EQ(attrlistsafter(sent, phone), c.afterphone);
    }
}

// How pass 2 learns the scope in a long run: from pass 1's read of the whole
// scope (filter uid, matched by value; telephoneNumber, which only the server
// can match, by DN, pass 1's searches then going over a second session as
// well), from its own search running beside pass 1 on a session of its own
// (description: a directory value outside printable ASCII ends the read, and
// the lookups go to the server), or, without that session, from a search of
// its own afterwards. Each way it finds the same entries to delete, in the
// same order.
TEST(PassTwoListing, EveryWayFindsTheSame)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree(testutil::uniquename("listing"));
    constexpr int kept = 1000, gone = 7;
    std::string directory, input;
    for (int i = 0; i < kept + gone; ++i) {
        const std::string n = std::to_string(i);
        const std::string entry =
            person("p" + n, "telephoneNumber: +1 555 " + n + "\ndescription: d" + n + "\n");
        directory += entry;
        if (i < kept) input += entry;
    }
    directory += person("accent", "description: caf\xc3\xa9\n");
    ASSERT_EQ(testutil::ldapadd(replaceall(directory, "BASE", tree.dn)).status, 0);

    struct way {
        const char* filter;
        bool side;      // a session is offered for pass 2's search
        bool complete;  // pass 2 takes what pass 1 listed
        int sessions;   // sessions opened for it
    };
    std::vector<std::string> first;
    for (const way& w : {way{"uid", true, true, 0}, way{"telephoneNumber", true, true, 1},
                         way{"description", true, true, 1}, way{"description", false, false, 0}}) {
        SCOPED_TRACE(std::string(w.filter) + (w.side ? " with" : " without") + " a session");
        testutil::tempdir dir;
        testutil::logreset logreset;
        const testutil::loadedconfig conf =
            testutil::loadconfig(dir, 1, {}, {{"basedn", tree.dn}, {"filter", w.filter}});
        entrylist entries;
        ldifreadtext(entries, replaceall(input, "BASE", tree.dn), conf.global().charsets,
                     conf.rules);
        ASSERT_EQ(entries.size(), static_cast<std::size_t>(kept));
        ldapsession ld = ldifconnect(conf.global().connect);
        schemalist schema;
        ldifschemaread(ld.get(), schema, conf.global().schema);
        ldifschemamapattrs(entries, schema, conf.rules);

        int sessions = 0;
        std::function<ldapsession()> side;
        if (w.side)
            side = [&] {
                ++sessions;
                return ldifsecondconnect(conf.global().connect);
            };
        changelist changes;
        const firstpass pass1 = ldifcompareentries(ld.get(), entries, changes, conf.rules, schema,
                                                   ldiflogsettings().level, side);
        EXPECT_EQ(pass1.listing.complete, w.complete);
        EXPECT_EQ(sessions, w.sessions);
        EXPECT_TRUE(changes.empty());
        const std::size_t inscope =
            ldifdeleteunnamed(ld.get(), entries, changes, conf.rules, pass1);
        EXPECT_EQ(inscope, static_cast<std::size_t>(kept + gone + 1));
        std::vector<std::string> deleted;
        for (const deltaentry& d : changes.entries) {
            EXPECT_EQ(d.changetype, CHANGE_DELETE);
            deleted.push_back(d.dn);
        }
        EXPECT_EQ(deleted.size(), static_cast<std::size_t>(gone + 1));
        if (first.empty())
            first = deleted;
        else
            EXPECT_EQ(deleted, first);
    }
}

}  // namespace
