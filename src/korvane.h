// The driver: command line, version banner, usage text and run sequence.
#pragma once

#include <ctime>

#include "ldapcmp.h"
#include "ldapconnect.h"
#include "ldapmisc.h"
#include "ldapschema.h"

// What the driver holds for one run.
struct runcontext {
    std::time_t starttime = 0;
    std::time_t endtime = 0;
    entrylist entries;
    changelist changes;
    ldapsession ld;
    schemalist schema;
};

// Syslog facility code for a name ("local0" to "local7"), or -1.
int ldiffacility(const char* name);
void ldifversion();
void ldifusage();
// The default configuration path, under the installation's data directory.
std::string ldifdefaultconfig();
// Runs the program; returns the exit status unless the process ends earlier.
int korvanemain(int argc, char** argv);
