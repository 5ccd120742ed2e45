/*
 * Starts child programs with captured output and builds on that the pieces the LDAP tests share:
 * directory commands, temporary files, configurations and log parsing. Each directory helper gets
 * its server from ldapenvironment, which reads the file named by KORVANE_LDAP_ENV once, then
 * builds its command line in bindargs and hands it to run. tempdir and ldapsubtree tie files and
 * directory entries to a scope and remove them in their destructors. The text helpers take the
 * time stamps off log lines or replace changing parts, so that a test can compare the rest
 * exactly.
 */
#include "testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "ldapconf.h"
#include "ldaplog.h"

extern char** environ;

namespace testutil {

namespace {

// Reads errno when called, so callers build the error before any cleanup: a close in between could
// replace the value.
std::runtime_error syserror(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Resetting the caller's variable to -1 makes a second call harmless. The loop in run also relies
// on -1 to tell which pipes are finished.
void closefd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Environment for the child: the current one with extraenv applied.
std::vector<std::string> childenv(const std::vector<std::string>& extraenv)
{
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    // A later entry for the same variable wins, because each one first erases what is there.
    for (const auto& kv : extraenv) {
        const auto eq = kv.find('=');
        // The '=' stays part of the key so that only the whole name matches: for A=1 the key is
        // "A=", which removes A=0 but leaves AB=0 alone. An entry without '=' takes the bare name,
        // and the test below then checks what follows it.
        const std::string key = kv.substr(0, eq == std::string::npos ? kv.size() : eq + 1);
        std::erase_if(env, [&](const std::string& s) {
            return s.compare(0, key.size(), key) == 0 &&
                   (eq != std::string::npos || s.size() == key.size() || s[key.size()] == '=');
        });
        env.push_back(kv);
    }
    return env;
}

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged until
// exec. The closing null is how execvpe finds the end of the list.
std::vector<char*> cstrings(std::vector<std::string>& v)
{
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::string tmpbase()
{
    const char* t = std::getenv("TMPDIR");
    return (t != nullptr && *t != '\0') ? std::string(t) : std::string("/tmp");
}

// Private file with the root password, for the tools' -y option.
const std::string& passwordfile()
{
    // The file is made on the first call and shared by the whole process; the static tempdir
    // removes it at exit. If making it throws, path stays empty and the next call tries again.
    static std::mutex mu;
    static std::unique_ptr<tempdir> dir;
    static std::string path;
    std::lock_guard<std::mutex> lock(mu);
    if (path.empty()) {
        const ldapenv* env = ldapenvironment();
        if (env == nullptr) throw std::runtime_error("no test directory server (KORVANE_LDAP_ENV)");
        dir = std::make_unique<tempdir>();
        // No newline is added, because the LDAP tools take the complete contents of a -y file as
        // the password.
        path = dir->write("rootpw", env->rootpw);
        ::chmod(path.c_str(), 0600);
    }
    return path;
}

// Turns the null of ldapenvironment into an exception, for helpers that cannot work without a
// server.
const ldapenv& requireenv()
{
    const ldapenv* env = ldapenvironment();
    if (env == nullptr) throw std::runtime_error("no test directory server (KORVANE_LDAP_ENV)");
    return *env;
}

// Starts the command line of a simple bind as the root DN. The password goes by file, which also
// keeps it out of the argv that describe prints into failure messages.
std::vector<std::string> bindargs(const std::string& tool)
{
    const ldapenv& env = requireenv();
    return {tool, "-x", "-H", env.url, "-D", env.rootdn, "-y", passwordfile()};
}

std::string describe(const std::vector<std::string>& argv, const runresult& r)
{
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s + " -> status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" +
           r.err;
}

}  // namespace

// Feeds input to the child's stdin while collecting stdout and stderr, and returns once the child
// has ended and both output pipes are closed. A process the child leaves behind with those pipes
// open therefore keeps run waiting. A program that cannot be executed shows up as status 127 with
// the reason in err, not as an exception.
runresult run(const std::vector<std::string>& argv, const std::string& input,
              const std::vector<std::string>& extraenv)
{
    if (argv.empty()) throw std::invalid_argument("run: empty argv");

    // Everything the child needs is prepared before fork (only async-signal-safe
    // calls happen between fork and exec).
    std::vector<std::string> args = argv;
    std::vector<std::string> env = childenv(extraenv);
    // These arrays point into args and env, so neither vector may change from here on.
    std::vector<char*> cargs = cstrings(args);
    std::vector<char*> cenv = cstrings(env);

    // Starting at -1 lets the error path close all three pairs even when only some of them were
    // opened.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        const auto e = syserror("pipe2");
        for (int* p : {in, out, err}) {
            closefd(p[0]);
            closefd(p[1]);
        }
        throw e;
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        const auto e = syserror("fork");
        for (int* p : {in, out, err}) {
            closefd(p[0]);
            closefd(p[1]);
        }
        throw e;
    }
    if (pid == 0) {
        // Child. dup2 clears FD_CLOEXEC on the new descriptors.
        ::signal(SIGPIPE, SIG_DFL);
        // From here the child may only leave through _exit: returning or throwing would run a
        // second copy of the test program.
        if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(127);
        ::execvpe(cargs[0], cargs.data(), cenv.data());
        const char* msg = "run: cannot execute ";
        (void)!::write(2, msg, std::strlen(msg));
        (void)!::write(2, cargs[0], std::strlen(cargs[0]));
        const char* why = ": ";
        (void)!::write(2, why, 2);
        const char* reason = std::strerror(errno);
        (void)!::write(2, reason, std::strlen(reason));
        (void)!::write(2, "\n", 1);
        ::_exit(127);
    }

    closefd(in[0]);
    // While the parent holds a write end of its own, reading out[0] would never report end of file
    // and the loop below would not finish. The same goes for err.
    closefd(out[1]);
    closefd(err[1]);
    // A child that exits without reading all its input must not kill us.
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);

