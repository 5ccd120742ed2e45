#include "korvane.h"

#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "ldapcmp.h"
#include "ldapconf.h"
#include "ldapconnect.h"
#include "ldapentry.h"
#include "ldapfilter.h"
#include "ldaphandle.h"
#include "ldapiter.h"
#include "ldapjournal.h"
#include "ldaplock.h"
#include "ldaplog.h"
#include "ldapmod.h"
#include "ldapparse.h"
#include "ldapprofile.h"
#include "ldapread.h"
#include "ldapreview.h"
#include "ldapschema.h"
#include "ldapscoperead.h"
#include "ldapstat.h"
#include "ldapstop.h"
#include "ldapsummary.h"
#include "ldapwrite.h"

namespace {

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
    // The LDIF entries being freed once both passes are done: the run goes
    // on meanwhile, and the thread is waited for at the end. Last, so that
    // it is waited for first.
    std::jthread freeing;
};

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

// The level-0 lines that ended the run, as one text; none when there were none.
std::optional<std::string> endingerror()
{
    std::string text;
    for (const std::string& line : ldiflastlevel0()) text += (text.empty() ? "" : "; ") + line;
    if (text.empty()) return std::nullopt;
    return text;
}

// What every run does once it is over, fatal or not: the journal's footer,
// the summary and, when the log goes where cron does not look, the level-0
// lines of the run on standard error (whatever its status: a refused change
// or an empty export needs a reader as much as a failed bind). Gives the
// final status.
int finishrun(const options& opts, runcontext& run, int status)
{
    run.summary.end = std::time(nullptr);
    if (run.journal) run.journal->footer(run.summary.end, run.summary.delta, status);
    // A path that failed its check was reported then, and stays unwritten.
    if (opts.summary && run.summarywritable) {
        run.summary.status = status;
        try {
            ldifwritesummary(*opts.summary, run.summary);
        } catch (const fatalerror&) {
            // Logged where it was met; monitoring would read an old summary.
            status = 1;
        }
    }
    const logsettings& log = ldiflogsettings();
    if (log.logfile || log.facility != -1) {
        const errorlines logged = ldiflogerrors();
        if (!logged.lines.empty() || logged.dropped != 0) ldiflogreplayerrors(stderr);
    }
    return status;
}

// Whether the changes go online, in the journal's words.
std::string runmode(const options& opts, const outputconf& out)
{
    if (opts.dryrun) return "yes (-n), the changes are computed, not applied";
    if (!out.onlineupdate)
        return "no, but onlineupdate is off: the changes are computed, not applied";
    return "no";
}

