#include "ldapmod.h"

#include <memory>

#include "ldapconnect.h"
#include "ldaplog.h"
#include "ldapschema.h"

namespace {

constexpr const char* valline = "                 %s: %s";

// Request structures for one LDAPMod; they point into the change list.
struct modrequest {
    std::vector<berval> bvals;
    std::vector<berval*> bptrs;
    LDAPMod mod{};

    modrequest(int op, const std::string& attr, const valuerange* values)
    {
        mod.mod_op = op | LDAP_MOD_BVALUES;
        mod.mod_type = const_cast<char*>(attr.c_str());
        if (values != nullptr) {
            bvals.reserve(values->size());
            for (std::string_view v : *values) {
                berval bv;
                bv.bv_len = v.size();
                bv.bv_val = const_cast<char*>(v.data());
                bvals.push_back(bv);
            }
            for (auto& bv : bvals) bptrs.push_back(&bv);
            bptrs.push_back(nullptr);
            mod.mod_bvalues = bptrs.data();
        }
    }
    modrequest(const modrequest&) = delete;
    modrequest& operator=(const modrequest&) = delete;
};

// One attribute modification as it is sent.
struct attrchange {
    const std::string& attr;
    const valuerange* values;
    int op;
    const char* opname;
};

// The reason of the last request is the server's answer to it only: an
// older one must not show with a request that never got an answer.
void cleardiagnostic(LDAP* ld)
{
    ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, nullptr);
}

// The level-0 line of a failed request: what it was, on which entry, why.
std::string logfailure(const char* kind, const std::string& dn, int rc, const std::string& diag)
{
    std::string reason = ldiffailreason(rc, diag);
    ldiflog(0, "error: %s of %s failed: %s", kind, dn.c_str(), reason.c_str());
    return reason;
}

void logsuccess(const std::string& dn, const attrchange& m)
{
    ldiflog(2, "success: %-7s %s", m.opname, dn.c_str());
    if (m.values != nullptr)
        for (std::string_view v : *m.values)
            ldiflogval(2, valline, m.attr.c_str(), v.data(), v.size());
    else
        ldiflog(2, "                 %s: [no deletion value]", m.attr.c_str());
}

// Sends one modify request for one attribute, logging its outcome; gives
// the result code, and the reason of a failure in why when given.
int modifyone(LDAP* ld, const std::string& dn, const attrchange& m, std::string* why = nullptr)
{
    modrequest req(m.op, m.attr, m.values);
    LDAPMod* mods[] = {&req.mod, nullptr};
    cleardiagnostic(ld);
    int rc = ldap_modify_ext_s(ld, dn.c_str(), mods, nullptr, nullptr);
    ldiflogtimeout(ld, rc, "modification");
    if (rc != LDAP_SUCCESS) {
        ldiflog(1, "error: onlinemodify of %s", dn.c_str());
        if (m.values != nullptr)
            for (std::string_view v : *m.values)
                ldiflogval(1, valline, m.attr.c_str(), v.data(), v.size());
        const std::string diag = ldifdiagnostic(ld);
        ldiflogresult(1, rc, diag);
        const std::string reason = logfailure("modify", dn, rc, diag);
        if (why != nullptr) *why = std::string(m.opname) + " " + m.attr + ": " + reason;
        return rc;
    }
    logsuccess(dn, m);
    return rc;
}

// The session of the online run, reopened once the server has dropped it.
// A server that does not answer in time is treated the same way, once: when
// it does not answer the new session either, the run stops sending.
class onlinesession {
public:
    onlinesession(ldapsession& ld, const sessionopener& reopen) : ld_(ld), reopen_(reopen) {}
    LDAP* get() const { return ld_.get(); }
    // Whether the server stopped answering: nothing more is sent.
    bool stalled() const { return stalled_; }
    int timeouts() const { return timeouts_; }

    // After a request: a lost connection is replaced by a new session, so
    // that the changes after it still reach the server. When that fails,
    // the rest of the run goes on with the lost one and fails as it did.
    void check(int rc)
    {
        if (rc == LDAP_TIMEOUT) {
            ++timeouts_;
            if (timeouts_ > 1 || !reopen_ || !reopened()) stalled_ = true;
            return;
        }
        if (rc != LDAP_SERVER_DOWN || gaveup_ || !reopen_) return;
        ldiflog(1, "warning: connection to the directory lost, opening a new session");
        if (!reopened()) {
            ldiflog(1, "error: no new session, the remaining changes go to the lost one");
            gaveup_ = true;
        }
    }

private:
    bool reopened()
    {
        ldapsession fresh = reopen_();
        if (!fresh) return false;
        ld_ = std::move(fresh);
        return true;
    }

    ldapsession& ld_;
    const sessionopener& reopen_;
    bool gaveup_ = false;
    bool stalled_ = false;
    int timeouts_ = 0;
};

