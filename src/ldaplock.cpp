/*
 * Takes exclusive flock locks by trying without blocking until a deadline, and ends the run
 * through ldiffatal(), which throws, when the lock cannot be had.
 */
#include "ldaplock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "ldaplog.h"

namespace {
constexpr const char* unit = "ldaplock";
}

runlock::~runlock()
{
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

runlock& runlock::operator=(runlock&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        // Left set, it would let other's destructor close the descriptor now owned here, and the
        // lock would go with it.
        other.fd_ = -1;
    }
    return *this;
}

void ldiftakelock(int fd, const std::string& path, unsigned wait)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    // Saved at once, since the logging below may change errno.
    int err = errno;
    if (err == EWOULDBLOCK && wait > 0) {
        ldiflog(1, "waiting up to %u seconds for the lock on %s", wait, path.c_str());
        // Asked again every tenth of a second: the run starts soon after the
        // other one ends, and no signal or timer of the process is taken.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
        // An error other than EWOULDBLOCK ends the wait early; with wait 1, about ten tries fit
        // in.
        while (err == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
            err = errno;
        }
    }
    if (err == EWOULDBLOCK) {
        ldiflog(0, "error: another run holds the lock on %s, exiting", path.c_str());
        ldiffatal();
    }
    ldiflog(0, "flock() of %s failed: file: %s, line: %d", path.c_str(), unit, __LINE__);
    ldiflog(0, "strerror(): %s", std::strerror(err));
    ldiffatal();
}

runlock ldiflockconfig(const std::string& path, unsigned wait)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return runlock();
    // Owned before the lock is tried, so that the exception of a failed attempt still closes the
    // descriptor.
    runlock lock(fd);
    ldiftakelock(fd, path, wait);
    return lock;
}
