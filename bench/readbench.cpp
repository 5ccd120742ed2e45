// Reader benchmark: reads one LDIF file into the entry list and reports the
// time, the CPU time and the peak memory of the process against the file size.
//
//   readbench CONFIG PROFILE LDIFFILE
//
// Prints one line of key=value pairs. Run one process per measurement: the
// peak resident size (ru_maxrss) covers the whole life of the process.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "ldapconf.h"
#include "ldapentry.h"
#include "ldaplog.h"
#include "ldapprofile.h"
#include "ldapread.h"

namespace {

double seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

long currentrsskb()
{
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident < 0 ? -1 : resident * 4;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s CONFIG PROFILE LDIFFILE\n", argv[0]);
        return 2;
    }
    struct stat st;
    if (stat(argv[3], &st) != 0) {
        std::perror(argv[3]);
        return 2;
    }
    const configptr cfg = ldifreadconf(argv[1]);
    const profilerules rules(cfg->profile(argv[2]));

    const long rssbefore = currentrsskb();
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();

    entrylist entries;
    ldifread(entries, std::string(argv[3]), cfg->global().charsets, rules);

    const auto end = std::chrono::steady_clock::now();
    getrusage(RUSAGE_SELF, &after);
    const long rssafter = currentrsskb();

    const double wall = std::chrono::duration<double>(end - start).count();
    const double user = seconds(after.ru_utime) - seconds(before.ru_utime);
    const double sys = seconds(after.ru_stime) - seconds(before.ru_stime);
    const double filemb = static_cast<double>(st.st_size) / 1048576.0;
    const double peakmb = static_cast<double>(after.ru_maxrss) / 1024.0;
    std::printf(
        "entries=%zu filemb=%.1f wall=%.3f user=%.3f sys=%.3f cpu=%.3f "
        "rssbeforemb=%.1f rssaftermb=%.1f peakmb=%.1f peak/file=%.2f\n",
        entries.size(), filemb, wall, user, sys, user + sys, rssbefore / 1024.0, rssafter / 1024.0,
        peakmb, peakmb / filemb);
    return 0;
}
