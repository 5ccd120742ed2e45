#include "ldapconnect.h"

#include <string>

#include "ldaplog.h"
#include "ldaptls.h"

namespace {
constexpr const char* unit = "ldapconnect";
}

ldapsession ldifconnect(const connectconf& conf)
{
    LDAPURLDesc desc{};
    desc.lud_scheme = const_cast<char*>(ldiftlsscheme(conf));
    desc.lud_host = const_cast<char*>(conf.host.c_str());
    desc.lud_port = conf.port;
    desc.lud_scope = LDAP_SCOPE_DEFAULT;
    ldapstring url(ldap_url_desc2str(&desc));
    if (!url) ldiffailcall("ldap_url_desc2str", unit);

    LDAP* raw = nullptr;
    int rc = ldap_initialize(&raw, url.get());
    ldapsession ld(raw);
    if (rc != LDAP_SUCCESS) ldiffailcall("ldap_initialize", unit, rc);
    int sizelimit = LDAP_NO_LIMIT;
    if (ldap_set_option(ld.get(), LDAP_OPT_SIZELIMIT, &sizelimit) == LDAP_OPT_ERROR)
        ldiffailcall("ldap_set_option", unit);
    int version = LDAP_VERSION3;
    if (ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_ERROR)
        ldiffailcall("ldap_set_option", unit);
    if (conf.managedsait) {
        char oid[] = LDAP_CONTROL_MANAGEDSAIT;
        LDAPControl control{};
        control.ldctl_oid = oid;
        control.ldctl_value.bv_len = 0;
        control.ldctl_value.bv_val = nullptr;
        control.ldctl_iscritical = 0;
        LDAPControl* controls[] = {&control, nullptr};
        if (ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, controls) != LDAP_OPT_SUCCESS)
            ldiffailcall("ldap_set_option", unit);
    }
    ldiftlsstart(ld.get(), conf);

    const std::string& rootdn = conf.rootdn;
    const std::string& rootpw = conf.rootpw;
    berval cred;
    cred.bv_val = const_cast<char*>(rootpw.data());
    cred.bv_len = rootpw.size();
    berval* servercred = nullptr;
    rc = ldap_sasl_bind_s(ld.get(), rootdn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                          &servercred);
    if (servercred) ber_bvfree(servercred);
    if (rc != LDAP_SUCCESS) ldiffailcall("ldap_sasl_bind_s", unit, rc);
    return ld;
}

void ldifdisconnect(ldapsession& ld)
{
    int rc = ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, nullptr);
    if (rc != LDAP_OPT_SUCCESS) ldiffailcall("ldap_set_option", unit, rc);
    rc = ldap_unbind_ext_s(ld.release(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS) ldiffailcall("ldap_unbind_ext", unit, rc);
}