    runresult r;
    std::size_t written = 0;
    // With nothing to send, the child must see end of file at once. A write of zero bytes returns
    // 0, which matches neither branch after the write, so the pipe would never be closed there.
    if (input.empty()) closefd(in[1]);
    char buf[65536];
    // All three pipes are served together. Writing all the input first could deadlock: the child
    // would block on a full stdout pipe while the parent blocked on its stdin.
    while (in[1] >= 0 || out[0] >= 0 || err[0] >= 0) {
        pollfd fds[3];
        int n = 0;
        // Closed pipes are left out of fds, so the slot of each pipe varies; -1 means it was not
        // polled in this round.
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (in[1] >= 0) {
            idx_in = n;
            fds[n++] = {in[1], POLLOUT, 0};
        }
        if (out[0] >= 0) {
            idx_out = n;
            fds[n++] = {out[0], POLLIN, 0};
        }
        if (err[0] >= 0) {
            idx_err = n;
            fds[n++] = {err[0], POLLIN, 0};
        }
        if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            // Any other poll error ends the copying; the pipes are closed below and the child is
            // still waited for.
            break;
        }
        if (idx_in >= 0 && fds[idx_in].revents != 0) {
            // The child has closed its stdin, so the rest of the input is dropped without an
            // error.
            if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
                closefd(in[1]);
            } else {
                // MSG_NOSIGNAL does not apply to pipes: SIGPIPE is blocked below.
                sigset_t block, old;
                sigemptyset(&block);
                sigaddset(&block, SIGPIPE);
                ::pthread_sigmask(SIG_BLOCK, &block, &old);
                const ssize_t k = ::write(in[1], input.data() + written, input.size() - written);
                // Saved at once, because the signal calls that follow can change errno.
                const int saved = errno;
                if (k < 0 && saved == EPIPE) {
                    // Consume the pending SIGPIPE before unblocking.
                    timespec zero{0, 0};
                    ::sigtimedwait(&block, nullptr, &zero);
                }
                ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
                if (k > 0) {
                    written += static_cast<std::size_t>(k);
                    // Closing tells the child that the input is complete; a tool that reads to end
                    // of file would otherwise wait forever.
                    if (written == input.size()) closefd(in[1]);
                } else if (k < 0 && saved != EAGAIN && saved != EINTR) {
                    // EAGAIN and EINTR leave the pipe open, and the next round tries again from
                    // written.
                    closefd(in[1]);
                }
            }
        }
        for (auto [idx, fdp, dest] :
             {std::tuple{idx_out, &out[0], &r.out}, std::tuple{idx_err, &err[0], &r.err}}) {
            // Any event leads to a read, a bare POLLHUP included: output still in the pipe comes
            // out first, and only a read of 0 closes it.
            if (idx < 0 || fds[idx].revents == 0) continue;
            const ssize_t k = ::read(*fdp, buf, sizeof buf);
            if (k > 0) {
                dest->append(buf, static_cast<std::size_t>(k));
            } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
                closefd(*fdp);
            }
        }
    }
    // These matter after a poll error; after a normal end of the loop all three are already -1.
    closefd(in[1]);
    closefd(out[0]);
    closefd(err[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw syserror("waitpid");
    }
    if (WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // Follows the shell's convention: a child killed by SIGKILL, signal 9, gives 137.
        r.status = 128 + WTERMSIG(status);
    }
    return r;
}