// The run sequence after the command line; fatal errors leave it by
// exception, and the driver's caller turns them into status 1.
int runall(const options& opts, bool configgiven, runcontext& run)
{
    if (opts.summary) {
        ldifchecksummary(*opts.summary);
        run.summarywritable = true;
    }
    ldiflog(1, "%s %s\n", versionstring, contact);
    ldiflog(1, "profile:           [%s]", opts.profile->c_str());
    const std::string configpath = configgiven ? opts.configfile : ldifdefaultconfig();
    // Held to the end of the run: two runs of one configuration would work
    // on the same entries.
    const runlock lock = ldiflockconfig(configpath, opts.lockwait);
    const configptr cfg = ldifreadconf(configpath, *opts.profile);
    if (opts.dryrun) ldiflog(1, "dry run:           nothing is applied online");
    const globalconf& global = cfg->global();
    if (global.logwidth) ldiflogsetwidth(global.logwidth);
    profileconf profile = cfg->profile(*opts.profile);
    const outputconf out = ldifprofileoutput(global.output, profile);
    if (out.journal) {
        run.journal = std::make_unique<runjournal>(*out.journal, opts.lockwait);
        run.journal->header(
            {run.starttime, *opts.profile, opts.ldiffile, configpath, runmode(opts, out)});
    }
    const profilerules rules(std::move(profile));
    if (!out.onlineupdate && !out.offlineupdate && !opts.dryrun)
        ldiflog(0,
                "warning: onlineupdate and offlineupdate are both off: this run changes "
                "nothing");
    if (out.offlineupdate) ldifcheckofflinefiles({out.modfile, out.addfile});

    const fileurlpolicy urls = ldiffileurlpolicy(global.fileurls, configpath);

    // Prove the directory before the input is touched. That session then
    // sends the scope read's search at once, and takes in its answers while
    // the input is read.
    run.ld = ldifconnect(global.connect);
    std::unique_ptr<earlyscope> early = ldifearlyscope(run.ld, rules);
    if (run.ld) ldifdisconnect(run.ld);
    readtuning tuning;
    if (early) tuning.between = [&early] { early->pump(); };

    run.summary.read = ldifread(run.entries, opts.ldiffile, global.charsets, rules, &urls, tuning);
    if (run.entries.empty()) {
        // An empty export is most often an upstream failure: say so where
        // cron sees it, though nothing is wrong with the run itself.
        ldiflog(0, "warning: no LDIF entries in the input: nothing compared, nothing deleted");
        ldiflog(1, "no ldif entries found, normal exit...");
        return 0;
    }

    ldifstopcheck("the comparison");
    run.ld = ldifconnect(global.connect);
    ldifschemaread(run.ld.get(), run.schema, global.schema);
    ldiflogaddsecrets(ldifschemasecretnames(run.schema));
    ldifschemamapattrs(run.entries, run.schema, rules);
    ldiffiltercheck(run.schema, rules);
    ldifgroupcheck(run.ld.get(), rules);
    firstpass pass1 = ldifcompareentries(
        run.ld.get(), run.entries, run.changes, rules, run.schema, ldiflogsettings().level,
        [&global] { return ldifsecondconnect(global.connect); }, {.early = early.get()},
        ldifhashthreads(global));
    // The early search's session is needed no more.
    early.reset();
    run.summary.leftalone = pass1.leftalone;
    // Skipped like the records the reader refused, and counted with them.
    run.summary.read->errors += static_cast<int>(pass1.refuseddns);
    ldifstopcheck("the deletion pass");
    ldifkeepskipped(run.ld.get(), run.entries, rules, run.summary.read->skippedfiltervalues,
                    pass1.samedns);
    const std::size_t inscope =
        ldifdeleteunnamed(run.ld.get(), run.entries, run.changes, rules, pass1);
    run.summary.inscope = inscope;
    {
        const signalsblocked blocked;
        try {
            run.freeing =
                std::jthread([list = std::move(run.entries)]() mutable { ldifentryfree(list); });
        } catch (const std::system_error&) {
            // No thread: the entries go with the thread's function, here.
        }
        run.entries.clear();
    }
    run.summary.delta = ldifdeltastat(run.changes, rules.moveentry());
    if (opts.dryrun) {
        ldifpasswordwarning(run.changes, ldifschemapasswords(run.schema));
        // The plan to review before the night is let run: in the log at
        // level 1, and in the summary.
        std::vector<reviewentry> plan = ldifreview(run.changes);
        ldifreviewlog(plan);
        if (opts.summary) run.summary.plan = std::move(plan);
    }
    // Too many deletions: nothing goes online, the files still show them.
    const bool deletionsallowed = ldifdeletionsallowed(run.changes, inscope, rules);
    if (!deletionsallowed) {
        run.summary.maxdeleteexceeded = true;
        run.summary.error = endingerror();
    }

    ldifstopcheck("any change was sent");
    int status = 0;
    const bool online = out.onlineupdate && !opts.dryrun;
    if (online && deletionsallowed) {
        changewatcher watcher;
        watcher.after = [&run, &rules](const deltaentry& e, const changeoutcome& outcome,
                                       const std::string& record) {
            ++(outcome.applied ? run.summary.applied : run.summary.failed);
            if (outcome.partial()) ++run.summary.partial;
            if (run.journal) run.journal->change(e, record, outcome, run.schema, rules);
        };
        // Held back or never sent: failed as well, for whoever counts them.
        watcher.notsent = [&run](const deltaentry& e, const std::string& why) {
            ++run.summary.failed;
            if (run.journal) run.journal->note("not sent: " + e.dn + ": " + why);
        };
        // Only with a journal: the deleted entries are read first.
        if (run.journal)
            watcher.before = [&run, &rules](LDAP* ld, const deltaentry& e) {
                return run.journal->record(ld, e, run.schema, rules);
            };
        status =
            ldifonlineupdate(
                run.ld, run.changes, run.schema, rules, {out.onlineerrfatal, out.writesinflight},
                [&global] { return ldiftryconnect(global.connect); }, watcher) != 0
                ? 2
                : 0;
    } else if (run.journal && !deletionsallowed) {
        run.journal->note("nothing applied online: the entry deletions exceed maxdelete");
    } else if (run.journal) {
        run.journal->computed(
            run.ld.get(), run.changes, run.schema, rules,
            opts.dryrun ? "not applied (dry run)" : "not applied (onlineupdate is off)");
    }
    if (out.offlineupdate)
        ldifofflineupdate(run.changes, run.schema, rules, {out.modfile, out.addfile});
    // Entries left alone (outside group, or another entry where a rename
    // would take them) are a night to look at; so is a run stopped by a
    // signal while it applied the changes.
    if ((pass1.leftalone != 0 || ldifstopsignal() != 0) && status == 0) status = 2;
    if (ldifstopsignal() != 0) run.summary.error = endingerror();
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
        "                 options: -j summaryfile (JSON run summary, - for standard error)\n"
        "                 options: -l logfile\n"
        "                 options: -n (dry run: apply nothing online)\n"
        "                 options: -s local[0-7] (syslog facility)\n"
        "                 options: -v (print version and exit)\n"
        "                 options: -w seconds (wait for another run's lock)\n");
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
    while ((c = getopt_long(argc, argv, "+c:d:f:j:l:np:s:vw:h", longoptions, nullptr)) != -1) {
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
            case 'j':
                opts.summary = optarg;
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
            case 'w': {
                // Whole seconds, at most a day: anything else is a typo.
                char* end = nullptr;
                errno = 0;
                const long seconds = std::strtol(optarg, &end, 10);
                if (errno != 0 || end == optarg || *end != '\0' || seconds < 0 || seconds > 86400)
                    ++errors;
                else
                    opts.lockwait = static_cast<unsigned>(seconds);
                break;
            }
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
    // A stop asked for by SIGTERM or SIGINT ends the run at its next step,
    // with the journal, the offline files and the summary written.
    ldifstopsetup();

    run.summary.start = run.starttime;
    run.summary.profile = *opts.profile;
    run.summary.input = opts.ldiffile;
    run.summary.dryrun = opts.dryrun;
    int status = 1;
    try {
        status = runall(opts, configgiven, run);
    } catch (const fatalerror&) {
        // Logged where it was met; the session, if open, is closed as run
        // goes out of scope.
        run.summary.error = endingerror();
        status = 1;
    }
    return finishrun(opts, run, status);
}