// How the outcome of an add or delete request is logged.
struct entrywords {
    const char* awaited;  // what a timeout names
    const char* failed;   // the start of the failure line
    const char* done;     // the start of the success line
    const char* kind;     // the change, as the level-0 failure line names it
};

// Logs the outcome of an add or delete request for dn; gives 1 when it
// failed.
int entryoutcome(onlinesession& session, int rc, const std::string& dn, const entrywords& words,
                 changeoutcome& outcome)
{
    ldiflogtimeout(session.get(), rc, words.awaited);
    if (rc == LDAP_SUCCESS) {
        ldiflog(2, "%s%s", words.done, dn.c_str());
        return 0;
    }
    ldiflog(1, "%s%s", words.failed, dn.c_str());
    const std::string diag = ldifdiagnostic(session.get());
    ldiflogresult(1, rc, diag);
    outcome = {false, logfailure(words.kind, dn, rc, diag)};
    session.check(rc);
    return 1;
}

// All modifications of one entry in one request, in their order: some
// only succeed together (an object class with the attributes it requires).
// When it fails, they go one by one, each logged and counted as a request
// of its own; gives the number of failed requests.
int modifyentry(onlinesession& session, const std::string& dn, const std::vector<attrchange>& attrs,
                changeoutcome& outcome)
{
    if (attrs.size() == 1) {
        std::string why;
        int rc = modifyone(session.get(), dn, attrs.front(), &why);
        if (rc != LDAP_SUCCESS) outcome = {false, why};
        session.check(rc);
        return rc == LDAP_SUCCESS ? 0 : 1;
    }
    if (attrs.empty()) return 0;
    std::vector<std::unique_ptr<modrequest>> reqs;
    std::vector<LDAPMod*> mods;
    reqs.reserve(attrs.size());
    mods.reserve(attrs.size() + 1);
    for (const attrchange& m : attrs) {
        reqs.push_back(std::make_unique<modrequest>(m.op, m.attr, m.values));
        mods.push_back(&reqs.back()->mod);
    }
    mods.push_back(nullptr);
    cleardiagnostic(session.get());
    int rc = ldap_modify_ext_s(session.get(), dn.c_str(), mods.data(), nullptr, nullptr);
    if (rc == LDAP_SUCCESS) {
        for (const attrchange& m : attrs) logsuccess(dn, m);
        return 0;
    }
    ldiflogtimeout(session.get(), rc, "modification");
    session.check(rc);
    if (session.stalled()) {
        outcome = {false, logfailure("modify", dn, rc, ldifdiagnostic(session.get()))};
        return 1;
    }
    int failed = 0;
    for (const attrchange& m : attrs) {
        if (session.stalled()) {
            ++failed;
            continue;
        }
        std::string why;
        rc = modifyone(session.get(), dn, m, &why);
        if (rc != LDAP_SUCCESS) {
            ++failed;
            if (outcome.applied)
                outcome = {false, why};
            else
                outcome.reason += "; " + why;
        }
        session.check(rc);
    }
    return failed;
}

}  // namespace

std::string ldiffailreason(int rc, const std::string& diagnostic)
{
    std::string reason = ldap_err2string(rc);
    if (!diagnostic.empty()) reason += " (" + diagnostic + ")";
    return reason;
}

int ldifonlinemodify(LDAP* ld, const std::string& dn, const std::string& attr,
                     const valuerange* values, int op, const char* opname)
{
    return modifyone(ld, dn, {attr, values, op, opname}) == LDAP_SUCCESS ? 0 : 1;
}

namespace {

// Sends the addition of an entry, its values from the change list.
int addentry(onlinesession& session, const deltaentry& e)
{
    std::vector<std::unique_ptr<modrequest>> reqs;
    std::vector<LDAPMod*> mods;
    for (const deltamod& m : e.mods) {
        reqs.push_back(std::make_unique<modrequest>(LDAP_MOD_ADD, m.attr, &m.values));
        mods.push_back(&reqs.back()->mod);
    }
    mods.push_back(nullptr);
    cleardiagnostic(session.get());
    return ldap_add_ext_s(session.get(), e.dn.c_str(), mods.data(), nullptr, nullptr);
}

// Renames an entry in one ModifyDN request.
int renameentry(onlinesession& session, const deltaentry& e)
{
    cleardiagnostic(session.get());
    return ldap_rename_s(session.get(), e.dn.c_str(), e.newrdn.c_str(),
                         e.newsuperior.empty() ? nullptr : e.newsuperior.c_str(),
                         e.deleteoldrdn ? 1 : 0, nullptr, nullptr);
}

// After a failed addition that replaced a deleted entry: the entry goes
// back as it was read. Gives 1 when that fails too.
int restoreentry(onlinesession& session, const deltaentry& old)
{
    if (session.stalled()) {
        ldiflog(0, "error: entry deleted and not added back: %s", old.dn.c_str());
        return 1;
    }
    const int rc = addentry(session, old);
    ldiflogtimeout(session.get(), rc, "addition");
    if (rc == LDAP_SUCCESS) {
        ldiflog(0, "warning: replacement failed, entry added back as it was read: %s",
                old.dn.c_str());
        return 0;
    }
    ldiflog(0, "error: replacement failed, entry deleted and not added back: %s", old.dn.c_str());
    ldiflogresult(0, rc, ldifdiagnostic(session.get()));
    session.check(rc);
    return 1;
}

}  // namespace

