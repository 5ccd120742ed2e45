// One run per configuration: an exclusive lock on the configuration file,
// held from before it is read to the end of the run.
#pragma once

#include <string>

// An exclusive flock on an open file, released when the object goes.
class runlock {
public:
    runlock() = default;
    explicit runlock(int fd) : fd_(fd) {}
    ~runlock();
    runlock(runlock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    runlock& operator=(runlock&& other) noexcept;
    runlock(const runlock&) = delete;
    runlock& operator=(const runlock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Takes an exclusive lock on the open file fd (named path in messages),
// waiting up to wait seconds (0: not at all) while another process holds
// it; when it still does, the run ends (fatal). The lock lasts as long as
// the open file.
void ldiftakelock(int fd, const std::string& path, unsigned wait);

// Locks the configuration file, waiting up to wait seconds (0: not at all)
// while another process holds the lock; when it still does, the run ends
// (fatal). A file that cannot be opened gives no lock: reading it reports
// that.
runlock ldiflockconfig(const std::string& path, unsigned wait = 0);
