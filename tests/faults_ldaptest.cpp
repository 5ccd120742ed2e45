// Faults in the middle of a run, through the korvane binary: a server that
// dies or stalls while the first pass is under way, a full disk under the
// offline files, and a 10 MB binary value read from a file URL.
//
// The servers that fail are slapds of the test's own (scripts/slapd-start.sh
// into a temporary folder), stopped by their destructors whatever happens.
// The moment of the fault is found without sleeping: korvane logs at level
// 2 into a FIFO with a small buffer that the test reads line by line, so
// once the test has read the first line of the comparison and holds off,
// korvane can get only a few entries further before its next log line
// blocks; the fault is made then, and reading goes on to the end.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "ownslapd.h"
#include "testutil.h"

extern char** environ;

namespace {

using testutil::ownslapd;
using testutil::runresult;

// The names in a folder, without "." and "..".
std::set<std::string> listing(const std::string& path)
{
    std::set<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(path.c_str()), closedir);
    if (!d) throw std::runtime_error("opendir " + path + ": " + std::strerror(errno));
    while (const dirent* e = readdir(d.get())) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.insert(n);
    }
    return names;
}

// A FIFO for korvane's log, read line by line. The test holds a writer of
// its own until korvane is done, since korvane opens the log anew for every
// line and a FIFO without a writer reads as ended.
class logfifo {
public:
    explicit logfifo(const std::string& path) : path_(path)
    {
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
        reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (reader_ < 0 || writer_ < 0) throw std::runtime_error("open " + path);
        ::fcntl(reader_, F_SETFL, ::fcntl(reader_, F_GETFL) & ~O_NONBLOCK);
        // The smallest buffer: korvane runs ahead of the reader by a few
        // lines only.
        ::fcntl(reader_, F_SETPIPE_SZ, 4096);
    }
    ~logfifo()
    {
        closewriter();
        if (reader_ >= 0) ::close(reader_);
    }
    logfifo(const logfifo&) = delete;
    logfifo& operator=(const logfifo&) = delete;

    const std::string& path() const { return path_; }
    // Lets the reader see the end once every other writer is gone.
    void closewriter()
    {
        const int fd = writer_.exchange(-1);
        if (fd >= 0) ::close(fd);
    }
    // The next line without its '\n'; false at the end.
    bool next(std::string& line)
    {
        while (true) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            char chunk[4096];
            const ssize_t n = ::read(reader_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                line = buffer_;
                buffer_.clear();
                return !line.empty();
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    std::string path_;
    int reader_ = -1;
    std::atomic<int> writer_{-1};
    std::string buffer_;
};

// The korvane binary started in the background (under a time limit, so that
// a hang shows as status 124), stdout and stderr into files of dir.
class korvaneprocess {
public:
    korvaneprocess(const testutil::tempdir& dir, const std::vector<std::string>& args)
        : out_(dir.file("stdout")), err_(dir.file("stderr"))
    {
        std::vector<std::string> argv{"timeout", "30", testutil::korvanebin()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargs;
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        const int rc = posix_spawnp(&pid_, "timeout", &actions, nullptr, cargs.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error(std::string("posix_spawnp: ") + std::strerror(rc));
    }
    ~korvaneprocess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);  // timeout hands it on to korvane
            wait();
        }
    }
    korvaneprocess(const korvaneprocess&) = delete;
    korvaneprocess& operator=(const korvaneprocess&) = delete;

    // Waits for the end; the exit status, or 128+signal.
    int wait()
    {
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // Sends it a signal (timeout hands SIGTERM and SIGINT on).
    void signal(int sig) const { ::kill(pid_, sig); }
    // Ends it as a supervisor would (timeout hands SIGTERM on); the status.
    int stop()
    {
        ::kill(pid_, SIGTERM);
        return wait();
    }
    std::string out() const { return testutil::readfile(out_); }
    std::string err() const { return testutil::readfile(err_); }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
};

struct faultrun {
    int status = -1;
    std::vector<std::string> log;  // the messages, without time stamps
    std::string out, err;
    bool faulted = false;
};

// Runs korvane at log level 2 with the log in a FIFO; fault() is called once,
// right after the first message for which atfault() is true.
faultrun runwithfault(const testutil::tempdir& dir, const std::string& conf,
                      const std::string& ldifpath,
                      const std::function<bool(const std::string&)>& atfault,
                      const std::function<void()>& fault)
{
    logfifo fifo(dir.file("log.fifo"));
    korvaneprocess korvane(dir, {"-c", dir.write("korvane.conf", conf), "-p", "test", "-d", "2",
                                 "-l", fifo.path(), "-f", ldifpath});
    faultrun r;
    std::jthread waiter([&] {
        r.status = korvane.wait();
        fifo.closewriter();
    });
    std::string line;
    while (fifo.next(line)) {
        const std::string message = line.size() >= 26 ? line.substr(26) : line;
        r.log.push_back(message);
        if (!r.faulted && atfault(message)) {
            r.faulted = true;
            fault();
        }
    }
    waiter.join();
    r.out = korvane.out();
    r.err = korvane.err();
    return r;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

bool startswith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::size_t countprefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return startswith(l, prefix); }));
}