int ldifonlineupdate(ldapsession& ld, const changelist& changes, const schemalist& schema,
                     const profilerules& rules, bool errfatal, const sessionopener& reopen,
                     const changewatcher& watcher)
{
    int failed = 0;
    int unsent = 0;
    onlinesession session(ld, reopen);
    // Which changes succeeded, by position: a deletion may wait for an
    // addition, an addition may have to undo a deletion.
    std::vector<bool> applied(changes.entries.size(), false);
    for (std::size_t i = 0; i < changes.entries.size(); ++i) {
        const deltaentry& e = changes.entries[i];
        if (e.changetype != CHANGE_ADD && e.changetype != CHANGE_MODIFY &&
            e.changetype != CHANGE_DELETE && e.changetype != CHANGE_RENAME)
            continue;
        // A server that stopped answering gets nothing more.
        if (session.stalled()) {
            ++failed;
            ++unsent;
            continue;
        }
        // A moved entry keeps its old DN until it stands at the new one;
        // nothing goes to a renamed entry's new DN unless it got there.
        if (e.after != nochange && !applied[e.after]) {
            const deltaentry& first = changes.entries[e.after];
            if (first.changetype == CHANGE_RENAME)
                ldiflog(0, "error: change of %s not sent: its rename failed", e.dn.c_str());
            else
                ldiflog(0, "error: onlinedelete of %s not sent: its entry was not added at %s",
                        e.dn.c_str(), first.dn.c_str());
            ++failed;
            continue;
        }
        if (watcher.before) watcher.before(session.get(), e);
        changeoutcome outcome;
        switch (e.changetype) {
            case CHANGE_ADD: {
                const int rc = addentry(session, e);
                const int fault = entryoutcome(
                    session, rc, e.dn,
                    {"addition", "error:   onlineadd    of ", "success: add     ", "add"}, outcome);
                failed += fault;
                applied[i] = fault == 0;
                if (fault != 0 && e.restore != nochange && e.replaces != nochange &&
                    applied[e.replaces])
                    failed += restoreentry(session, changes.restores[e.restore]);
                break;
            }
            case CHANGE_MODIFY: {
                // The mods are views into the change list, which outlives
                // this loop.
                std::vector<deltamod> views(e.mods.begin(), e.mods.end());
                std::vector<attrchange> attrs;
                attrs.reserve(views.size());
                for (const deltamod& m : views) {
                    switch (m.modop) {
                        case MOD_ADD:
                            attrs.push_back({m.attr, &m.values, LDAP_MOD_ADD, "add"});
                            break;
                        case MOD_REPLACE:
                            attrs.push_back({m.attr, &m.values, LDAP_MOD_REPLACE, "replace"});
                            break;
                        case MOD_DELETE: {
                            bool withvalues = ldifschemahasequality(schema, rules, m.attr);
                            attrs.push_back({m.attr, withvalues ? &m.values : nullptr,
                                             LDAP_MOD_DELETE, "delete"});
                            break;
                        }
                        default:
                            break;
                    }
                }
                const int fault = modifyentry(session, e.dn, attrs, outcome);
                failed += fault;
                applied[i] = fault == 0;
                break;
            }
            case CHANGE_RENAME: {
                const int fault = entryoutcome(
                    session, renameentry(session, e), e.dn,
                    {"rename", "error: onlinerename of ", "success: rename  ", "rename"}, outcome);
                failed += fault;
                applied[i] = fault == 0;
                break;
            }
            case CHANGE_DELETE: {
                cleardiagnostic(session.get());
                int rc = ldap_delete_ext_s(session.get(), e.dn.c_str(), nullptr, nullptr);
                const int fault = entryoutcome(
                    session, rc, e.dn,
                    {"deletion", "error: onlinedelete of ", "success: delete  ", "delete"},
                    outcome);
                failed += fault;
                applied[i] = fault == 0;
                break;
            }
            default:
                break;
        }
        if (watcher.after) watcher.after(e, outcome);
    }
    if (session.timeouts() != 0)
        ldiflog(0,
                "error: %d online changes got no answer in time: the directory may have "
                "applied them",
                session.timeouts());
    if (unsent != 0)
        ldiflog(0, "error: directory not answering, %d remaining changes not sent", unsent);
    // Failures must reach a cron mail: at level 0 when there are any.
    ldiflog(failed != 0 ? 0 : 1, "write:  %10d online transactions failed", failed);
    if (failed == 0) return 0;
    if (errfatal) ldiffatal();
    return 1;
}
