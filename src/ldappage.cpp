#include "ldappage.h"

#include <cstring>
#include <memory>
#include <vector>

#include "ldaphandle.h"

namespace {

constexpr int sizelimit = 2147483647;

using controlptr = std::unique_ptr<LDAPControl, controlfree>;

}  // namespace

bool ldifpagingsupported(LDAP* ld)
{
    char attr[] = "supportedControl";
    char* attrs[] = {attr, nullptr};
    LDAPMessage* raw = nullptr;
    const int rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr,
                                     nullptr, nullptr, 1, &raw);
    ldapresult result(raw);
    if (rc != LDAP_SUCCESS) return false;
    LDAPMessage* entry = ldap_first_entry(ld, result.get());
    if (entry == nullptr) return false;
    ldapvalues values(ldap_get_values_len(ld, entry, attr));
    if (!values) return false;
    for (berval** v = values.get(); *v != nullptr; ++v)
        if (std::string_view((*v)->bv_val, (*v)->bv_len) == LDAP_CONTROL_PAGEDRESULTS) return true;
    return false;
}

const char* ldiflimitname(int rc)
{
    switch (rc) {
        case LDAP_SIZELIMIT_EXCEEDED:
            return "size limit";
        case LDAP_ADMINLIMIT_EXCEEDED:
            return "administrative limit";
        case LDAP_TIMELIMIT_EXCEEDED:
            return "time limit";
        default:
            return nullptr;
    }
}

pagedread::pagedread(LDAP* ld, subtreesearch search) : ld_(ld), search_(std::move(search))
{
    // Explicit controls replace the session's own (ManageDsaIT): keep them.
    LDAPControl** defaults = nullptr;
    ldap_get_option(ld, LDAP_OPT_SERVER_CONTROLS, &defaults);
    defaults_.reset(defaults);
    // Each wait for an answer has the session's time limit, if it has one.
    timeval* limit = nullptr;
    ldap_get_option(ld, LDAP_OPT_TIMEOUT, &limit);
    limit_.reset(limit);
}

pagedread::~pagedread()
{
    if (msgid_ >= 0 && !done_) ldap_abandon_ext(ld_, msgid_, nullptr, nullptr);
}

void pagedread::finish(int rc, const char* diagnostic)
{
    done_ = true;
    outcome_.rc = rc;
    if (diagnostic != nullptr) outcome_.diagnostic = diagnostic;
}

bool pagedread::sendpage()
{
    char noattrs[] = LDAP_NO_ATTRS;
    char* dnsonly[] = {noattrs, nullptr};
    char** attrs = search_.dnsonly ? dnsonly : nullptr;
    controlptr page;
    std::vector<LDAPControl*> controls;
    if (search_.pagesize > 0) {
        LDAPControl* raw = nullptr;
        const int rc = ldap_create_page_control(ld_, static_cast<ber_int_t>(search_.pagesize),
                                                &cookie_, 0, &raw);
        page.reset(raw);
        if (rc != LDAP_SUCCESS) {
            finish(rc);
            return false;
        }
        for (LDAPControl** c = defaults_.get(); c != nullptr && *c != nullptr; ++c)
            controls.push_back(*c);
        controls.push_back(page.get());
        controls.push_back(nullptr);
    }
    const int rc = ldap_search_ext(ld_, search_.base.c_str(), search_.scope, search_.filter.c_str(),
                                   attrs, 0, controls.empty() ? nullptr : controls.data(), nullptr,
                                   nullptr, sizelimit, &msgid_);
    if (rc != LDAP_SUCCESS) {
        msgid_ = -1;
        finish(rc);
        return false;
    }
    ++outcome_.pages;
    cookie_ = berval{0, nullptr};
    return true;
}

bool pagedread::step(bool block, const std::function<bool(LDAPMessage*)>& onentry)
{
    if (done_) return false;
    if (msgid_ < 0 && !sendpage()) return false;
    timeval now{0, 0};
    while (true) {
        LDAPMessage* raw = nullptr;
        const int type = ldap_result(ld_, msgid_, LDAP_MSG_ONE, block ? limit_.get() : &now, &raw);
        ldapresult msg(raw);
        if (type == 0 && !block) return true;  // nothing more for now
        if (type == -1 || type == 0) {
            if (type == 0) ldap_abandon_ext(ld_, msgid_, nullptr, nullptr);
            finish(type == 0 ? LDAP_TIMEOUT : ldifresultcode(ld_));
            return false;
        }
        if (type == LDAP_RES_SEARCH_ENTRY) {
            if (onentry(msg.get())) continue;
            ldap_abandon_ext(ld_, msgid_, nullptr, nullptr);
            outcome_.stopped = true;
            done_ = true;
            return false;
        }
        if (type == LDAP_RES_SEARCH_REFERENCE) {
            ++outcome_.references;  // a reference carries no entry
            continue;
        }
        if (type != LDAP_RES_SEARCH_RESULT) continue;
        int err = LDAP_OTHER;
        char* diag = nullptr;
        LDAPControl** servercontrols = nullptr;
        const int prc =
            ldap_parse_result(ld_, msg.get(), &err, nullptr, &diag, nullptr, &servercontrols, 0);
        ldapstring diagholder(diag);
        controlsptr controlsholder(servercontrols);
        if (prc != LDAP_SUCCESS) err = prc;
        if (err != LDAP_SUCCESS) {
            finish(err, diag);
            return false;
        }
        if (search_.pagesize > 0) {
            LDAPControl* response =
                ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, servercontrols, nullptr);
            ber_int_t estimate = 0;
            berval next{0, nullptr};
            if (response != nullptr &&
                ldap_parse_pageresponse_control(ld_, response, &estimate, &next) == LDAP_SUCCESS &&
                next.bv_len > 0) {
                cookieholder_.reset(ber_bvdup(&next));
                ber_memfree(next.bv_val);
                cookie_ = *cookieholder_;
            } else if (next.bv_val != nullptr) {
                ber_memfree(next.bv_val);
            }
        }
        if (cookie_.bv_len == 0) {
            finish(LDAP_SUCCESS);
            return false;
        }
        if (!sendpage()) return false;
    }
}

searchoutcome ldifsearchpages(LDAP* ld, const subtreesearch& search,
                              const std::function<bool(LDAPMessage*)>& onentry)
{
    pagedread read(ld, search);
    read.step(true, onentry);
    return read.outcome();
}
