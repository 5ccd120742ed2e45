// Tests of the test harness itself: the throwaway slapd, the LDAP helpers and
// the process, file and configuration helpers of testutil.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testutil.h"

namespace {

using testutil::runresult;

// A wrong host, port or suffix would also break the searches that follow, so the address fields
// are pinned first. They are then proved against the live server with an anonymous read and a
// failed bind.
TEST(Harness, ServerAnswersOnLoopbackOnly)
{
    KORVANE_REQUIRE_LDAP();
    const auto& env = *testutil::ldapenvironment();
    EXPECT_EQ(env.host, "127.0.0.1");
    EXPECT_EQ(env.url, "ldap://127.0.0.1:" + env.port + "/");
    EXPECT_EQ(env.suffix, "dc=example,dc=com");

    // Anonymous read of the root DSE at 127.0.0.1:port names our suffix.
    const runresult root =
        testutil::run({"ldapsearch", "-x", "-LLL", "-H", "ldap://127.0.0.1:" + env.port, "-b", "",
                       "-s", "base", "namingContexts"});
    // ASSERT stops here when the search itself fails, because the check for the suffix in its
    // output would mean nothing then.
    ASSERT_EQ(root.status, 0) << root.err;
    EXPECT_NE(root.out.find("namingContexts: " + env.suffix), std::string::npos) << root.out;

    // The root DN needs its password: a wrong one is refused (invalidCredentials).
    const runresult wrong =
        testutil::run({"ldapsearch", "-x", "-LLL", "-H", env.url, "-D", env.rootdn, "-w",
                       env.rootpw + "x", "-b", env.suffix, "-s", "base"});
    // ldapsearch exits with the LDAP result code, so the refusal shows up directly as the process
    // status. Appending "x" to the real password guarantees a value that differs from it.
    EXPECT_EQ(wrong.status, 49) << wrong.out << wrong.err;

    // The password never appears in the server's configuration, only its hash.
    const std::string envfile = std::getenv("KORVANE_LDAP_ENV");
    // The server's config.ldif lies in the same directory as the environment file, so its path is
    // derived from the variable naming that file.
    const std::string dir = std::filesystem::path(envfile).parent_path().string();
    const std::string conf = testutil::readfile(dir + "/config.ldif");
    EXPECT_EQ(conf.find(env.rootpw), std::string::npos);
    // This positive match also backs the negative one above: an empty or unrelated file would pass
    // the absence check, but not this one.
    EXPECT_NE(conf.find("olcRootPW: {SSHA}"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(envfile.c_str(), &st), 0);
    // st_mode also carries the file type bits, so they are masked off before comparing. 0600 means
    // that only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A server whose owner is killed before it can stop it (a test ended by a
// timeout) is stopped by the owner's watcher, and only then.
TEST(Harness, ServerEndsWithItsKilledOwner)
{
    // This test starts a server of its own in a temporary directory and does not use the shared
    // one, since it kills the owner on purpose.
    testutil::tempdir tmp;
    const std::string dir = tmp.file("slapd");
    const std::string start = std::string(KORVANE_SOURCE_DIR) + "/scripts/slapd-start.sh";
    // The owner starts the server, says so, then waits for its end.
    const std::string fifo = tmp.file("started");
    // The FIFO must exist before the fork. Opening it for reading blocks until the child opens it
    // for writing, so it serves as the signal that the start script has finished, and it carries
    // that script's exit code.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    // In the child, $$ is the shell's pid, which equals the pid fork() returned to the parent. The
    // final exec keeps that pid for sleep, so the process named in SLAPD_OWNER_PID is exactly the
    // one killed later. If exec fails, _exit leaves without running the destructors and exit
    // handlers inherited from the test process, which would otherwise remove the parent's
    // temporary directory.
    if (owner == 0) {
        const std::string cmd = "SLAPD_OWNER_PID=$$ bash '" + start + "' '" + dir +
                                "' >/dev/null 2>&1; echo $? >'" + fifo + "'; exec sleep 600";
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::ifstream started(fifo);
    std::string rc;
    std::getline(started, rc);
    ASSERT_EQ(rc, "0") << "slapd-start.sh failed";
    const int pid = std::stoi(testutil::readenvfile(dir + "/env").at("SLAPD_PID"));
    // Signal 0 delivers nothing; it only asks whether the process exists.
    ASSERT_EQ(::kill(pid, 0), 0);

    // While the owner lives, the server runs.
    ::sleep(2);
    // Still running after two seconds with a live owner: this covers the "only then" half, that
    // the watcher does not stop the server early.
    EXPECT_EQ(::kill(pid, 0), 0);
    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    int status = 0;
    // Reaping matters: until waitpid collects it, the killed child remains a zombie whose pid
    // still exists, and a probe by pid would take it for alive.
    ASSERT_EQ(::waitpid(owner, &status, 0), owner);

    bool gone = false;
    // Polls up to 300 times at 100 ms, so the server gets about 30 seconds to stop, but the loop
    // ends as soon as it has gone.
    for (int i = 0; i < 300 && !gone; ++i) {
        // Only ESRCH proves that the process has gone; another error such as EPERM would mean that
        // it still exists.
        gone = ::kill(pid, 0) != 0 && errno == ESRCH;
        if (!gone) ::usleep(100000);
    }
    EXPECT_TRUE(gone) << "slapd " << pid << " outlived its owner";
    // Keeps a failed test from leaving a server behind. It has to run before tmp is destroyed,
    // since the stop script is given a directory inside it.
    if (!gone)
        testutil::run({"bash", std::string(KORVANE_SOURCE_DIR) + "/scripts/slapd-stop.sh", dir});
}

TEST(Harness, AddModifyDumpAndDeleteSubtree)
{
    KORVANE_REQUIRE_LDAP();
    // Declared outside the block so that the name survives the tree object and can be looked up
    // after its destructor has run.
    std::string dn;
    {
        testutil::ldapsubtree tree;
        dn = tree.dn;
        // Holds only if uniquename() gives the same string when called again within one test.
        EXPECT_EQ(dn, "ou=" + testutil::uniquename() + "," + testutil::ldapenvironment()->suffix);

        // Entries and values added in one order...
        const std::string ldif = "dn: uid=zoe," + dn +
                                 "\n"
                                 "objectClass: inetOrgPerson\n"
                                 "uid: zoe\n"
                                 "sn: Zed\n"
                                 "cn: Zoe Zed\n"
                                 "mail: zoe@example.com\n"
                                 "\n"
                                 "dn: uid=adam," +
                                 dn +
                                 "\n"
                                 "objectClass: inetOrgPerson\n"
                                 "uid: adam\n"
                                 "sn: Ant\n"
                                 "cn: Adam Ant\n"
                                 "telephoneNumber: +33 1 00 00 00 02\n"
                                 "telephoneNumber: +33 1 00 00 00 01\n";
        const runresult add = testutil::ldapadd(ldif);
        ASSERT_EQ(add.status, 0) << add.err;

        // ...dump the same as the same content written in another order.
        const std::string expected = testutil::sortldif("dn: uid=adam," + dn +
                                                        "\n"
                                                        "telephoneNumber: +33 1 00 00 00 01\n"
                                                        "cn: Adam Ant\n"
                                                        "sn: Ant\n"
                                                        "uid: adam\n"
                                                        "objectClass: inetOrgPerson\n"
                                                        "telephoneNumber: +33 1 00 00 00 02\n"
                                                        "\n"
                                                        "dn: uid=zoe," +
                                                        dn +
                                                        "\n"
                                                        "mail: zoe@example.com\n"
                                                        "cn: Zoe Zed\n"
                                                        "sn: Zed\n"
                                                        "uid: zoe\n"
                                                        "objectClass: inetOrgPerson\n");
        // Scope "one" lists only the children, so the organizational unit itself is not in the
        // expected text.
        EXPECT_EQ(testutil::ldapdump(dn, "one"), expected);
        // Entries come sorted by DN, the dn line first.
        EXPECT_EQ(expected.rfind("dn: uid=adam,", 0), 0u) << expected;

        // Filter and attribute selection are passed through.
        EXPECT_EQ(testutil::ldapdump(dn, "sub", "(uid=zoe)", {"mail"}),
                  "dn: uid=zoe," + dn + "\nmail: zoe@example.com\n\n");

        // ldapmodify from stdin and from a file.
        const runresult mod = testutil::ldapmodify(
            "dn: uid=zoe," + dn + "\nchangetype: modify\nreplace: mail\nmail: z@example.com\n");
        ASSERT_EQ(mod.status, 0) << mod.err;
        testutil::tempdir tmp;
        // write() returns the full path of the file it creates, which is what ldapmodify_file
        // takes.
        const runresult modf = testutil::ldapmodify_file(
            tmp.write("del.ldif", "dn: uid=adam," + dn + "\nchangetype: delete\n"));
        ASSERT_EQ(modf.status, 0) << modf.err;
        // A single result checks both changes: zoe has the new address and adam is no longer
        // listed.
        EXPECT_EQ(testutil::ldapdump(dn, "one", "(objectClass=*)", {"mail"}),
                  "dn: uid=zoe," + dn + "\nmail: z@example.com\n\n");

        // A failing change reports its LDAP result code (68: already exists).
        const runresult again =
            testutil::ldapadd("dn: " + dn + "\nobjectClass: organizationalUnit\nou: x\n");
        EXPECT_EQ(again.status, 68) << again.err;
    }
    // The destructor removed the subtree with its entries.
    EXPECT_EQ(testutil::ldapdump(dn, "base"), "");
}

TEST(Harness, SubschemaHasAttributeTypes)
{
    KORVANE_REQUIRE_LDAP();
    // attributeTypes is an operational attribute, which a search does not return unless it is
    // asked for by name.
    const std::string dump =
        testutil::ldapdump("cn=Subschema", "base", "(objectClass=subschema)", {"attributeTypes"});
    ASSERT_EQ(dump.rfind("dn: cn=Subschema\n", 0), 0u) << dump.substr(0, 200);
    // core, cosine, inetorgperson and nis schemas are loaded.
    for (const char* oid :
         {"( 2.5.4.3 NAME ( 'cn' 'commonName' )",
          "( 0.9.2342.19200300.100.1.1 NAME ( 'uid' 'userid' )",
          "( 0.9.2342.19200300.100.1.3 NAME ( 'mail' 'rfc822Mailbox' )",
          "( 2.16.840.1.113730.3.1.241 NAME 'displayName'", "( 1.3.6.1.1.1.1.0 NAME 'uidNumber'"}) {
        EXPECT_NE(dump.find("attributeTypes: " + std::string(oid)), std::string::npos) << oid;
    }
}

// run(): exit codes, signals, both output streams, input, environment, and
// outputs and inputs far larger than a pipe buffer.
struct runcase {
    const char* name;
    std::vector<std::string> argv;
    std::string input;
    // Entries have the form NAME=value; the value may itself contain "=".
    std::vector<std::string> env;
    int status;
    std::string out;  // expected stdout ("" with outsize: only the size is checked)
    std::size_t outsize;
    std::string errpart;  // must occur in stderr
};

TEST(Harness, RunTable)
{
    // 3145745 bytes. The odd 17 keeps the size from being a multiple of any power-of-two buffer,
    // so the last chunk is a partial one.
    const std::string big(3 * 1024 * 1024 + 17, 'x');
    // A death by signal is reported as 128 plus its number, as shells do: SIGTERM gives 143. The
    // cases with two big streams need run() to drain both at once, since a child blocked on one
    // full pipe would never finish the other. With "true", the child exits without reading, so
    // writing its input must survive a closed pipe.
    const std::vector<runcase> cases{
        {"exit status", {"sh", "-c", "exit 3"}, "", {}, 3, "", 0, ""},
        {"signal", {"sh", "-c", "kill -TERM $$"}, "", {}, 128 + 15, "", 0, ""},
        {"two streams", {"sh", "-c", "printf out; printf err >&2"}, "", {}, 0, "out", 3, "err"},
        {"input echoed", {"cat"}, "line1\nline2\n", {}, 0, "line1\nline2\n", 12, ""},
        {"big input and output", {"cat"}, big, {}, 0, big, big.size(), ""},
        {"big stdout and stderr",
         {"sh", "-c", "head -c 2000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo done >&2"},
         "",
         {},
         0,
         "",
         2000000,
         "done"},
        {"input not read", {"true"}, big, {}, 0, "", 0, ""},
        {"environment",
         {"sh", "-c", "printf %s \"$KORVANE_T1-$HOME\""},
         "",
         {"KORVANE_T1=v=1", "HOME=/h"},
         0,
         "v=1-/h",
         6,
         ""},
        {"missing program", {"/nonexistent/korvane-nothing"}, "", {}, 127, "", 0, "cannot execute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const runresult r = testutil::run(c.argv, c.input, c.env);
        EXPECT_EQ(r.status, c.status) << r.err.substr(0, 500);
        EXPECT_EQ(r.out.size(), c.outsize);
        if (!c.out.empty()) {
            // EXPECT_TRUE instead of EXPECT_EQ, so that a mismatch prints 100 bytes and not
            // megabytes.
            EXPECT_TRUE(r.out == c.out) << r.out.substr(0, 100);
        }
        // An empty errpart is found at position 0, so cases without one pass whatever stderr
        // holds.
        EXPECT_NE(r.err.find(c.errpart), std::string::npos) << r.err.substr(0, 500);
    }
}

TEST(Harness, TempdirAndFilesAreBinarySafe)
{
    std::string path;
    {
        testutil::tempdir t;
        path = t.path;
        ASSERT_TRUE(std::filesystem::is_directory(path));
        // The explicit length is required: built from the literal alone, the string would end at
        // the embedded NUL, after "a".
        const std::string bytes("a\0b\xff\r\n\xe9", 7);
        const std::string f = t.write("sub.bin", bytes);
        EXPECT_EQ(f, t.file("sub.bin"));
        EXPECT_EQ(testutil::readfile(f), bytes);
        std::filesystem::create_directory(t.file("nested"));
        testutil::writefile(t.file("nested/x"), "y");
        EXPECT_EQ(testutil::readfile(t.file("nested/x")), "y");
        EXPECT_THROW(testutil::readfile(t.file("missing")), std::runtime_error);
    }
    // The directory still held a file and a nested directory, so its removal has to be recursive.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Harness, ConfigHasEveryKeyOnceWithOverridesAndOmissions)
{
    // An empty value asks for the key to be left out, as with iconv and addentry, while a key
    // outside the standard list, such as extra, is added.
    const std::string text =
        testutil::config({{"onlineupdate", "yes"}, {"iconv", ""}},
                         {{"scope", "one"}, {"addentry", ""}, {"extra", "1"}}, "people");
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> sections;
    std::map<std::string, int> count;
    std::map<std::string, std::string> value;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line.front() == '[') {
            sections.push_back(line);
            continue;
        }
        const auto colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        // Prefixing the section header keeps equal key names in different sections apart, for
        // example "[people]scope". A header must come before the first key, or there is no section
        // to take.
        const std::string key = sections.back() + line.substr(0, colon);
        // Counting is what reveals duplicates, since the value map would silently keep the last
        // one.
        ++count[key];
        value[key] = line.substr(colon + 2);
        EXPECT_FALSE(value[key].empty()) << line;
        EXPECT_EQ(value[key].find('#'), std::string::npos) << line;
    }
    EXPECT_EQ(sections, (std::vector<std::string>{"[global]", "[people]"}));
    // operator[] yields 0 for a key that was never seen, so a missing key fails as 0 against 1,
    // and the omitted iconv passes as 0.
    for (const auto& k : testutil::globalkeys())
        EXPECT_EQ(count["[global]" + k], k == "iconv" ? 0 : 1) << k;
    for (const auto& k : testutil::profilekeys())
        EXPECT_EQ(count["[people]" + k], k == "addentry" ? 0 : 1) << k;
    // Fixed sizes catch a key dropped from these lists, which the loops above could not notice.
    // Adding a key means changing the number here.
    EXPECT_EQ(testutil::globalkeys().size(), 17u);
    EXPECT_EQ(testutil::profilekeys().size(), 12u);
    EXPECT_EQ(value["[global]onlineupdate"], "yes");
    EXPECT_EQ(value["[global]offlineupdate"], "no");
    EXPECT_EQ(value["[people]scope"], "one");
    EXPECT_EQ(value["[people]extra"], "1");
    // This test also runs without a server; the connection values are compared only when there is
    // one.
    if (const auto* env = testutil::ldapenvironment()) {
        EXPECT_EQ(value["[global]ldapport"], env->port);
        EXPECT_EQ(value["[global]rootpw"], env->rootpw);
        EXPECT_EQ(value["[people]basedn"], env->suffix);
    }
}

}  // namespace
