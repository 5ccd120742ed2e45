/*
 * Turns the result code of each online request into log lines and, on failure, into a reason text
 * handed back to the caller. Success is logged at level 2, the details of a failure at level 1 and
 * its one-line summary at level 0. When the lines were captured in a changereport, publish replays
 * them first and then calls the watcher.
 */
#include "ldapreport.h"

namespace {

constexpr const char* valline = "                 %s: %s";

}  // namespace

const entrywords addwords{"addition", "error:   onlineadd    of ", "success: add     ", "add"};
const entrywords deletewords{"deletion", "error: onlinedelete of ", "success: delete  ", "delete"};
const entrywords renamewords{"rename", "error: onlinerename of ", "success: rename  ", "rename"};

std::string ldiffailreason(int rc, const std::string& diagnostic)
{
    std::string reason = ldap_err2string(rc);
    if (!diagnostic.empty()) reason += " (" + diagnostic + ")";
    return reason;
}

std::string ldifreportfailure(const char* kind, const std::string& dn, int rc,
                              const std::string& diag)
{
    std::string reason = ldiffailreason(rc, diag);
    ldiflog(0, "error: %s of %s failed: %s", kind, dn.c_str(), reason.c_str());
    return reason;
}

// Success leaves outcome untouched and so relies on applied starting out true. When several
// requests share one outcome, a later success does not hide an earlier failure, but a later
// failure replaces the reason.
void ldifreportentry(const entrywords& words, const std::string& dn, int rc,
                     const std::string& diag, changeoutcome& outcome)
{
    if (rc == LDAP_SUCCESS) {
        ldiflog(2, "%s%s", words.done, dn.c_str());
        return;
    }
    ldiflog(1, "%s%s", words.failed, dn.c_str());
    ldiflogresult(1, rc, diag);
    outcome.applied = false;
    outcome.reason = ldifreportfailure(words.kind, dn, rc, diag);
}

void ldifreportattr(const std::string& dn, const attrchange& m)
{
    ldiflog(2, "success: %-7s %s", m.opname, dn.c_str());
    // A null list gets its own line, while an empty list gives no value line at all. The views
    // need not end in a null byte, so the size goes along with the data.
    if (m.values != nullptr)
        for (std::string_view v : *m.values)
            ldiflogval(2, valline, m.attr->c_str(), v.data(), v.size());
    else
        ldiflog(2, "                 %s: [no deletion value]", m.attr->c_str());
}

std::string ldifreportmodify(const std::string& dn, const attrchange& m, int rc,
                             const std::string& diag)
{
    if (rc == LDAP_SUCCESS) {
        ldifreportattr(dn, m);
        return {};
    }
    ldiflog(1, "error: onlinemodify of %s", dn.c_str());
    if (m.values != nullptr)
        for (std::string_view v : *m.values)
            ldiflogval(1, valline, m.attr->c_str(), v.data(), v.size());
    ldiflogresult(1, rc, diag);
    const std::string reason = ldifreportfailure("modify", dn, rc, diag);
    return std::string(m.opname) + " " + *m.attr + ": " + reason;
}

void changereport::publish(const deltaentry& e, const changewatcher& watcher)
{
    ldiflogreplay(log);
    if (watched && watcher.after) watcher.after(e, outcome, noted);
    // Tested apart from watched: a non-empty notsent is what triggers this call, and calling an
    // empty std::function would throw.
    if (!notsent.empty() && watcher.notsent) watcher.notsent(e, notsent);
}
