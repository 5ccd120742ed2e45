#include "korvane.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ldapconf.h"
#include "ldapfilter.h"
#include "ldapiter.h"
#include "ldaplog.h"
#include "ldapmod.h"
#include "ldapread.h"
#include "ldapwrite.h"

namespace {

// What the banner and the start-up line say about the program.
constexpr const char* versionstring = "korvane " KORVANE_VERSION;
constexpr const char* copyright = "Copyright (C) 2026 The korvane developers";
constexpr const char* contact = "<korvane@example.org>";
constexpr const char* notice[] = {
    "This program comes with ABSOLUTELY NO WARRANTY.",
    "This is free software, and you are welcome to redistribute it",
    "under certain conditions; see the file LICENSE that comes with",
    "the program for the licence terms (MIT).",
};

struct facilityrow {
    const char* name;
    int code;
};
constexpr facilityrow facilitytable[] = {
    {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},
    {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
    {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7}, {nullptr, -1},
};

void outofmemory()
{
    ldiflog(0, "calloc() failed file:%s line:%d %s", "korvane", __LINE__, "Cannot allocate memory");
    ldiffatal();
}

}  // namespace

int ldiffacility(const char* name)
{
    for (const facilityrow* r = facilitytable; r->name != nullptr; ++r)
        if (std::strcmp(r->name, name) == 0) return r->code;
    return -1;
}

void ldifversion()
{
    std::printf("%s %s %s\n", versionstring, copyright, contact);
    for (const char* line : notice) std::printf("%s\n", line);
}

void ldifusage()
{
    std::printf("usage: korvane [options] -p profile\n"
                "                 options: -c configfile\n"
                "                 options: -d loglevel 0|1|2\n"
                "                 options: -f ldiffile\n"
                "                 options: -l logfile\n"
                "                 options: -s local[0-7] (syslog facility)\n"
                "                 options: -v (print version and exit)\n");
}

std::string ldifdefaultconfig()
{
    char buf[4096];
    std::snprintf(buf, sizeof buf, "%s/korvane/%s", KORVANE_DATADIR, "korvane.conf");
    return buf;
}

int korvanemain(int argc, char** argv)
{
    std::set_new_handler(outofmemory);
    runcontext run;
    run.starttime = std::time(nullptr);

    int errors = 0;
    bool configgiven = false;
    int c;
    opterr = 1;
    optind = 1;
    // "+": stop at the first argument that is not an option.
    while ((c = getopt(argc, argv, "+c:d:f:l:p:s:vh")) != -1) {
        switch (c) {
        case 'c':
            gsettings.configfile = optarg;
            configgiven = true;
            break;
        case 'd': gsettings.loglevel = static_cast<unsigned>(std::atoi(optarg)); break;
        case 'f': gsettings.ldiffile = optarg; break;
        case 'l': gsettings.logfile = optarg; break;
        case 'p': gsettings.profile = optarg; break;
        case 's':
            gsettings.facility = ldiffacility(optarg);
            if (gsettings.facility == -1) ++errors;
            break;
        case 'v':
            ldifversion();
            return 0;
        case 'h':
            ldifversion();
            ldifusage();
            return 0;
        default:
            ++errors;
            break;
        }
    }
    if (errors > 0 || !gsettings.profile) {
        ldifversion();
        ldifusage();
        return 1;
    }

    ldiflog(1, "%s %s\n", versionstring, contact);
    ldiflog(1, "profile:           [%s]", gsettings.profile->c_str());
    if (!configgiven) gsettings.configfile = ldifdefaultconfig();
    ldifreadconf(gsettings.configfile);

    // Prove the directory before the input is touched.
    ldifconnect(run.ld);
    ldifdisconnect(run.ld);

    ldifread(run.entries, gsettings.ldiffile);
    if (run.entries.empty()) {
        ldiflog(1, "no ldif entries found, normal exit...");
        return 0;
    }

    ldifconnect(run.ld);
    ldifschemaread(run.ld.get(), run.schema);
    ldifschemamapattrs(run.entries, run.schema);
    ldiffiltercheck(run.schema);
    ldifiterldif(run.ld.get(), run.entries, run.changes);
    ldifiterldap(run.ld.get(), run.entries, run.changes);
    ldifentryfree(run.entries);
    ldifdeltastat(run.changes);

    int status = 0;
    if (isyes(getglobal(P_ONLINEUPDATE)))
        status = ldifonlineupdate(run.ld.get(), run.changes, run.schema) != 0 ? 2 : 0;
    if (isyes(getglobal(P_OFFLINEUPDATE))) ldifofflineupdate(run.changes, run.schema);

    ldifschemafree(run.schema);
    ldifdisconnect(run.ld);
    run.endtime = std::time(nullptr);
    ldiflog(1, "time:   %10d seconds", static_cast<int>(run.endtime - run.starttime));
    return status;
}
