// The driver: command line, version banner, usage text and run sequence.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "ldapcmp.h"
#include "ldapentry.h"
#include "ldaphandle.h"
#include "ldapjournal.h"
#include "ldapschema.h"
#include "ldapsummary.h"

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

// What the driver holds for one run.
struct runcontext {
    std::time_t starttime = 0;
    std::time_t endtime = 0;
    entrylist entries;
    changelist changes;
    ldapsession ld;
    schemalist schema;
    std::unique_ptr<runjournal> journal;  // when the configuration names one
    runsummary summary;                   // what the run did, as far as it got
    bool summarywritable = false;         // the -j path passed its check
};

// Syslog facility code for a name ("local0" to "local7"), or -1.
int ldiffacility(const char* name);
void ldifversion();
void ldifusage();
// The default configuration path, under the installation's data directory.
std::string ldifdefaultconfig();
// Runs the program; returns the exit status.
int korvanemain(int argc, char** argv);