// The environment variable comes before the compiled-in default, and an empty value counts as
// unset.
std::string korvanebin()
{
    const char* e = std::getenv("KORVANE_BIN");
    if (e != nullptr && *e != '\0') return e;
#ifdef KORVANE_BIN_DEFAULT
    return KORVANE_BIN_DEFAULT;
#else
    throw std::runtime_error("KORVANE_BIN is not set and no default was compiled in");
#endif
}

runresult korvane(const std::vector<std::string>& args, const std::string& input)
{
    std::vector<std::string> argv{korvanebin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input);
}

tempdir::tempdir()
{
    std::string templ = tmpbase() + "/korvane-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so templ holds the real name afterwards.
    if (::mkdtemp(templ.data()) == nullptr) throw syserror("mkdtemp " + templ);
    path = templ;
}

tempdir::~tempdir()
{
    // The error_code overload reports failure without throwing, which a destructor must not do;
    // what cannot be removed stays behind.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string tempdir::file(const std::string& name) const
{
    return path + "/" + name;
}

std::string tempdir::write(const std::string& name, const std::string& content) const
{
    const std::string p = file(name);
    writefile(p, content);
    // Readable by the owner only, as a configuration that holds a password
    // should be.
    ::chmod(p.c_str(), 0600);
    return p;
}

std::string readfile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open " + path);
    std::ostringstream ss;
    ss << f.rdbuf();
    // Only the file stream is checked. For an empty file the insertion above sets the fail bit of
    // ss, not of f, and the result is an empty string.
    if (f.bad()) throw std::runtime_error("cannot read " + path);
    return ss.str();
}

void writefile(const std::string& path, const std::string& content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot create " + path);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing here flushes the buffer, so that a failure such as a full disk shows in the check
    // below instead of being lost in the destructor.
    f.close();
    if (!f) throw std::runtime_error("cannot write " + path);
}

// Reads NAME=value lines as in a simple shell file, without expansion or escapes. One pair of
// matching quotes is taken off, so LDAP_PORT='389' gives 389, and a name that appears twice keeps
// its last value.
std::map<std::string, std::string> readenvfile(const std::string& path)
{
    std::map<std::string, std::string> kv;
    std::istringstream in(readfile(path));
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        kv[line.substr(0, eq)] = value;
    }
    return kv;
}

