/*
 * Owns file descriptors, and opens or judges files by descriptor instead of by name.
 * ldifsystemfile and ldifreopen both go through the descriptor's link under /proc/self/fd, so they
 * need /proc mounted, while ldifopenbeneath leaves the limits on a path to the kernel. A failed
 * open comes back as an invalid filedesc.
 */
#include "ldapfile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

filedesc::~filedesc()
{
    if (fd_ >= 0) ::close(fd_);
}

filedesc& filedesc::operator=(filedesc&& other) noexcept
{
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

int filedesc::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

namespace {

std::string selfpath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

bool within(std::string_view path, std::string_view dir)
{
    // The prefix must end at a path boundary: "/dev" covers "/dev/null" but not "/device".
    return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

bool ldifsystemfile(int fd)
{
    // The kinds of file system first: they hold wherever they are mounted.
    struct statfs fs;
    if (fstatfs(fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC))
        return true;
    // The devices' folder is an ordinary tmpfs: its place tells it.
    char buf[PATH_MAX];
    // readlink writes no terminator and cuts a long path silently, so a full buffer counts as cut.
    const ssize_t n = readlink(selfpath(fd).c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return false;
    const std::string_view path(buf, static_cast<std::size_t>(n));
    for (std::string_view system : {"/proc", "/sys", "/dev"})
        if (within(path, system)) return true;
    return false;
}

filedesc ldifopenbeneath(int dirfd, const std::string& path, int flags)
{
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return filedesc(static_cast<int>(syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how)));
}

filedesc ldifreopen(int pathfd, int flags)
{
    return filedesc(::open(selfpath(pathfd).c_str(), flags));
}
