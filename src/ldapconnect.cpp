#include "ldapconnect.h"

#include <cstdlib>
#include <string>

#include "ldapconf.h"
#include "ldaplog.h"

namespace {
constexpr const char* unit = "ldapconnect";
}

int ldifresultcode(LDAP* ld)
{
    int rc = LDAP_OTHER;
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
    return rc;
}

void ldifconnect(ldapsession& out)
{
    const std::string& host = getglobal(P_LDAPHOST);
    const std::string& port = getglobal(P_LDAPPORT);

    LDAPURLDesc desc{};
    char scheme[] = "ldap";
    desc.lud_scheme = scheme;
    desc.lud_host = const_cast<char*>(host.c_str());
    desc.lud_port = std::atoi(port.c_str());
    desc.lud_scope = LDAP_SCOPE_DEFAULT;
    ldapstring url(ldap_url_desc2str(&desc));
    if (!url) {
        ldiflog(0, "ldap_url_desc2str() failed: file: %s, line: %d", unit, __LINE__);
        ldiffatal();
    }

    LDAP* raw = nullptr;
    int rc = ldap_initialize(&raw, url.get());
    ldapsession ld(raw);
    if (rc != LDAP_SUCCESS) {
        ldiflog(0, "ldap_initialize() failed: file: %s, line: %d", unit, __LINE__);
        ldiflog(0, "ldap_err2string(): %s", ldap_err2string(rc));
        ldiffatal();
    }
    int sizelimit = LDAP_NO_LIMIT;
    if (ldap_set_option(ld.get(), LDAP_OPT_SIZELIMIT, &sizelimit) == LDAP_OPT_ERROR) {
        ldiflog(0, "ldap_set_option() failed: file: %s, line: %d", unit, __LINE__);
        ldiffatal();
    }
    int version = LDAP_VERSION3;
    if (ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_ERROR) {
        ldiflog(0, "ldap_set_option() failed: file: %s, line: %d", unit, __LINE__);
        ldiffatal();
    }
    if (isyes(getglobal(P_MANAGEDSAIT))) {
        char oid[] = LDAP_CONTROL_MANAGEDSAIT;
        LDAPControl control{};
        control.ldctl_oid = oid;
        control.ldctl_value.bv_len = 0;
        control.ldctl_value.bv_val = nullptr;
        control.ldctl_iscritical = 0;
        LDAPControl* controls[] = {&control, nullptr};
        if (ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, controls) != LDAP_OPT_SUCCESS) {
            ldiflog(0, "ldap_set_option() failed: file: %s, line: %d", unit, __LINE__);
            ldiffatal();
        }
    }

    const std::string& rootdn = getglobal(P_ROOTDN);
    const std::string& rootpw = getglobal(P_ROOTPW);
    berval cred;
    cred.bv_val = const_cast<char*>(rootpw.data());
    cred.bv_len = rootpw.size();
    berval* servercred = nullptr;
    rc = ldap_sasl_bind_s(ld.get(), rootdn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                          &servercred);
    if (servercred) ber_bvfree(servercred);
    if (rc != LDAP_SUCCESS) {
        ldiflog(0, "ldap_sasl_bind_s() failed: file: %s, line: %d", unit, __LINE__);
        ldiflog(0, "ldap_err2string(): %s", ldap_err2string(rc));
        ldiffatal();
    }
    out = std::move(ld);
}

void ldifdisconnect(ldapsession& ld)
{
    int rc = ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, nullptr);
    if (rc != LDAP_OPT_SUCCESS) {
        ldiflog(0, "ldap_set_option() failed: file: %s, line: %d", unit, __LINE__);
        ldiflog(0, "ldap_err2string(): %s", ldap_err2string(rc));
        ldiffatal();
    }
    rc = ldap_unbind_ext_s(ld.release(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
        ldiflog(0, "ldap_unbind_ext() failed: file: %s, line: %d", unit, __LINE__);
        ldiflog(0, "ldap_err2string(): %s", ldap_err2string(rc));
        ldiffatal();
    }
}
