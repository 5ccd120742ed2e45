// The driver: command line, version banner, usage text and run sequence.
#pragma once

#include <optional>
#include <string>

// What the command line sets.
struct options {
    std::string configfile;               // set from -c, or the default path
    unsigned loglevel = 0;                // unsigned threshold
    std::optional<std::string> ldiffile;  // none: standard input
    std::optional<std::string> logfile;   // none: no log file
    std::optional<std::string> profile;   // required
    int facility = -1;                    // syslog facility code, -1 none
    bool dryrun = false;                  // -n: nothing applied online
    std::optional<std::string> summary;   // -j: the JSON summary's path, "-" standard error
    unsigned lockwait = 0;                // -w: seconds to wait for the lock
};

// Syslog facility code for a name ("local0" to "local7"), or -1.
int ldiffacility(const char* name);
void ldifversion();
void ldifusage();
// The default configuration path, under the installation's data directory.
std::string ldifdefaultconfig();
// Runs the program; returns the exit status.
int korvanemain(int argc, char** argv);