// Returns null when KORVANE_LDAP_ENV is unset or empty, and throws when the file cannot be read or
// lacks a required key. The pointer stays valid until the program exits.
const ldapenv* ldapenvironment()
{
    static std::once_flag once;
    static std::unique_ptr<ldapenv> env;
    // The failure is kept as text because an exception leaving call_once would let the next call
    // run the lambda again. This way the file is read once and every later call throws the same
    // message.
    static std::string error;
    std::call_once(once, [] {
        const char* path = std::getenv("KORVANE_LDAP_ENV");
        if (path == nullptr || *path == '\0') return;
        std::map<std::string, std::string> kv;
        try {
            kv = readenvfile(path);
        } catch (const std::exception& e) {
            error = std::string("KORVANE_LDAP_ENV: ") + e.what();
            return;
        }
        auto e = std::make_unique<ldapenv>();
        for (auto [key, field] :
             {std::pair{"LDAP_HOST", &e->host}, std::pair{"LDAP_PORT", &e->port},
              std::pair{"LDAP_URL", &e->url}, std::pair{"LDAP_ROOTDN", &e->rootdn},
              std::pair{"LDAP_ROOTPW", &e->rootpw}, std::pair{"LDAP_SUFFIX", &e->suffix}}) {
            auto it = kv.find(key);
            // An empty value counts as missing. The early return drops e, so env never holds a
            // half-filled record.
            if (it == kv.end() || it->second.empty()) {
                error = std::string("KORVANE_LDAP_ENV: ") + path + " lacks " + key;
                return;
            }
            *field = it->second;
        }
        // The subschema entry's DN: slapd's cn=Subschema unless the server
        // names another (389 Directory Server: cn=schema).
        auto schema = kv.find("LDAP_SCHEMABASE");
        e->schemabase =
            schema != kv.end() && !schema->second.empty() ? schema->second : "cn=Subschema";
        auto server = kv.find("LDAP_SERVER");
        e->server = server != kv.end() && !server->second.empty() ? server->second : "slapd";
        env = std::move(e);
    });
    if (!error.empty()) throw std::runtime_error(error);
    return env.get();
}

// False when no server is configured, but a broken environment file still throws from
// ldapenvironment.
bool dirsrv()
{
    const ldapenv* env = ldapenvironment();
    return env != nullptr && env->server == "389-ds";
}

runresult ldapadd(const std::string& ldif)
{
    return run(bindargs("ldapadd"), ldif);
}

runresult ldapmodify(const std::string& ldif)
{
    return run(bindargs("ldapmodify"), ldif);
}

runresult ldapmodify_file(const std::string& path)
{
    auto argv = bindargs("ldapmodify");
    argv.insert(argv.end(), {"-f", path});
    return run(argv);
}

// Deletes dn with everything below it. An entry that is already gone is accepted, so this works
// both as cleanup and as preparation. A missing server becomes a test failure instead of an
// exception, because the destructor of ldapsubtree calls this.
void ldapdelete_tree(const std::string& dn)
{
    std::vector<std::string> argv;
    try {
        argv = bindargs("ldapdelete");
    } catch (const std::exception& e) {
        ADD_FAILURE() << "ldapdelete_tree(" << dn << "): " << e.what();
        return;
    }
    argv.insert(argv.end(), {"-r", dn});
    const runresult r = run(argv);
    if (r.status != 0 && r.status != 32 /* noSuchObject */) ADD_FAILURE() << describe(argv, r);
}

// Brings LDIF into one fixed order, so that two dumps compare equal however the server ordered
// entries and attributes. Folded lines are joined first: "description: ab" followed by " cd"
// becomes "description: abcd".
std::string sortldif(const std::string& ldif)
{
    std::vector<std::vector<std::string>> entries;
    std::vector<std::string> cur;
    std::istringstream in(ldif);
    std::string line;
    auto flush = [&] {
        // Several blank lines in a row must not give an empty entry, since the sorting below calls
        // front() on each one.
        if (!cur.empty()) entries.push_back(std::move(cur));
        cur.clear();
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            flush();
        } else if (line[0] == '#') {
            continue;
        } else if (line[0] == ' ' && !cur.empty()) {
            cur.back() += line.substr(1);  // folded line
        } else {
            cur.push_back(line);
        }
    }
    // The last entry may end without a blank line.
    flush();
    for (auto& e : entries) {
        auto first = e.begin();
        // The dn line stays in front because it is the key by which the entries are sorted.
        if (first->rfind("dn:", 0) == 0) ++first;
        std::sort(first, e.end());
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.front() < b.front(); });
    std::string outtext;
    for (const auto& e : entries) {
        for (const auto& l : e) outtext += l + "\n";
        outtext += "\n";
    }
    return outtext;
}

