// Helpers shared by all korvane tests: running programs, temporary folders,
// files, the throwaway slapd of the test run and korvane configuration text.
//
// Where things come from:
// - The korvane binary: the environment variable KORVANE_BIN when set, else
//   the path compiled in by tests/CMakeLists.txt (compile definition
//   KORVANE_BIN_DEFAULT = $<TARGET_FILE:korvane>). So `./build/tests/unit_tests`
//   works without ctest, and KORVANE_BIN can point the tests at another build.
// - The directory server: the environment variable KORVANE_LDAP_ENV names the
//   env file written by scripts/slapd-start.sh (KEY=VALUE lines). ctest sets it
//   for ldap_tests (fixture "slapd", started by the slapd_start test). When it
//   is missing, tests using KORVANE_REQUIRE_LDAP() are skipped with a message.
//   To run ldap_tests by hand:
//     scripts/slapd-start.sh /tmp/sl && KORVANE_LDAP_ENV=/tmp/sl/env build/tests/ldap_tests
//     scripts/slapd-stop.sh /tmp/sl
// - Tests that touch the directory run in parallel (ctest -j2): each works in
//   its own subtree ou=<unique name>,<suffix> (see ldapsubtree, uniquename()).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ldapconf.h"
#include "ldaplog.h"
#include "ldapprofile.h"

