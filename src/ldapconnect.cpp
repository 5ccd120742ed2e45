#include "ldapconnect.h"

#include <string>

#include "ldaplog.h"

namespace {
constexpr const char* unit = "ldapconnect";
}

ldapsession ldifconnect(const connectconf& conf)
{
    LDAPURLDesc desc{};
    char scheme[] = "ldap";
    desc.lud_scheme = scheme;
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
    // A server that accepts the connection and then never answers must not
    // hold the run for ever: the connection and every wait for an answer
    // have a limit.
    timeval limit{};
    limit.tv_sec = conf.timeout;
    if (ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &limit) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &limit) != LDAP_OPT_SUCCESS)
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

    const std::string& rootdn = conf.rootdn;
    const std::string& rootpw = conf.rootpw;
    berval cred;
    cred.bv_val = const_cast<char*>(rootpw.data());
    cred.bv_len = rootpw.size();
    berval* servercred = nullptr;
    rc = ldap_sasl_bind_s(ld.get(), rootdn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                          &servercred);
    if (servercred) ber_bvfree(servercred);
    ldiflogtimeout(ld.get(), rc, "bind");
    if (rc != LDAP_SUCCESS) ldiffailcall("ldap_sasl_bind_s", unit, rc);
    return ld;
}

void ldiflogtimeout(LDAP* ld, int rc, const char* awaited)
{
    if (rc != LDAP_TIMEOUT) return;
    ldapstring uri;
    char* raw = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_URI, &raw) == LDAP_OPT_SUCCESS) uri.reset(raw);
    timeval* limit = nullptr;
    long seconds = 0;
    if (ldap_get_option(ld, LDAP_OPT_TIMEOUT, &limit) == LDAP_OPT_SUCCESS && limit != nullptr) {
        seconds = limit->tv_sec;
        ldap_memfree(limit);
    }
    ldiflog(0, "timeout: no answer from %s to the %s within %ld seconds",
            uri ? uri.get() : "the server", awaited, seconds);
}

void ldifdisconnect(ldapsession& ld)
{
    int rc = ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, nullptr);
    if (rc != LDAP_OPT_SUCCESS) ldiffailcall("ldap_set_option", unit, rc);
    rc = ldap_unbind_ext_s(ld.release(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS) ldiffailcall("ldap_unbind_ext", unit, rc);
}
