// Files the program reads on a user's word (file URLs, the password file):
// a name is looked up once, and what was opened is judged, never the name
// again, so no component can be swapped for a link between check and use.
#pragma once

#include <string>

// An open file descriptor, closed when the object goes.
class filedesc {
public:
    filedesc() = default;
    explicit filedesc(int fd) : fd_(fd) {}
    ~filedesc();
    filedesc(filedesc&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    filedesc& operator=(filedesc&& other) noexcept;
    filedesc(const filedesc&) = delete;
    filedesc& operator=(const filedesc&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor over (to fdopen).
    int release();

private:
    int fd_ = -1;
};

// Whether the open file lies under /proc, /sys or /dev: the kernel's and
// the devices' files, which report as regular files but hold the process's
// environment, keys and the like. Judged on the descriptor itself.
bool ldifsystemfile(int fd);

// Opens path (relative) inside the folder of dirfd only: no ".." above it,
// no absolute path and no symbolic link on the way. Gives an invalid
// descriptor and errno (EXDEV: out of the folder, ELOOP: a link) else.
filedesc ldifopenbeneath(int dirfd, const std::string& path, int flags);

// Opens the file of a descriptor opened with O_PATH again for reading, as
// the same file whatever its name now leads to.
filedesc ldifreopen(int pathfd, int flags);
