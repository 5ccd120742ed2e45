#include "korvane.h"

#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ldapconf.h"
#include "ldapconnect.h"
#include "ldapfilter.h"
#include "ldapiter.h"
#include "ldaplock.h"
#include "ldaplog.h"
#include "ldapmod.h"
#include "ldapprofile.h"
#include "ldapread.h"
#include "ldapschema.h"
#include "ldapstat.h"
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

// Nothing can be unwound safely without memory: the run ends here.
void outofmemory()
{
    ldiflog(0, "calloc() failed file:%s line:%d %s", "korvane", __LINE__, "Cannot allocate memory");
    std::fflush(stdout);
    std::exit(1);
}

// The run sequence after the command line; fatal errors leave it by
// exception, and the driver's caller turns them into status 1.
int runall(const options& opts, bool configgiven, runcontext& run)
{
    ldiflog(1, "%s %s\n", versionstring, contact);
    ldiflog(1, "profile:           [%s]", opts.profile->c_str());
    const std::string configpath = configgiven ? opts.configfile : ldifdefaultconfig();
    // Held to the end of the run: two runs of one configuration would work
    // on the same entries.
    const runlock lock = ldiflockconfig(configpath);
    const configptr cfg = ldifreadconf(configpath);
    if (opts.dryrun) ldiflog(1, "dry run:           nothing is applied online");
    const globalconf& global = cfg->global();
    const profilerules rules(cfg->profile(*opts.profile));
    if (!global.output.onlineupdate && !global.output.offlineupdate && !opts.dryrun)
        ldiflog(0,
                "warning: onlineupdate and offlineupdate are both off: this run changes "
                "nothing");
    if (global.output.offlineupdate)
        ldifcheckofflinefiles({global.output.modfile, global.output.addfile});

    // Prove the directory before the input is touched.
    run.ld = ldifconnect(global.connect);
    ldifdisconnect(run.ld);

    ldifread(run.entries, opts.ldiffile, global.charsets, rules);
    if (run.entries.empty()) {
        ldiflog(1, "no ldif entries found, normal exit...");
        return 0;
    }

    run.ld = ldifconnect(global.connect);
    ldifschemaread(run.ld.get(), run.schema, global.schema);
    ldiflogaddsecrets(ldifschemasecretnames(run.schema));
    ldifschemamapattrs(run.entries, run.schema, rules);
    ldiffiltercheck(run.schema, rules);
    attrset samedns;
    scopelisting listing;
    ldifcompareentries(run.ld.get(), run.entries, run.changes, rules, run.schema, samedns, listing,
                       [&global] { return ldifsideconnect(global.connect); });
    const std::size_t inscope =
        ldifdeleteunnamed(run.ld.get(), run.entries, run.changes, rules, samedns, listing);
    ldifentryfree(run.entries);
    ldifdeltastat(run.changes);
    // Too many deletions: nothing goes online, the files still show them.
    const bool deletionsallowed = ldifdeletionsallowed(run.changes, inscope, rules);

    int status = 0;
    const outputconf& out = global.output;
    if (out.onlineupdate && !opts.dryrun && deletionsallowed)
        status = ldifonlineupdate(run.ld, run.changes, run.schema, rules, out.onlineerrfatal,
                                  [&global] { return ldiftryconnect(global.connect); }) != 0
                     ? 2
                     : 0;
    if (out.offlineupdate)
        ldifofflineupdate(run.changes, run.schema, rules, {out.modfile, out.addfile});
    if (!deletionsallowed) status = 1;

    ldifschemafree(run.schema);
    ldifdisconnect(run.ld);
    run.endtime = std::time(nullptr);
    ldiflog(1, "time:   %10d seconds", static_cast<int>(run.endtime - run.starttime));
    return status;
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
    std::printf(
        "usage: korvane [options] -p profile\n"
        "                 options: -c configfile\n"
        "                 options: -d loglevel 0|1|2\n"
        "                 options: -f ldiffile\n"
        "                 options: -l logfile\n"
        "                 options: -n (dry run: apply nothing online)\n"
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

    options opts;
    int errors = 0;
    bool configgiven = false;
    int c;
    opterr = 1;
    optind = 1;
    static const option longoptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    // "+": stop at the first argument that is not an option.
    while ((c = getopt_long(argc, argv, "+c:d:f:l:np:s:vh", longoptions, nullptr)) != -1) {
        switch (c) {
            case 'c':
                opts.configfile = optarg;
                configgiven = true;
                break;
            case 'd':
                opts.loglevel = static_cast<unsigned>(std::atoi(optarg));
                break;
            case 'f':
                opts.ldiffile = optarg;
                break;
            case 'l':
                opts.logfile = optarg;
                break;
            case 'n':
                opts.dryrun = true;
                break;
            case 'p':
                opts.profile = optarg;
                break;
            case 's':
                opts.facility = ldiffacility(optarg);
                if (opts.facility == -1) ++errors;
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
    // Any argument left (a file name without -f, say) is a mistake: reading
    // standard input instead would be a silent surprise.
    if (optind < argc) ++errors;
    if (errors > 0 || !opts.profile) {
        ldifversion();
        ldifusage();
        return 1;
    }
    ldiflogsetup({opts.loglevel, opts.logfile, opts.facility});
    // The directory library writes to its socket without MSG_NOSIGNAL: a
    // server that goes away mid-run would kill the process with SIGPIPE,
    // silently and with no status of ours. Ignored, the write fails, and the
    // failure is logged and handled like any lost connection.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        return runall(opts, configgiven, run);
    } catch (const fatalerror&) {
        // Logged where it was met; the session, if open, is closed as run
        // goes out of scope.
        return 1;
    }
}
