// Shared set-up of the fuzz targets: a quiet log and a check that turns a
// broken property into a crash libFuzzer reports.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "ldaplog.h"

namespace fuzzutil {

// Level 0 only, on standard output: rejected input logs at level 0.
// scripts/fuzz.sh runs the targets with -close_fd_mask=1, which sends
// standard output to /dev/null (cheaper than a log file, which is opened for
// every line); a crash input run by hand shows its log lines.
inline void quietlog()
{
    ldiflogsetup({});
}

// A property every input must keep; a broken one is a finding.
inline void check(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

}  // namespace fuzzutil
