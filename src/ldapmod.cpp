#include "ldapmod.h"

#include "ldapapply.h"
#include "ldaplog.h"
#include "ldapplan.h"
#include "ldapstop.h"

int ldifonlineupdate(ldapsession& ld, const changelist& changes, const schemalist& schema,
                     const profilerules& rules, const onlinesettings& settings,
                     const sessionopener& reopen, const changewatcher& watcher)
{
    const std::vector<preparedchange> plan = ldifplanchanges(changes, schema, rules);
    ldapwire wire(ld, reopen);
    const applycounts n = ldifapplyloop(wire, changes, plan, settings.writesinflight, watcher);
    if (n.timeouts != 0)
        ldiflog(0,
                "error: %d online changes got no answer in time: the directory may have "
                "applied them",
                n.timeouts);
    if (n.unsent != 0)
        ldiflog(0, "error: directory not answering, %d remaining changes not sent", n.unsent);
    if (ldifstopsignal() != 0)
        ldiflog(0, "error: stopped by %s, %d remaining changes not sent", ldifstopname(),
                n.stopped);
    // Failures must reach a cron mail: at level 0 when there are any.
    ldiflog(n.failed != 0 ? 0 : 1, "write:  %10d online transactions failed", n.failed);
    // Changes of which the server took some attribute changes and refused
    // others: counted among the failed, named apart.
    if (n.partial != 0) ldiflog(0, "write:  %10d of them partly applied", n.partial);
    if (n.failed == 0) return 0;
    // Stopped by a signal, the run writes what it has and ends with 2.
    if (settings.errfatal && ldifstopsignal() == 0) ldiffatal();
    return 1;
}
