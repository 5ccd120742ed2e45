#include "ldaplock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
        other.fd_ = -1;
    }
    return *this;
}

runlock ldiflockconfig(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return runlock();
    runlock lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    const int err = errno;
    if (err == EWOULDBLOCK) {
        ldiflog(0, "error: another run holds the lock on %s, exiting", path.c_str());
        ldiffatal();
    }
    ldiflog(0, "flock() of %s failed: file: %s, line: %d", path.c_str(), unit, __LINE__);
    ldiflog(0, "strerror(): %s", std::strerror(err));
    ldiffatal();
}