// ---- the server fails while the first pass compares ----

constexpr int people = 3000;
const std::string peoplebase = "ou=people,dc=example,dc=com";

std::string person(int i, const std::string& description)
{
    const std::string uid = "u" + std::to_string(i);
    return "dn: uid=" + uid + "," + peoplebase + "\nobjectClass: inetOrgPerson\nuid: " + uid +
           "\ncn: " + uid + "\nsn: " + uid + "\ntelephoneNumber: +1 555 " + std::to_string(i) +
           "\ndescription: " + description + "\n\n";
}

struct passonefault {
    const char* name;
    std::map<std::string, std::string> global;
    void (ownslapd::*fault)();
    // The messages that end the log; "<URL>" stands for the server's URL
    // without its closing '/'.
    std::vector<std::string> tail;
};

// The directory's entries and the LDIF input that changes every one of them,
// written once for the suite; each test starts a server with them.
class FaultInPassOne : public ::testing::TestWithParam<passonefault> {
protected:
    static void SetUpTestSuite()
    {
        data = std::make_unique<testutil::tempdir>();
        std::string load = testutil::loadbase("people");
        std::string input;
        for (int i = 0; i < people; ++i) {
            load += person(i, "old " + std::to_string(i));
            input += person(i, "new " + std::to_string(i));
        }
        data->write("load.ldif", load);
        data->write("input.ldif", input);
    }
    static void TearDownTestSuite() { data.reset(); }

    static inline std::unique_ptr<testutil::tempdir> data;
};

void PrintTo(const passonefault& c, std::ostream* os)
{
    *os << c.name;
}

