// A slapd of a test's own, for tests that need other settings than the
// shared server's, or a server they may stop, crash or watch.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "testutil.h"

namespace testutil {

// A slapd of the test's own, with the environment's extra settings for
// scripts/slapd-start.sh. The destructor continues a server the test has
// stopped and then ends it.
class ownslapd {
public:
    explicit ownslapd(const std::vector<std::string>& settings = {})
    {
        // The server goes with the test process, even one killed before
        // its destructor runs.
        std::vector<std::string> env = settings;
        env.push_back("SLAPD_OWNER_PID=" + std::to_string(::getpid()));
        const runresult r = testutil::run({"bash", script("slapd-start.sh"), folder()}, "", env);
        if (r.status != 0) throw std::runtime_error("slapd-start.sh: " + r.out + r.err);
        env_ = testutil::readenvfile(dir_.file("slapd/env"));
        pid_ = std::stoi(env_.at("SLAPD_PID"));
    }
    ~ownslapd()
    {
        if (paused_) ::kill(pid_, SIGCONT);
        testutil::run({"bash", script("slapd-stop.sh"), folder()});
    }
    ownslapd(const ownslapd&) = delete;
    ownslapd& operator=(const ownslapd&) = delete;

    const std::string& get(const std::string& key) const { return env_.at(key); }
    std::string rootpwfile() const { return dir_.file("slapd/rootpw"); }
    // What slapd writes to its standard error (SLAPD_DEBUG sets how much).
    std::string logfile() const { return dir_.file("slapd/slapd.log"); }

    // The global settings that point korvane at this server.
    std::map<std::string, std::string> korvaneglobal() const
    {
        return {{"ldaphost", get("LDAP_HOST")},
                {"ldapport", get("LDAP_PORT")},
                {"rootdn", get("LDAP_ROOTDN")},
                {"rootpw", get("LDAP_ROOTPW")}};
    }

    // Runs an LDAP client tool bound as the root DN.
    runresult tool(const std::string& name, const std::vector<std::string>& args,
                   const std::string& input = "") const
    {
        std::vector<std::string> argv{
            name, "-x", "-H", get("LDAP_URL"), "-D", get("LDAP_ROOTDN"), "-y", rootpwfile()};
        argv.insert(argv.end(), args.begin(), args.end());
        return testutil::run(argv, input);
    }

    // Kills the server as a crash would and waits until it is gone.
    void crash()
    {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        ASSERT_GE(pidfd, 0) << std::strerror(errno);
        ASSERT_EQ(::kill(pid_, SIGKILL), 0) << std::strerror(errno);
        pollfd p{pidfd, POLLIN, 0};
        const int n = ::poll(&p, 1, 20000);
        ::close(pidfd);
        ASSERT_EQ(n, 1) << "slapd " << pid_ << " outlived SIGKILL";
    }

    // Stops the server: it keeps its connections and answers nothing.
    void pause()
    {
        ASSERT_EQ(::kill(pid_, SIGSTOP), 0) << std::strerror(errno);
        paused_ = true;
    }

private:
    std::string folder() const { return dir_.file("slapd"); }
    static std::string script(const std::string& name)
    {
        return std::string(KORVANE_SOURCE_DIR) + "/scripts/" + name;
    }

    testutil::tempdir dir_;
    std::map<std::string, std::string> env_;
    pid_t pid_ = -1;
    bool paused_ = false;
};

// The suffix entry and ou=<name> below it, as LDIF: the start of a load
// (SLAPD_LOAD) into the empty database of a slapd of a test's own.
inline std::string loadbase(const std::string& name)
{
    return "dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\n"
           "dc: example\no: example\n\ndn: ou=" +
           name + ",dc=example,dc=com\nobjectClass: organizationalUnit\nou: " + name + "\n\n";
}

}  // namespace testutil
