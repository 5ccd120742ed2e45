// Owning handles for what the OpenLDAP client library hands out: each is
// released by the library's own function when the handle goes.
#pragma once

#include <ldap.h>

#include <memory>

struct ldapunbind {
    void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
struct ldapmsgfree {
    void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
struct ldapberfree {
    void operator()(BerElement* b) const { ber_free(b, 0); }
};
struct ldapmemfree {
    void operator()(char* p) const { ldap_memfree(p); }
};
struct ldapvaluesfree {
    void operator()(berval** v) const { ldap_value_free_len(v); }
};
struct ldapdnfree {
    void operator()(LDAPDN dn) const { ldap_dnfree(dn); }
};

using ldapsession = std::unique_ptr<LDAP, ldapunbind>;
using ldapresult = std::unique_ptr<LDAPMessage, ldapmsgfree>;
using ldapber = std::unique_ptr<BerElement, ldapberfree>;
using ldapstring = std::unique_ptr<char, ldapmemfree>;
using ldapvalues = std::unique_ptr<berval*, ldapvaluesfree>;
using ldapdn = std::unique_ptr<LDAPRDN, ldapdnfree>;

// The session's last result code.
inline int ldifresultcode(LDAP* ld)
{
    int rc = LDAP_OTHER;
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
    return rc;
}