// Returns the search result in the order of sortldif. A base that does not exist gives an empty
// string, the same as a search without matches; any other failure throws.
std::string ldapdump(const std::string& base, const std::string& scope, const std::string& filter,
                     const std::vector<std::string>& attrs)
{
    auto argv = bindargs("ldapsearch");
    argv.insert(argv.end(), {"-LLL", "-o", "ldif-wrap=no", "-b", base, "-s", scope, filter});
    argv.insert(argv.end(), attrs.begin(), attrs.end());
    const runresult r = run(argv);
    if (r.status == 32 /* noSuchObject */) return "";
    if (r.status != 0) throw std::runtime_error("ldapdump: " + describe(argv, r));
    return sortldif(r.out);
}

// Builds a name from the running test, with every character other than ASCII letters, digits and
// '-' turned into '-', so it fits into a DN unescaped. Suite A/0 with test B_c gives A-0-B-c.
// Calls within one test return the same name unless their suffixes differ.
std::string uniquename(const std::string& suffix)
{
    std::string name = "t";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        name = std::string(info->test_suite_name()) + "-" + info->name();
    }
    name += suffix;
    for (char& c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) c = '-';
    }
    return name;
}

std::string subtree(const std::string& name)
{
    const ldapenv& env = requireenv();
    const std::string dn = "ou=" + name + "," + env.suffix;
    // Entries left by an interrupted run would make ldapadd fail because the entry exists, so the
    // old tree goes first.
    ldapdelete_tree(dn);
    const runresult r = ldapadd(
        "dn: " + dn + "\nobjectClass: top\nobjectClass: organizationalUnit\nou: " + name + "\n");
    if (r.status != 0) throw std::runtime_error("subtree(" + name + "): ldapadd failed: " + r.err);
    return dn;
}

// Two objects built this way in one test share a DN, and the second would clear the entries of the
// first; give them different names.
ldapsubtree::ldapsubtree() : ldapsubtree(uniquename()) {}

ldapsubtree::ldapsubtree(const std::string& name) : dn(subtree(name)) {}

ldapsubtree::~ldapsubtree()
{
    ldapdelete_tree(dn);
}

// The order here is the order of the lines that config writes. Each key also needs a default
// there, since a key with neither default nor override makes at() throw.
const std::vector<std::string>& globalkeys()
{
    static const std::vector<std::string> keys{
        "ldaphost",        "ldapport",     "rootdn",        "rootpw",         "modfile",
        "addfile",         "onlineupdate", "offlineupdate", "onlineerrfatal", "iconv",
        "ldifcharset",     "ldapcharset",  "schemacheck",   "schemabase",     "schemafilter",
        "schemaattribute", "managedsait"};
    return keys;
}

const std::vector<std::string>& profilekeys()
{
    static const std::vector<std::string> keys{
        "basedn",     "filter",   "scope",       "group",           "ignore",         "ignoreval",
        "noequality", "mapalias", "deleteentry", "deleteattribute", "modifybydeladd", "addentry"};
    return keys;
}

