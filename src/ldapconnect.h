// The directory session: URL, options, the ManageDsaIT control and the
// simple bind; and the handle types shared by every unit that talks LDAP.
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

using ldapsession = std::unique_ptr<LDAP, ldapunbind>;
using ldapresult = std::unique_ptr<LDAPMessage, ldapmsgfree>;
using ldapber = std::unique_ptr<BerElement, ldapberfree>;
using ldapstring = std::unique_ptr<char, ldapmemfree>;
using ldapvalues = std::unique_ptr<berval*, ldapvaluesfree>;

// Opens and binds a session; every failure ends the process.
void ldifconnect(ldapsession& ld);
// Clears the default controls and unbinds; every failure ends the process.
void ldifdisconnect(ldapsession& ld);

// The session's last result code.
int ldifresultcode(LDAP* ld);
