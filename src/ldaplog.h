// Logging: one call for every message of the program, with a level filter,
// sanitising, a fixed cut and three sinks (syslog, log file, stdout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

// An open stdio file, closed when the handle goes.
struct fileclose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using fileptr = std::unique_ptr<std::FILE, fileclose>;

// Process-wide settings made by the command line and read everywhere.
struct settings {
    std::string configfile;                // set from -c, or the default path
    unsigned loglevel = 0;                 // unsigned threshold
    std::optional<std::string> ldiffile;   // none: standard input
    std::optional<std::string> logfile;    // none: no log file
    std::optional<std::string> profile;    // required
    int facility = -1;                     // syslog facility code, -1 none
};

extern settings gsettings;

// Levels in use: 0 errors, 1 summaries, 2 detail.
void ldiflog(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Logs one attribute value. The format holds two %s: the name and the
// value. The value is shown up to its first NUL byte; data may be null.
void ldiflogval(unsigned level, const char* format, const char* name, const char* data,
                std::uint64_t length);

// Turns a formatted message into the printable text written to the sinks.
std::string ldiflogsanitize(const char* text, std::size_t length);

// Ends the process with status 1 after a fatal condition has been logged.
[[noreturn]] void ldiffatal();