// Writes a complete configuration: the defaults, replaced by whatever the two maps give. An
// override with an empty value leaves the line out, so {"iconv", ""} tests a missing key.
std::string config(const std::map<std::string, std::string>& global,
                   const std::map<std::string, std::string>& profile,
                   const std::string& profilename)
{
    const ldapenv* env = nullptr;
    try {
        env = ldapenvironment();
    } catch (const std::exception&) {
        // A broken environment file counts as no server here, so tests that need only the text
        // still get the fixed defaults.
        env = nullptr;
    }
    const std::string suffix = env ? env->suffix : "dc=example,dc=com";
    const std::map<std::string, std::string> globaldefaults{
        {"ldaphost", env ? env->host : "127.0.0.1"},
        {"ldapport", env ? env->port : "389"},
        {"rootdn", env ? env->rootdn : "cn=admin,dc=example,dc=com"},
        {"rootpw", env ? env->rootpw : "secret"},
        {"modfile", "/dev/null"},
        {"addfile", "/dev/null"},
        {"onlineupdate", "no"},
        {"offlineupdate", "no"},
        {"onlineerrfatal", "no"},
        {"iconv", "no"},
        {"ldifcharset", "ISO-8859-1"},
        {"ldapcharset", "UTF-8"},
        {"schemacheck", "yes"},
        {"schemabase", env ? env->schemabase : "cn=Subschema"},
        {"schemafilter", "(objectClass=subschema)"},
        {"schemaattribute", "attributeTypes"},
        {"managedsait", "no"},
    };
    const std::map<std::string, std::string> profiledefaults{
        {"basedn", suffix},
        {"filter", "uid"},
        {"scope", "sub"},
        {"group", "objectClass=inetOrgPerson"},
        {"ignore", "nonexistingattr"},
        {"ignoreval", "nonexistingvalue"},
        {"noequality", "nonexistingattr"},
        {"mapalias", "nonexistingalias=nonexistingattr"},
        {"deleteentry", "yes"},
        {"deleteattribute", "yes"},
        {"modifybydeladd", "no"},
        {"addentry", "yes"},
    };
    auto section = [](const std::string& header, const std::vector<std::string>& keys,
                      const std::map<std::string, std::string>& defaults,
                      const std::map<std::string, std::string>& overrides) {
        std::string s = "[" + header + "]\n";
        for (const auto& key : keys) {
            auto it = overrides.find(key);
            const std::string value = it != overrides.end() ? it->second : defaults.at(key);
            if (!value.empty()) s += key + ": " + value + "\n";
        }
        // Keys without a default follow at the end in alphabetical order, which lets a test add an
        // unknown key.
        for (const auto& [key, value] : overrides) {
            if (defaults.count(key) == 0 && !value.empty()) s += key + ": " + value + "\n";
        }
        return s;
    };
    return section("global", globalkeys(), globaldefaults, global) + "\n" +
           section(profilename, profilekeys(), profiledefaults, profile);
}

// Cuts the 26 characters of "Mon Jan  5 10:20:30 2015: " from each line by length alone, without
// checking that they are a stamp. The caller chooses whether shorter lines are kept, dropped or
// reported as a test failure.
std::vector<std::string> messages(const std::string& out, shortline shortlines)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line.size() >= 26)
            lines.push_back(line.substr(26));
        else if (shortlines == shortline::keep)
            lines.push_back(line);
        else if (shortlines == shortline::fail)
            ADD_FAILURE() << "log line shorter than a time stamp: [" << line << "]";
    }
    return lines;
}

std::vector<std::string> logmessages(const std::string& path, shortline shortlines)
{
    // A log that was never created reads as one without messages.
    if (!std::filesystem::exists(path)) return {};
    return messages(readfile(path), shortlines);
}

// The pattern must match a whole message, not a part of it, and is a regular expression, so
// literal dots and brackets need escaping.
int countmessages(const std::string& out, const std::string& pattern)
{
    const std::regex re(pattern);
    int n = 0;
    for (const auto& m : messages(out, shortline::drop)) n += std::regex_match(m, re) ? 1 : 0;
    return n;
}