TEST_P(FaultInPassOne, EndsTheRunAndKeepsTheOfflineFiles)
{
    const passonefault& c = GetParam();
    ownslapd server({"SLAPD_LOAD=" + data->file("load.ldif")});
    testutil::tempdir dir;
    const std::string modfile = dir.write("mod.ldif", "old modfile\n");
    const std::string addfile = dir.write("add.ldif", "old addfile\n");
    auto global = server.korvaneglobal();
    global.insert(c.global.begin(), c.global.end());
    global.insert({{"offlineupdate", "yes"}, {"modfile", modfile}, {"addfile", addfile}});
    // By telephone number (telephoneNumberMatch): every entry is looked up
    // by a search of its own, so the run still asks the server after the
    // first comparison. (A run that reads the whole scope at once needs the
    // server no more once it compares.)
    const std::string conf =
        testutil::config(global, {{"basedn", peoplebase}, {"filter", "telephoneNumber"}});
    const faultrun r = runwithfault(
        dir, conf, data->file("input.ldif"),
        [](const std::string& m) { return startswith(m, "replace attr: "); },
        [&] { (server.*c.fault)(); });
    const std::string log = joined(r.log);
    ASSERT_TRUE(r.faulted) << log << r.out << r.err;
    EXPECT_EQ(r.status, 1) << log << r.err;

    // The fault came in the first pass, and the run never got past it.
    const std::size_t compared = countprefix(r.log, "replace attr: ");
    EXPECT_GE(compared, 1u);
    EXPECT_LT(compared, static_cast<std::size_t>(people)) << log;
    EXPECT_EQ(countprefix(r.log, "delta:"), 0u) << log;

    std::string url = server.get("LDAP_URL");
    if (!url.empty() && url.back() == '/') url.pop_back();
    std::vector<std::string> tail;
    for (std::string t : c.tail) {
        const auto at = t.find("<URL>");
        if (at != std::string::npos) t.replace(at, 5, url);
        tail.push_back(t);
    }
    ASSERT_GE(r.log.size(), tail.size()) << log;
    testutil::expectmessages(
        std::vector<std::string>(r.log.end() - static_cast<std::ptrdiff_t>(tail.size()),
                                 r.log.end()),
        tail, log);

    EXPECT_EQ(testutil::readfile(modfile), "old modfile\n");
    EXPECT_EQ(testutil::readfile(addfile), "old addfile\n");
    EXPECT_EQ(listing(dir.path), (std::set<std::string>{"mod.ldif", "add.ldif", "korvane.conf",
                                                        "log.fifo", "stdout", "stderr"}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultInPassOne,
    ::testing::Values(passonefault{"ServerKilled",
                                   {},
                                   &ownslapd::crash,
                                   {"ldap_search_ext_s() failed: file: ldapiter, line: <N>",
                                    "ldap_err2string(): Can't contact LDAP server"}},
                      passonefault{"ServerStalled",
                                   {{"ldaptimeout", "2"}},
                                   &ownslapd::pause,
                                   {"timeout: no answer from <URL> to the search within 2 seconds",
                                    "ldap_search_ext_s() failed: file: ldapiter, line: <N>",
                                    "ldap_err2string(): Timed out"}}),
    [](const ::testing::TestParamInfo<passonefault>& info) { return info.param.name; });

// ---- the server fails while the changes are applied online ----

struct applyfault {
    const char* name;
    std::vector<std::string> settings;  // for the server's start
    std::map<std::string, std::string> global;
    void (ownslapd::*fault)();
    std::vector<std::string> messages;  // each logged once
};

void PrintTo(const applyfault& c, std::ostream* os)
{
    *os << c.name;
}

class FaultWhileApplying : public ::testing::TestWithParam<applyfault> {};

// Whatever the connection (plain or TLS) and whether the server dies or
// stops answering, the run counts every change, writes the offline files
// and ends with status 2, in about two timeouts at most.
TEST_P(FaultWhileApplying, CountsEveryChangeAndWritesTheFiles)
{
    const applyfault& c = GetParam();
    constexpr int changed = 200;
    std::string load = testutil::loadbase("people");
    std::string input;
    for (int i = 0; i < changed; ++i) {
        load += person(i, "old " + std::to_string(i));
        input += person(i, "new " + std::to_string(i));
    }
    testutil::tempdir dir;
    std::vector<std::string> settings = c.settings;
    settings.push_back("SLAPD_LOAD=" + dir.write("load.ldif", load));
    ownslapd server(settings);
    auto global = server.korvaneglobal();
    for (auto [key, value] : c.global) {
        if (value.rfind("env:", 0) == 0) value = server.get(value.substr(4));
        global[key] = value;
    }
    const std::string modfile = dir.file("mod.ldif");
    global.insert({{"onlineupdate", "yes"},
                   {"offlineupdate", "yes"},
                   {"modfile", modfile},
                   {"addfile", dir.file("add.ldif")}});
    const std::string conf = testutil::config(global, {{"basedn", peoplebase}});
    const faultrun r = runwithfault(
        dir, conf, dir.write("input.ldif", input),
        [](const std::string& m) { return startswith(m, "success: "); },
        [&] { (server.*c.fault)(); });
    const std::string log = joined(r.log);
    ASSERT_TRUE(r.faulted) << log << r.out << r.err;
    EXPECT_EQ(r.status, 2) << log << r.err;
    auto count = [&](const std::string& pattern) {
        const std::regex re(pattern);
        return std::count_if(r.log.begin(), r.log.end(),
                             [&](const std::string& m) { return std::regex_match(m, re); });
    };
    // Every change either succeeded or is counted as failed.
    const std::size_t applied = countprefix(r.log, "success: ");
    std::size_t failed = 0;
    const std::regex total("write: +([0-9]+) online transactions failed");
    for (const std::string& m : r.log)
        if (std::smatch got; std::regex_match(m, got, total)) failed = std::stoul(got[1]);
    EXPECT_GE(failed, 1u) << log;
    EXPECT_EQ(applied + failed, static_cast<std::size_t>(changed)) << log;
    for (const std::string& m : c.messages) EXPECT_EQ(count(m), 1) << m << "\n" << log;
    // The offline file holds every change.
    std::size_t records = 0;
    const std::string mod = testutil::readfile(modfile);
    for (auto at = mod.find("changetype: modify"); at != std::string::npos;
         at = mod.find("changetype: modify", at + 1))
        ++records;
    EXPECT_EQ(records, static_cast<std::size_t>(changed));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultWhileApplying,
    ::testing::Values(
        applyfault{"PlainServerKilled", {}, {}, &ownslapd::crash, {}},
        applyfault{"StartTlsServerKilled",
                   {"SLAPD_TLS=yes"},
                   {{"ldaptls", "starttls"}, {"tlscacert", "env:LDAP_CACERT"}},
                   &ownslapd::crash,
                   {}},
        applyfault{"LdapsServerKilled",
                   {"SLAPD_TLS=yes"},
                   {{"ldaptls", "ldaps"},
                    {"ldapport", "env:LDAPS_PORT"},
                    {"tlscacert", "env:LDAP_CACERT"}},
                   &ownslapd::crash,
                   {}},
        // A server that keeps the connection and answers nothing: one
        // timeout, one new session that gets no answer either, then the
        // rest is counted without being sent.
        applyfault{"PlainServerStalled",
                   {},
                   {{"ldaptimeout", "2"}, {"writesinflight", "1"}},
                   &ownslapd::pause,
                   {"error: 1 online changes got no answer in time: the directory may have "
                    "applied them",
                    "error: directory not answering, [0-9]+ remaining changes not sent"}},
        // The same with many changes in flight: each of them times out
        // (the window holds at most 16), the session is replaced once.
        applyfault{"PlainServerStalledManyInFlight",
                   {},
                   {{"ldaptimeout", "2"}, {"writesinflight", "16"}},
                   &ownslapd::pause,
                   {"error: ([1-9]|1[0-6]) online changes got no answer in time: the "
                    "directory may have applied them",
                    "error: directory not answering, [0-9]+ remaining changes not sent",
                    "timeout: no answer from .* to the bind within 2 seconds"}}),
    [](const ::testing::TestParamInfo<applyfault>& info) { return info.param.name; });

// ---- a stop asked for by a signal while the changes are applied ----

struct stopcase {
    const char* name;
    int percent;               // how far through the additions the signal comes
    std::vector<int> signals;  // sent one after the other
    bool atonce;               // the run ends at once, killed by a signal
};

void PrintTo(const stopcase& c, std::ostream* os)
{
    *os << c.name;
}

class StopWhileApplying : public ::testing::TestWithParam<stopcase> {};

// A supervisor's stop part way through thousands of additions: nothing more
// is sent, the answers in flight are taken, and the run ends with status 2
// once it has written the journal with its footer, the offline files and
// the summary. The journal's records are exactly what the server applied:
// given to ldapmodify without -c on a server in the state before the run,
// they make its entries those of the first. A second signal ends the run
// at once.
TEST_P(StopWhileApplying, JournalsEveryChangeTheServerApplied)
{
    const stopcase& c = GetParam();
    constexpr int total = 2000;
    testutil::tempdir dir;
    const std::string load = dir.write("load.ldif", testutil::loadbase("people"));
    ownslapd server({"SLAPD_LOAD=" + load});
    std::string input;
    for (int i = 0; i < total; ++i) input += person(i, "new " + std::to_string(i));
    const std::string journal = dir.file("journal");
    const std::string summary = dir.file("summary.json");
    const std::string modfile = dir.file("mod.ldif");
    auto global = server.korvaneglobal();
    global.insert({{"onlineupdate", "yes"},
                   {"offlineupdate", "yes"},
                   {"modfile", modfile},
                   {"addfile", dir.file("add.ldif")},
                   {"journal", journal}});
    const std::string conf =
        dir.write("korvane.conf", testutil::config(global, {{"basedn", peoplebase}}));

    // The moment is found in the log: the test reads it through a FIFO of
    // small buffer, so korvane is only a few lines ahead of the count.
    logfifo fifo(dir.file("log.fifo"));
    korvaneprocess korvane(dir, {"-c", conf, "-p", "test", "-d", "2", "-l", fifo.path(), "-f",
                                 dir.write("input.ldif", input), "-j", summary});
    int status = -1;
    std::jthread waiter([&] {
        status = korvane.wait();
        fifo.closewriter();
    });
    std::vector<std::string> log;
    std::string line;
    int added = 0;
    bool signalled = false;
    while (fifo.next(line)) {
        log.push_back(line.size() >= 26 ? line.substr(26) : line);
        if (startswith(log.back(), "success: add ")) ++added;
        if (!signalled && added == total * c.percent / 100) {
            signalled = true;
            for (int sig : c.signals) korvane.signal(sig);
        }
    }
    waiter.join();
    const std::string text = joined(log);
    ASSERT_TRUE(signalled) << text;
    // Killed by one of the two signals (whichever was taken second), or
    // the run's own status 2.
    if (c.atonce)
        ASSERT_TRUE(status == 128 + SIGINT || status == 128 + SIGTERM) << status << text;
    else
        ASSERT_EQ(status, 2) << text << korvane.err();

    // What the server holds now.
    auto entries = [&](const ownslapd& s) {
        const runresult r = s.tool("ldapsearch", {"-LLL", "-o", "ldif-wrap=no", "-b", peoplebase,
                                                  "-s", "one", "(objectClass=*)"});
        EXPECT_EQ(r.status, 0) << r.err;
        return testutil::sortldif(r.out);
    };
    const std::string after = entries(server);
    std::size_t onserver = 0;
    for (auto at = after.find("dn: "); at != std::string::npos; at = after.find("\ndn: ", at + 1))
        ++onserver;
    const std::string record = testutil::readfile(journal);
    if (c.atonce) {
        // Ended at once: no footer, no summary.
        EXPECT_EQ(record.find("# exit status: "), std::string::npos) << record;
        EXPECT_FALSE(std::filesystem::exists(summary));
        return;
    }
    // Stopped part way: some applied, not all.
    EXPECT_GT(onserver, 0u) << text;
    EXPECT_LT(onserver, static_cast<std::size_t>(total)) << text;
    EXPECT_EQ(countprefix(log, "success: add "), onserver) << text;
    EXPECT_EQ(countprefix(log, "error: stopped by "), 1u) << text;

    const std::string json = testutil::readfile(summary);
    EXPECT_NE(json.find("\"exit_status\": 2,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"online_applied\": " + std::to_string(onserver) + ","), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"online_failed\": " + std::to_string(total - onserver) + ","),
              std::string::npos)
        << json;
    EXPECT_NE(record.find("\n# exit status: 2\n"), std::string::npos) << record.substr(0, 2000);
    // The offline file holds every change, as ever.
    std::size_t additions = 0;
    const std::string add = testutil::readfile(dir.file("add.ldif"));
    for (auto at = add.find("\ndn: "); at != std::string::npos; at = add.find("\ndn: ", at + 1))
        ++additions;
    EXPECT_EQ(additions + (add.rfind("dn: ", 0) == 0 ? 1 : 0), static_cast<std::size_t>(total));

    // The journal on the state before the run: the state after it.
    ownslapd replica({"SLAPD_LOAD=" + load});
    const runresult replay = replica.tool("ldapmodify", {"-f", journal});
    ASSERT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(entries(replica), after);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StopWhileApplying,
    ::testing::Values(stopcase{"SigtermAtAQuarter", 25, {SIGTERM}, false},
                      stopcase{"SigtermAtThreeQuarters", 75, {SIGTERM}, false},
                      stopcase{"SigintAtAHalf", 50, {SIGINT}, false},
                      // Two signals: the second ends the run at once.
                      stopcase{"SigtermThenSigint", 50, {SIGTERM, SIGINT}, true}),
    [](const ::testing::TestParamInfo<stopcase>& info) { return info.param.name; });

// A stop while pass 1 checks cleartext passwords against slow stored
// hashes, on one thread and on several: the run ends at the next entry as
// any stop before the changes go (status 1, nothing written), the checks in
// flight end with it. Unstopped, the run would go on through every hash and
// end with status 0.
TEST(Faults, StopWhileCheckingStoredHashes)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    constexpr int total = 60;
    // Hashes at the cap of one check's work (about a tenth of a second each).
    const std::string capped =
        "{PBKDF2-SHA512}100000$MDEyMzQ1Njc4OWFiY2RlZg$" + std::string(86, 'A');
    std::string directory, input;
    for (int i = 0; i < total; ++i) {
        const std::string uid = "slow" + std::to_string(i);
        const std::string head = "dn: uid=" + uid + "," + tree.dn + "\n" + testutil::personclasses +
                                 "uid: " + uid + "\ncn: " + uid + "\nsn: " + uid + "\n";
        directory += head + "userPassword: " + capped + "\n\n";
        input += head + "userPassword: cleartext\n\n";
    }
    ASSERT_EQ(testutil::ldapadd(directory).status, 0);
    for (const char* threads : {"1", "4"}) {
        for (const int sig : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(std::string("hashthreads: ") + threads + ", signal " +
                         std::to_string(sig));
            testutil::tempdir dir;
            const std::string modfile = dir.write("mod.ldif", "old modfile\n");
            const std::string conf = testutil::config({{"onlineupdate", "no"},
                                                       {"offlineupdate", "yes"},
                                                       {"modfile", modfile},
                                                       {"addfile", dir.file("add.ldif")},
                                                       {"hashthreads", threads}},
                                                      {{"basedn", tree.dn}});
            // The moment is found in the log, read through a FIFO: the
            // signal goes at the first comparison that checked a hash.
            logfifo fifo(dir.file("log.fifo"));
            korvaneprocess korvane(
                dir, {"-c", dir.write("korvane.conf", conf), "-p", "test", "-d", "2", "-l",
                      fifo.path(), "-f", dir.write("input.ldif", input)});
            int status = -1;
            std::jthread waiter([&] {
                status = korvane.wait();
                fifo.closewriter();
            });
            std::vector<std::string> log;
            std::string line;
            bool signalled = false;
            while (fifo.next(line)) {
                log.push_back(line.size() >= 26 ? line.substr(26) : line);
                if (!signalled && startswith(log.back(), "replace attr: ")) {
                    signalled = true;
                    korvane.signal(sig);
                }
            }
            waiter.join();
            const std::string text = joined(log);
            ASSERT_TRUE(signalled) << text;
            EXPECT_EQ(status, 1) << text << korvane.err();
            EXPECT_EQ(countprefix(log, std::string("error: stopped by ") +
                                           (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                                           " before the comparison ended"),
                      1u)
                << text;
            EXPECT_LT(countprefix(log, "replace attr: "), static_cast<std::size_t>(total)) << text;
            EXPECT_EQ(countprefix(log, "delta:"), 0u) << text;
            EXPECT_EQ(testutil::readfile(modfile), "old modfile\n");
        }
    }
}

// ---- special files and a killed run ----

// A FIFO nobody reads, /dev/zero or a huge file where korvane expects a
// file of its own: the run ends at once with status 1 and says why.
TEST(Faults, SpecialFilesEndTheRunAtOnce)
{
    KORVANE_REQUIRE_LDAP();
    testutil::ldapsubtree tree;
    testutil::tempdir dir;
    const std::string fifo = dir.file("nobody.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir.write("huge", std::string(100000, 'x') + "\n");
    const std::string certfile = dir.write("cert.pem", "not read before the connection\n");
    const std::string keyfile = dir.write("key.pem", "not read before the connection\n");
    std::string hugecert = dir.file("hugecert.pem");
    {
        // Sparse: past the cap without filling the disk.
        const int fd = ::open(hugecert.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 64 * 1024 * 1024), 0);
        ::close(fd);
    }
    const std::string environlink = dir.file("environ");
    ASSERT_EQ(::symlink("/proc/self/environ", environlink.c_str()), 0);
    const std::string input = dir.write("in.ldif", "dn: uid=fifo," + tree.dn +
                                                       "\nobjectClass: inetOrgPerson\nuid: fifo\n"
                                                       "cn: fifo\nsn: fifo\n");
    struct specialcase {
        const char* name;
        std::map<std::string, std::string> global;
        std::vector<std::string> options;
        std::string message;
    };
    const std::string pwerror = "config error: rootpwfile ";
    const specialcase cases[] = {
        {"log FIFO",
         {},
         {"-l", fifo},
         "strerror(): No such device or address (a FIFO that nobody reads)"},
        {"modfile FIFO",
         {{"offlineupdate", "yes"}, {"modfile", fifo}},
         {},
         "error: " + fifo + " is a FIFO that nobody reads"},
        {"addfile FIFO",
         {{"offlineupdate", "yes"}, {"addfile", fifo}},
         {},
         "error: " + fifo + " is a FIFO that nobody reads"},
        {"rootpwfile FIFO",
         {{"rootpw", ""}, {"rootpwfile", fifo}},
         {},
         pwerror + fifo + " cannot be read: not a regular file"},
        {"rootpwfile device",
         {{"rootpw", ""}, {"rootpwfile", "/dev/zero"}},
         {},
         pwerror + "/dev/zero cannot be read: not a regular file"},
        {"rootpwfile too large",
         {{"rootpw", ""}, {"rootpwfile", huge}},
         {},
         pwerror + huge + " cannot be read: file too large"},
        {"tlscacert device",
         {{"tlscacert", "/dev/zero"}, {"ldaptls", "starttls"}},
         {},
         "config error: tlscacert /dev/zero cannot be read: not a regular file"},
        {"tlscacert FIFO",
         {{"tlscacert", fifo}, {"ldaptls", "starttls"}},
         {},
         "config error: tlscacert " + fifo + " cannot be read: not a regular file"},
        {"tlscert FIFO",
         {{"tlscert", fifo}, {"tlskey", keyfile}, {"ldaptls", "starttls"}},
         {},
         "config error: tlscert " + fifo + " cannot be read: not a regular file"},
        {"tlskey FIFO",
         {{"tlscert", certfile}, {"tlskey", fifo}, {"ldaptls", "starttls"}},
         {},
         "config error: tlskey " + fifo + " cannot be read: not a regular file"},
        {"tlskey device",
         {{"tlscert", certfile}, {"tlskey", "/dev/zero"}, {"ldaptls", "starttls"}},
         {},
         "config error: tlskey /dev/zero cannot be read: not a regular file"},
        {"tlscert too large",
         {{"tlscert", hugecert}, {"tlskey", keyfile}, {"ldaptls", "starttls"}},
         {},
         "config error: tlscert " + hugecert + " cannot be read: file too large"},
        // The journal is locked and kept whole: a regular file only.
        {"journal FIFO",
         {{"journal", fifo}},
         {},
         "error: journal " + fifo + " is not a regular file"},
        {"journal device",
         {{"journal", "/dev/null"}},
         {},
         "error: journal /dev/null is not a regular file"},
        // The kernel's files pass for regular ones: refused by their place,
        // directly or through a link.
        {"rootpwfile in /proc",
         {{"rootpw", ""}, {"rootpwfile", "/proc/self/environ"}},
         {},
         pwerror + "/proc/self/environ cannot be read: a system file"},
        {"rootpwfile linked to /proc",
         {{"rootpw", ""}, {"rootpwfile", environlink}},
         {},
         pwerror + environlink + " cannot be read: a system file"},
        {"rootpwfile in /sys",
         {{"rootpw", ""}, {"rootpwfile", "/sys/kernel/uevent_seqnum"}},
         {},
         pwerror + "/sys/kernel/uevent_seqnum cannot be read: a system file"},
    };
    for (const specialcase& c : cases) {
        SCOPED_TRACE(c.name);
        auto global = c.global;
        global.emplace("modfile", dir.file("mod.ldif"));
        global.emplace("addfile", dir.file("add.ldif"));
        std::vector<std::string> argv{
            "timeout",
            "30",
            testutil::korvanebin(),
            "-c",
            dir.write("k.conf", testutil::config(global, {{"basedn", tree.dn}})),
            "-p",
            "test",
            "-f",
            input};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const runresult r = testutil::run(argv);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    }
}

// Lines logged before a supervisor ends the run are in the log, though
// standard output is a file.
TEST(Faults, LinesLoggedBeforeAKillAreKept)
{
    KORVANE_REQUIRE_LDAP();
    testutil::tempdir dir;
    const std::string input = dir.file("input.fifo");
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
    korvaneprocess korvane(
        dir, {"-c", dir.write("k.conf", testutil::config()), "-p", "test", "-d", "1", "-f", input});
    // The FIFO takes a writer once korvane opens it to read the input: by
    // then the start-up lines are logged.
    int fd = -1;
    for (int i = 0; i < 2000 && fd < 0; ++i) {
        fd = ::open(input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fd, 0) << korvane.out() << korvane.err();
    korvane.stop();
    ::close(fd);
    EXPECT_EQ(testutil::countmessages(korvane.out(), "profile: +\\[test\\]"), 1) << korvane.out();
}

// ---- a full disk under the offline files ----

// A small tmpfs mounted on a folder of its own, unmounted at the end.
class smallfs {
public:
    explicit smallfs(const std::string& size)
    {
        const std::string options = "size=" + size + ",mode=0700";
        if (::mount("tmpfs", dir_.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) ==
            0)
            mounted_ = true;
        else
            why_ = std::strerror(errno);
    }
    ~smallfs()
    {
        if (mounted_) ::umount2(dir_.path.c_str(), MNT_DETACH);
    }
    smallfs(const smallfs&) = delete;
    smallfs& operator=(const smallfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const testutil::tempdir& dir() const { return dir_; }

private:
    testutil::tempdir dir_;
    bool mounted_ = false;
    std::string why_;
};

TEST(Faults, FullDiskLeavesThePreviousOfflineFiles)
{
    KORVANE_REQUIRE_LDAP();
    // 24 entries with a 8000-character description each: far more than
    // 64 KB for whichever file takes them.
    constexpr int count = 24;
    const std::string big(8000, 'x');
    struct {
        const char* name;
        bool indirectory;  // the entries exist (changes go to modfile) or not (addfile)
        const char* fullfile;
    } cases[] = {{"additions", false, "add.ldif"}, {"modifications", true, "mod.ldif"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        smallfs fs("64k");
        if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.why();
        testutil::ldapsubtree tree;
        std::string directory, input;
        for (int i = 0; i < count; ++i) {
            const std::string uid = "f" + std::to_string(i);
            const std::string entry = "dn: uid=" + uid + "," + tree.dn +
                                      "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + uid +
                                      "\nsn: " + uid + "\n";
            directory += entry + "description: small\n\n";
            input += entry + "description: " + big + "\n\n";
        }
        if (c.indirectory) {
            const runresult add = testutil::ldapadd(directory);
            ASSERT_EQ(add.status, 0) << add.err;
        }
        const std::string modfile = fs.dir().write("mod.ldif", "old modfile\n");
        const std::string addfile = fs.dir().write("add.ldif", "old addfile\n");
        testutil::tempdir dir;
        const std::string conf =
            testutil::config({{"offlineupdate", "yes"}, {"modfile", modfile}, {"addfile", addfile}},
                             {{"basedn", tree.dn}});
        const runresult r = testutil::run({"timeout", "60", testutil::korvanebin(), "-c",
                                           dir.write("korvane.conf", conf), "-p", "test", "-d", "1",
                                           "-f", dir.write("in.ldif", input)});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const auto lines = testutil::messages(r.out, testutil::shortline::drop);
        ASSERT_GE(lines.size(), 2u) << r.out;
        testutil::expectmessages(
            {lines.end() - 2, lines.end()},
            {"fwrite() of " + fs.dir().file(c.fullfile) + " failed: file: ldapwrite, line: <N>",
             "strerror(): No space left on device"},
            r.out);
        EXPECT_EQ(testutil::readfile(modfile), "old modfile\n");
        EXPECT_EQ(testutil::readfile(addfile), "old addfile\n");
        EXPECT_EQ(listing(fs.dir().path), (std::set<std::string>{"mod.ldif", "add.ldif"}));
    }
}

// ---- a 10 MB value from a file URL ----

// The values of attr in the entry dn, read back by ldapsearch into files.
std::vector<std::string> storedvalues(const ownslapd& server, const std::string& dn,
                                      const std::string& attr)
{
    testutil::tempdir out;
    const runresult r = server.tool("ldapsearch", {"-LLL", "-tt", "-T", out.path, "-b", dn, "-s",
                                                   "base", "(objectClass=*)", attr});
    if (r.status != 0) throw std::runtime_error("ldapsearch: " + r.err);
    std::vector<std::string> values;
    const std::string marker = attr + ":< file://";
    std::size_t pos = 0;
    while ((pos = r.out.find(marker, pos)) != std::string::npos) {
        pos += marker.size();
        const std::size_t end = r.out.find('\n', pos);
        values.push_back(testutil::readfile(r.out.substr(pos, end - pos)));
    }
    return values;
}

std::string randombytes(std::size_t n)
{
    std::string bytes(n, '\0');
    std::ifstream in("/dev/urandom", std::ios::binary);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(n)))
        throw std::runtime_error("reading /dev/urandom failed");
    return bytes;
}

enum class before { missing, nophoto, otherphoto };

struct photocase {
    const char* name;
    before state;
    const char* offlinefile;    // the file that takes the photo
    const char* offlinerecord;  // how it holds it
    const char* deltaline;      // the statistics line that counts it
};

// One server for the suite, whose limit for one request (4 MB by default)
// lets a 10 MB value through, and the photos as files.
class BigValueFromFileUrl : public ::testing::TestWithParam<photocase> {
protected:
    static void SetUpTestSuite()
    {
        server = std::make_unique<ownslapd>(
            std::vector<std::string>{"SLAPD_GLOBAL_EXTRA=olcSockbufMaxIncomingAuth: 33554431"});
        files = std::make_unique<testutil::tempdir>();
        photo = randombytes(10 * 1024 * 1024);
        files->write("photo.jpg", photo);
        files->write("other.jpg", randombytes(3000));
    }
    static void TearDownTestSuite()
    {
        server.reset();
        files.reset();
        photo.clear();
    }

    static inline std::unique_ptr<ownslapd> server;
    static inline std::unique_ptr<testutil::tempdir> files;
    static inline std::string photo;
};

void PrintTo(const photocase& c, std::ostream* os)
{
    *os << c.name;
}

TEST_P(BigValueFromFileUrl, GoesOnlineAndOfflineByteForByte)
{
    const photocase& c = GetParam();
    testutil::tempdir dir;
    const std::string ou = "ou=" + std::string(c.name) + ",dc=example,dc=com";
    const std::string dn = "uid=photo," + ou;
    const std::string plain =
        "dn: " + dn + "\nobjectClass: inetOrgPerson\nuid: photo\ncn: photo\nsn: photo\n";
    const runresult made = server->tool(
        "ldapadd", {}, "dn: " + ou + "\nobjectClass: organizationalUnit\nou: " + c.name + "\n");
    ASSERT_EQ(made.status, 0) << made.err;
    // Puts the entry into its state before the run.
    auto reset = [&] {
        server->tool("ldapdelete", {dn});
        if (c.state == before::missing) return;
        std::string entry = plain;
        if (c.state == before::otherphoto)
            entry += "jpegPhoto:< file://" + files->file("other.jpg") + "\n";
        const runresult r = server->tool("ldapadd", {}, entry);
        ASSERT_EQ(r.status, 0) << r.err;
    };
    reset();
    const std::string modfile = dir.file("mod.ldif");
    const std::string addfile = dir.file("add.ldif");
    auto global = server->korvaneglobal();
    global.insert({{"onlineupdate", "yes"},
                   {"offlineupdate", "yes"},
                   {"modfile", modfile},
                   {"addfile", addfile}});
    const std::string confpath =
        dir.write("korvane.conf", testutil::config(global, {{"basedn", ou}}));
    const std::string input =
        dir.write("in.ldif", plain + "jpegPhoto:< file://" + files->file("photo.jpg") + "\n");
    auto korvanerun = [&] {
        return testutil::run({"timeout", "60", testutil::korvanebin(), "-c", confpath, "-p", "test",
                              "-d", "1", "-f", input});
    };

    // Read, compared, applied online and written offline.
    const runresult first = korvanerun();
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(testutil::countmessages(first.out, c.deltaline), 1) << first.out;
    const std::vector<std::string> online = storedvalues(*server, dn, "jpegPhoto");
    ASSERT_EQ(online.size(), 1u);
    EXPECT_TRUE(online.front() == photo)
        << "online value of " << online.front().size() << " bytes differs";
    const std::string offline = testutil::readfile(dir.file(c.offlinefile));
    EXPECT_NE(offline.find(c.offlinerecord), std::string::npos);

    // The offline file applied by the client tool gives the same bytes.
    reset();
    const runresult applied = server->tool("ldapmodify", {"-a", "-f", dir.file(c.offlinefile)});
    ASSERT_EQ(applied.status, 0) << applied.err;
    const std::vector<std::string> restored = storedvalues(*server, dn, "jpegPhoto");
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_TRUE(restored.front() == photo)
        << "value of " << restored.front().size() << " bytes from the offline file differs";

    // Nothing is left to change.
    const runresult second = korvanerun();
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    for (const char* zero :
         {"delta: +0 modify +entries", "delta: +0 add +entries", "delta: +0 delete +entries"})
        EXPECT_EQ(testutil::countmessages(second.out, zero), 1) << zero << "\n" << second.out;
    EXPECT_EQ(testutil::readfile(modfile), "");
    EXPECT_EQ(testutil::readfile(addfile), "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BigValueFromFileUrl,
    ::testing::Values(photocase{"EntryMissing", before::missing, "add.ldif",
                                "jpegPhoto:: ", "delta: +1 add +entries"},
                      photocase{"EntryWithoutPhoto", before::nophoto, "mod.ldif",
                                "add: jpegPhoto\njpegPhoto:: ", "delta: +1 - add +attributes"},
                      photocase{
                          "EntryWithAnotherPhoto", before::otherphoto, "mod.ldif",
                          "replace: jpegPhoto\njpegPhoto:: ", "delta: +1 - replace attributes"}),
    [](const ::testing::TestParamInfo<photocase>& info) { return info.param.name; });

}  // namespace
