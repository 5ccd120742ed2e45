/*
 * Sends each change of the online run as one asynchronous request and hands back the answers one
 * at a time. The request methods clear the session's old diagnostic, start the request and pass
 * the outcome to sent, which notes the message id in open_ and, under a time limit, a deadline in
 * deadlines_. next waits up to the earliest deadline and tells by open_ whether a message answers
 * a request still in flight. reopen swaps in a new session and empties both containers, since
 * message ids belong to the session that gave them out.
 */
#include "ldapwire.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "ldapconnect.h"
#include "ldaplog.h"

namespace {

// Request structures for one LDAPMod; they point into the change list.
struct modrequest {
    std::vector<berval> bvals;
    std::vector<berval*> bptrs;
    LDAPMod mod{};

    // Null values leave mod_bvalues null, so the request names the attribute without values; an
    // empty list gives an array with only the closing null. Names and values are not copied, so
    // the change list must live until the request is encoded.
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
            // The pointers are taken once bvals has its final size, because growing it could move
            // the elements.
            for (auto& bv : bvals) bptrs.push_back(&bv);
            bptrs.push_back(nullptr);
            mod.mod_bvalues = bptrs.data();
        }
    }
    // A copy's mod would still point into the vectors of the original.
    modrequest(const modrequest&) = delete;
    modrequest& operator=(const modrequest&) = delete;
};

// The LDAPMod array of one request, ended by a null pointer.
class modarray {
public:
    void push(int op, const std::string& attr, const valuerange* values)
    {
        // Each request sits in its own allocation, so the address kept in mods_ stays valid while
        // reqs_ grows.
        reqs_.push_back(std::make_unique<modrequest>(op, attr, values));
        mods_.push_back(&reqs_.back()->mod);
    }
    LDAPMod** get()
    {
        // The closing null goes into mods_ itself: call this once, after the last push.
        mods_.push_back(nullptr);
        return mods_.data();
    }

private:
    std::vector<std::unique_ptr<modrequest>> reqs_;
    std::vector<LDAPMod*> mods_;
};

// The reason of the last request is the server's answer to it only: an
// older one must not show with a request that never got an answer.
void cleardiagnostic(LDAP* ld)
{
    ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, nullptr);
}

}  // namespace

// Both references are kept, so the caller's session and opener must outlive the wire. A limit of
// zero or less leaves limit_ empty, and then no request gets a deadline.
ldapwire::ldapwire(ldapsession& ld, const sessionopener& reopen) : ld_(ld), reopen_(reopen)
{
    timeval* raw = nullptr;
    if (ldap_get_option(ld.get(), LDAP_OPT_TIMEOUT, &raw) == LDAP_OPT_SUCCESS && raw != nullptr) {
        const ldaptimeval limit(raw);
        if (limit->tv_sec > 0 || limit->tv_usec > 0)
            limit_ =
                std::chrono::seconds(limit->tv_sec) + std::chrono::microseconds(limit->tv_usec);
    }
}

wiresent ldapwire::sent(int rc, int msgid)
{
    // A refused request never enters open_, so next does not count it as in flight.
    if (rc != LDAP_SUCCESS) return {-1, rc, ldifdiagnostic(ld_.get())};
    open_.insert(msgid);
    if (limit_) deadlines_.push_back({steadyclock::now() + *limit_, msgid});
    return {msgid, LDAP_SUCCESS, {}};
}

wiresent ldapwire::add(const deltaentry& e)
{
    LDAP* ld = ld_.get();
    modarray mods;
    for (const deltamod& m : e.mods) mods.push(LDAP_MOD_ADD, m.attr, &m.values);
    cleardiagnostic(ld);
    int msgid = -1;
    const int rc = ldap_add_ext(ld, e.dn.c_str(), mods.get(), nullptr, nullptr, &msgid);
    return sent(rc, msgid);
}

wiresent ldapwire::remove(const std::string& dn)
{
    LDAP* ld = ld_.get();
    cleardiagnostic(ld);
    int msgid = -1;
    const int rc = ldap_delete_ext(ld, dn.c_str(), nullptr, nullptr, &msgid);
    return sent(rc, msgid);
}

wiresent ldapwire::rename(const deltaentry& e)
{
    LDAP* ld = ld_.get();
    cleardiagnostic(ld);
    int msgid = -1;
    const int rc = ldap_rename(ld, e.dn.c_str(), e.newrdn.c_str(),
                               e.newsuperior.empty() ? nullptr : e.newsuperior.c_str(),
                               e.deleteoldrdn ? 1 : 0, nullptr, nullptr, &msgid);
    return sent(rc, msgid);
}

wiresent ldapwire::modify(const std::string& dn, std::span<const attrchange> changes)
{
    LDAP* ld = ld_.get();
    modarray mods;
    for (const attrchange& m : changes) mods.push(m.op, *m.attr, m.values);
    cleardiagnostic(ld);
    int msgid = -1;
    const int rc = ldap_modify_ext(ld, dn.c_str(), mods.get(), nullptr, nullptr, &msgid);
    return sent(rc, msgid);
}

wireanswer ldapwire::next()
{
    LDAP* ld = ld_.get();
    while (!deadlines_.empty() && !open_.contains(deadlines_.front().msgid)) deadlines_.pop_front();
    timeval limit{};
    timeval* wait = nullptr;
    if (!deadlines_.empty()) {
        // A deadline already past gives a wait of zero, so an answer that has arrived is still
        // taken before the request counts as timed out. With 2.5 s left, us is 2500000, split into
        // 2 s and 500000 us.
        const auto left =
            std::max(steadyclock::duration::zero(), deadlines_.front().at - steadyclock::now());
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        limit.tv_sec = static_cast<time_t>(us / 1000000);
        limit.tv_usec = static_cast<suseconds_t>(us % 1000000);
        wait = &limit;
    }
    LDAPMessage* raw = nullptr;
    const int type = ldap_result(ld, LDAP_RES_ANY, LDAP_MSG_ONE, wait, &raw);
    const ldapresult msg(raw);
    if (type == 0) {
        if (deadlines_.empty()) return {};
        const int msgid = deadlines_.front().msgid;
        deadlines_.pop_front();
        // With its id gone from open_, an answer that comes late is passed over below.
        open_.erase(msgid);
        return {wireanswer::kind::timeout, msgid, LDAP_TIMEOUT, {}};
    }
    if (type < 0) {
        open_.clear();
        deadlines_.clear();
        return {wireanswer::kind::lost, -1, ldifresultcode(ld), ldifdiagnostic(ld)};
    }
    // Anything but the answer to a request of the run (a notice of
    // disconnection) is passed over.
    const int msgid = ldap_msgid(msg.get());
    if (open_.erase(msgid) == 0) return {};
    resultanswer result = ldifparseresult(ld, msg.get());
    return {wireanswer::kind::answer, msgid, result.rc, std::move(result.diag)};
}

bool ldapwire::reopen()
{
    if (!reopen_) return false;
    // The current session and its requests stay untouched until a new one has opened.
    ldapsession fresh = reopen_();
    if (!fresh) return false;
    ld_ = std::move(fresh);
    open_.clear();
    deadlines_.clear();
    return true;
}

void ldapwire::logtimeout(const char* awaited)
{
    ldiflogtimeout(ld_.get(), LDAP_TIMEOUT, awaited);
}
