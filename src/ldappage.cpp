#include "ldappage.h"

#include <cstring>
#include <memory>
#include <vector>

#include "ldaphandle.h"

namespace {

constexpr int sizelimit = 2147483647;

struct controlfree {
    void operator()(LDAPControl* c) const { ldap_control_free(c); }
};
struct controlsfree {
    void operator()(LDAPControl** c) const { ldap_controls_free(c); }
};
struct bvfree {
    void operator()(berval* b) const { ber_bvfree(b); }
};
struct timevalfree {
    void operator()(timeval* t) const { ldap_memfree(t); }
};
using controlptr = std::unique_ptr<LDAPControl, controlfree>;
using controlsptr = std::unique_ptr<LDAPControl*, controlsfree>;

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

searchoutcome ldifsearchpages(LDAP* ld, const subtreesearch& search,
                              const std::function<bool(LDAPMessage*)>& onentry)
{
    char noattrs[] = LDAP_NO_ATTRS;
    char* dnsonly[] = {noattrs, nullptr};
    char** attrs = search.dnsonly ? dnsonly : nullptr;

    // Explicit controls replace the session's own (ManageDsaIT): keep them.
    LDAPControl** defaults = nullptr;
    ldap_get_option(ld, LDAP_OPT_SERVER_CONTROLS, &defaults);
    controlsptr owneddefaults(defaults);

    // Each wait for an answer has the session's time limit, if it has one.
    timeval* rawlimit = nullptr;
    ldap_get_option(ld, LDAP_OPT_TIMEOUT, &rawlimit);
    std::unique_ptr<timeval, timevalfree> limit(rawlimit);

    searchoutcome outcome;
    berval cookie{0, nullptr};
    std::unique_ptr<berval, bvfree> cookieholder;
    do {
        controlptr page;
        std::vector<LDAPControl*> controls;
        if (search.pagesize > 0) {
            LDAPControl* raw = nullptr;
            const int rc = ldap_create_page_control(ld, static_cast<ber_int_t>(search.pagesize),
                                                    &cookie, 0, &raw);
            page.reset(raw);
            if (rc != LDAP_SUCCESS) {
                outcome.rc = rc;
                return outcome;
            }
            for (LDAPControl** c = defaults; c != nullptr && *c != nullptr; ++c)
                controls.push_back(*c);
            controls.push_back(page.get());
            controls.push_back(nullptr);
        }
        int msgid = 0;
        int rc = ldap_search_ext(ld, search.base.c_str(), search.scope, search.filter.c_str(),
                                 attrs, 0, controls.empty() ? nullptr : controls.data(), nullptr,
                                 nullptr, sizelimit, &msgid);
        if (rc != LDAP_SUCCESS) {
            outcome.rc = rc;
            return outcome;
        }
        ++outcome.pages;
        cookie = berval{0, nullptr};
        while (true) {
            LDAPMessage* raw = nullptr;
            const int type = ldap_result(ld, msgid, LDAP_MSG_ONE, limit.get(), &raw);
            ldapresult msg(raw);
            if (type == -1 || type == 0) {
                outcome.rc = type == 0 ? LDAP_TIMEOUT : ldifresultcode(ld);
                if (type == 0) ldap_abandon_ext(ld, msgid, nullptr, nullptr);
                return outcome;
            }
            if (type == LDAP_RES_SEARCH_ENTRY) {
                if (onentry(msg.get())) continue;
                ldap_abandon_ext(ld, msgid, nullptr, nullptr);
                outcome.stopped = true;
                return outcome;
            }
            if (type == LDAP_RES_SEARCH_REFERENCE) {
                ++outcome.references;  // a reference carries no entry
                continue;
            }
            if (type != LDAP_RES_SEARCH_RESULT) continue;
            int err = LDAP_OTHER;
            char* diag = nullptr;
            LDAPControl** servercontrols = nullptr;
            const int prc =
                ldap_parse_result(ld, msg.get(), &err, nullptr, &diag, nullptr, &servercontrols, 0);
            ldapstring diagholder(diag);
            controlsptr controlsholder(servercontrols);
            if (prc != LDAP_SUCCESS) err = prc;
            if (err != LDAP_SUCCESS) {
                outcome.rc = err;
                if (diag != nullptr) outcome.diagnostic = diag;
                return outcome;
            }
            if (search.pagesize > 0) {
                LDAPControl* response =
                    ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, servercontrols, nullptr);
                ber_int_t estimate = 0;
                berval next{0, nullptr};
                if (response != nullptr &&
                    ldap_parse_pageresponse_control(ld, response, &estimate, &next) ==
                        LDAP_SUCCESS &&
                    next.bv_len > 0) {
                    cookieholder.reset(ber_bvdup(&next));
                    ber_memfree(next.bv_val);
                    cookie = *cookieholder;
                } else if (next.bv_val != nullptr) {
                    ber_memfree(next.bv_val);
                }
            }
            break;
        }
    } while (cookie.bv_len > 0);
    return outcome;
}