bool stamped(const std::string& line)
{
    static const std::string shape = "www mmm dd dd:dd:dd dddd: ";
    static const std::string days = "MonTueWedThuFriSatSun";
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        // Position 8 is the tens digit of the day, which is a blank for days 1 to 9.
        const bool ok = shape[i] == 'd'   ? std::isdigit(c) || (i == 8 && c == ' ')
                        : shape[i] == ' ' ? c == ' '
                        : shape[i] == ':' ? c == ':'
                                          : std::isalpha(c) != 0;
        if (!ok) return false;
    }
    const auto d = days.find(line.substr(0, 3)), m = months.find(line.substr(4, 3));
    // Names start at multiples of three. "onT" is found in days too, but at offset 1, and is
    // refused.
    return d != std::string::npos && d % 3 == 0 && m != std::string::npos && m % 3 == 0;
}

namespace {

// The text with every stamped line's first 26 characters replaced by stamp.
std::string restamp(const std::string& out, const std::string& stamp)
{
    std::string res;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        // The newline stays with its line, so a last line without one comes out unchanged.
        end = end == std::string::npos ? out.size() : end + 1;
        const std::string line = out.substr(pos, end - pos);
        res += stamped(line) ? stamp + line.substr(26) : line;
        pos = end;
    }
    return res;
}

}  // namespace

std::string stripstamps(const std::string& out)
{
    return restamp(out, "");
}

// Makes output comparable between runs: stamps become "T: " and the number after "line: " becomes
// N, so "line: 42" reads "line: N".
std::string normalize(const std::string& out)
{
    std::string res = restamp(out, "T: ");
    for (std::size_t at = res.find("line: "); at != std::string::npos;
         at = res.find("line: ", at + 1)) {
        std::size_t digits = at + 6, stop = digits;
        while (stop < res.size() && std::isdigit(static_cast<unsigned char>(res[stop]))) ++stop;
        if (stop > digits) res.replace(digits, stop - digits, "N");
    }
    return res;
}

// Compares the whole text with a pattern in which <N> stands for one or more digits. For "took <N>
// ms" and "took 15 ms", "took " moves t to 5, the digits move it to 7 and " ms" to 10, the end of
// the text. The digits are taken greedily, so a pattern with a digit right after <N> cannot match.
bool matches(const std::string& text, const std::string& pattern)
{
    std::size_t t = 0, p = 0;
    while (true) {
        const std::size_t hole = pattern.find("<N>", p);
        const std::string piece = pattern.substr(p, hole == std::string::npos ? hole : hole - p);
        if (text.compare(t, piece.size(), piece) != 0) return false;
        t += piece.size();
        if (hole == std::string::npos) return t == text.size();
        const std::size_t digits = t;
        while (t < text.size() && text[t] >= '0' && text[t] <= '9') ++t;
        if (t == digits) return false;
        p = hole + 3;
    }
}

void expectmessages(const std::vector<std::string>& got, const std::vector<std::string>& want,
                    const std::string& what)
{
    const std::string head = what.empty() ? "" : what + "\n";
    // Unequal sizes end this function, since the loop indexes both vectors; the calling test
    // itself goes on.
    ASSERT_EQ(got.size(), want.size()) << head << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(matches(got[i], want[i])) << head << got[i] << "\n  vs " << want[i];
    }
}

std::string logto(const tempdir& dir, unsigned loglevel)
{
    // Creating the file empty lets a test read the log before anything is written. A second call
    // with the same directory clears the earlier log.
    const std::string path = dir.write("log", "");
    ldiflogsetup({loglevel, path, -1});
    return path;
}

loadedconfig loadconfig(const tempdir& dir, unsigned loglevel,
                        const std::map<std::string, std::string>& global,
                        const std::map<std::string, std::string>& profile)
{
    ldiflogsetup({});
    configptr cfg = ldifparseconf(config(global, profile));
    // The log file is set up only after parsing, so it starts empty and what building the rules
    // logs can go there.
    std::string log = logto(dir, loglevel);
    profilerules rules(cfg->profile("test"));
    return {std::move(cfg), std::move(rules), std::move(log)};
}

// Gives an empty string when no log file is set, but throws if the file that is set cannot be
// opened.
std::string logtext()
{
    const auto& path = ldiflogsettings().logfile;
    return path ? readfile(*path) : std::string();
}

}  // namespace testutil