namespace testutil {

struct runresult {
    int status = -1;  // exit status, or 128+signal when killed by a signal
    std::string out;  // everything written to stdout
    std::string err;  // everything written to stderr
};

// Runs argv[0] (looked up in PATH when it has no '/') with argv, no shell.
// input is fed to its stdin (then closed); extraenv holds "KEY=VALUE" strings
// added to (or replacing in) the current environment. Never deadlocks on large
// outputs. If the program cannot be started, status is 127 and err says why.
runresult run(const std::vector<std::string>& argv, const std::string& input = "",
              const std::vector<std::string>& extraenv = {});

// Path of the korvane binary under test (see above).
std::string korvanebin();

// Runs the korvane binary with args (argv[0] is added).
runresult korvane(const std::vector<std::string>& args, const std::string& input = "");

// A temporary folder (mkdtemp under $TMPDIR or /tmp), removed recursively with
// everything in it when the object is destroyed.
struct tempdir {
    std::string path;
    tempdir();
    ~tempdir();
    tempdir(const tempdir&) = delete;
    tempdir& operator=(const tempdir&) = delete;
    // Path of a file named name in the folder (the file need not exist).
    std::string file(const std::string& name) const;
    // Writes content to the file named name in the folder (mode 0600);
    // returns its path.
    std::string write(const std::string& name, const std::string& content) const;
};

// Whole file content, bytes as they are. Throws std::runtime_error on failure.
std::string readfile(const std::string& path);
// Writes (replaces) a file with content. Throws std::runtime_error on failure.
void writefile(const std::string& path, const std::string& content);

// The KEY=VALUE lines of an env file written by scripts/slapd-start.sh
// (quotes around a value dropped). Throws std::runtime_error when it cannot
// be read.
std::map<std::string, std::string> readenvfile(const std::string& path);

// The running test server, read from the env file named by KORVANE_LDAP_ENV.
struct ldapenv {
    std::string host, port, url, rootdn, rootpw, suffix;
    std::string schemabase;  // the subschema entry (LDAP_SCHEMABASE, default cn=Subschema)
    std::string server;      // LDAP_SERVER: "slapd" (default) or "389-ds"
};
// nullptr when KORVANE_LDAP_ENV is not set; throws std::runtime_error when it
// is set but the file cannot be read or lacks a key. Read once and cached.
const ldapenv* ldapenvironment();

// Whether the test server is a 389 Directory Server (scripts/dirsrv-start.sh)
// rather than slapd, for the few places where the two differ.
bool dirsrv();

// In a test body (or SetUp): skips the test when there is no test server.
#define KORVANE_REQUIRE_LDAP()                                                       \
    do {                                                                             \
        if (::testutil::ldapenvironment() == nullptr)                                \
            GTEST_SKIP() << "no test directory server: KORVANE_LDAP_ENV is not set " \
                            "(run under ctest, or see tests/testutil.h)";            \
    } while (0)

// The LDAP client tools, bound as the root DN of the test server (password
// passed in a private temporary file with -y). They need ldapenvironment().
// ldapadd / ldapmodify feed ldif on stdin; ldapmodify_file applies a file
// with -f. They run without -c, so they stop at the first error.
runresult ldapadd(const std::string& ldif);
runresult ldapmodify(const std::string& ldif);
runresult ldapmodify_file(const std::string& path);

// Deletes dn and everything below it. A missing dn is fine; any other error is
// reported as a test failure (ADD_FAILURE), never thrown.
void ldapdelete_tree(const std::string& dn);

// The entries of a search as LDIF (ldapsearch -LLL -o ldif-wrap=no): entries
// sorted by their "dn:" line, the other lines of each entry sorted, each entry
// followed by an empty line. Two dumps compare equal whatever the order the
// server returns entries or values in. A base that does not exist gives "".
// attrs: attributes to ask for (empty: all user attributes).
// Throws std::runtime_error when ldapsearch fails otherwise.
std::string ldapdump(const std::string& base, const std::string& scope = "sub",
                     const std::string& filter = "(objectClass=*)",
                     const std::vector<std::string>& attrs = {});

// The objectClass lines of a person, the whole chain of superior classes
// included: some servers (389 Directory Server) store every superior class of
// an entry, so data read from them, and input that such a server leaves
// alone, lists them all.
inline const std::string personclasses =
    "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
    "objectClass: inetOrgPerson\n";

// Sorts LDIF text the way ldapdump does (for building expected values).
std::string sortldif(const std::string& ldif);

// A name unique to the running test (suite and test name, characters outside
// [A-Za-z0-9-] replaced by '-'), plus suffix when given.
std::string uniquename(const std::string& suffix = "");

// Creates ou=<name>,<suffix> (an organizationalUnit), deleting any leftover
// subtree of that name first; returns its DN. Throws on failure.
std::string subtree(const std::string& name);

// RAII subtree: created by the constructor (default name: uniquename()),
// deleted with everything below it by the destructor.
struct ldapsubtree {
    std::string dn;
    ldapsubtree();
    explicit ldapsubtree(const std::string& name);
    ~ldapsubtree();
    ldapsubtree(const ldapsubtree&) = delete;
    ldapsubtree& operator=(const ldapsubtree&) = delete;
};

// The 17 keys of the [global] section and the 12 keys of a profile, in the
// order config() writes them.
const std::vector<std::string>& globalkeys();
const std::vector<std::string>& profilekeys();

// Text of a korvane configuration file: "[global]" with every global key,
// then "[<profilename>]" with every profile key, one "key: value" line each.
// Each key has a default (see testutil.cpp; host, port, root DN and password
// come from the test server when there is one); the maps override them. A key
// whose map value is "" is left out (a missing parameter). Keys in the maps
// that are not known keys are appended at the end of their section.
std::string config(const std::map<std::string, std::string>& global = {},
                   const std::map<std::string, std::string>& profile = {},
                   const std::string& profilename = "test");

// ---- log messages ----
// A log line on stdout or in a log file is "<24-char ctime>: <message>".

// What messages() does with a line shorter than the 26 characters of time
// stamp: keep it as it is, leave it out, or report it as a test failure
// (ADD_FAILURE) and leave it out.
enum class shortline { keep, drop, fail };

// The messages of a log text (a run's stdout or a log file's content): each
// line without its first 26 characters, lines split at '\n' (no empty last
// line for a final newline).
std::vector<std::string> messages(const std::string& out, shortline shortlines = shortline::keep);

// The messages of a log file (see messages()); none when the file does not
// exist.
std::vector<std::string> logmessages(const std::string& path,
                                     shortline shortlines = shortline::keep);

// How many messages of a log text (lines shorter than a time stamp left out)
// match the regular expression pattern as a whole.
int countmessages(const std::string& out, const std::string& pattern);

// Whether a line starts with a real 24-character ctime time stamp and ": ".
bool stamped(const std::string& line);

// The text with the time stamp and its ": " removed from every stamped line.
std::string stripstamps(const std::string& out);

// The text with the time stamp of every stamped line replaced by "T" (the
// line becomes "T: <message>") and the number after every "line: " replaced
// by "N", so that whole outputs can be compared.
std::string normalize(const std::string& out);

// Whether the text matches the pattern, in which "<N>" stands for a number
// (one or more digits); everything else must be equal.
bool matches(const std::string& text, const std::string& pattern);

// Each message must match its pattern (see matches()), and there must be as
// many messages as patterns. what is shown with a failure.
void expectmessages(const std::vector<std::string>& got, const std::vector<std::string>& want,
                    const std::string& what = "");

// ---- in-process configuration ----

// Sends the log to the file "log" in dir, which starts out empty, at the
// given level; returns its path.
std::string logto(const tempdir& dir, unsigned loglevel);

// The text of the current log file ("" when the log goes elsewhere).
std::string logtext();

// A configuration read in-process, the rules of its profile "test" and the
// path of the log file.
struct loadedconfig {
    configptr cfg;
    profilerules rules;
    std::string log;
    const globalconf& global() const { return cfg->global(); }
};

// Reads config(global, profile) in-process from text (no file on disk) and
// sends the log to the file "log" in dir at the given level (see logto).
loadedconfig loadconfig(const tempdir& dir, unsigned loglevel,
                        const std::map<std::string, std::string>& global = {},
                        const std::map<std::string, std::string>& profile = {});

// Puts the log back to its defaults (level 0, standard output) when it goes.
struct logreset {
    logreset() = default;
    ~logreset() { ldiflogsetup({}); }
    logreset(const logreset&) = delete;
    logreset& operator=(const logreset&) = delete;
};

// A fixture for code that takes the profile's rules: load() reads a
// configuration with the given profile parameters in-process, and the log
// goes to the file "log" of the test's folder at level 2.
class profiletest : public ::testing::Test {
protected:
    tempdir dir;
    logreset resetlog;
    std::optional<loadedconfig> loaded;

    void load(const std::map<std::string, std::string>& profile)
    {
        loaded.emplace(loadconfig(dir, 2, {}, profile));
    }
    const profilerules& rules() const { return loaded->rules; }
    void loglevel(unsigned level) const { ldiflogsetup({level, dir.file("log"), -1}); }
    std::vector<std::string> log() const { return logmessages(dir.file("log")); }
    void clearlog() const { std::remove(dir.file("log").c_str()); }
};

}  // namespace testutil
