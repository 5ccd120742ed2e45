// Owning handles for what the OpenLDAP client library hands out: each is
// released by the library's own function when the handle goes. Every
// deleter of a libldap object is here.
#pragma once

#include <ldap.h>
#include <ldap_schema.h>

#include <memory>

// The size limit every search of the program sends: none of its own (the
// server's limits still apply).
constexpr int ldifsizelimit = 2147483647;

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
// The array of values that ldap_get_attribute_ber hands out; the values
// themselves point into the message.
struct ldapbermemfree {
    void operator()(berval* b) const { ber_memfree(b); }
};
struct ldapbvfree {
    void operator()(berval* b) const { ber_bvfree(b); }
};
struct ldapcontrolfree {
    void operator()(LDAPControl* c) const { ldap_control_free(c); }
};
struct ldapcontrolsfree {
    void operator()(LDAPControl** c) const { ldap_controls_free(c); }
};
// A time limit read with ldap_get_option.
struct ldaptimevalfree {
    void operator()(timeval* t) const { ldap_memfree(t); }
};
struct ldapattributetypefree {
    void operator()(LDAPAttributeType* at) const { ldap_attributetype_free(at); }
};
struct ldapobjectclassfree {
    void operator()(LDAPObjectClass* oc) const { ldap_objectclass_free(oc); }
};

using ldapsession = std::unique_ptr<LDAP, ldapunbind>;
using ldapresult = std::unique_ptr<LDAPMessage, ldapmsgfree>;
using ldapber = std::unique_ptr<BerElement, ldapberfree>;
using ldapstring = std::unique_ptr<char, ldapmemfree>;
using ldapvalues = std::unique_ptr<berval*, ldapvaluesfree>;
using ldapdn = std::unique_ptr<LDAPRDN, ldapdnfree>;
using ldapbervals = std::unique_ptr<berval, ldapbermemfree>;
using ldapbv = std::unique_ptr<berval, ldapbvfree>;
using ldapctrl = std::unique_ptr<LDAPControl, ldapcontrolfree>;
using ldapctrls = std::unique_ptr<LDAPControl*, ldapcontrolsfree>;
using ldaptimeval = std::unique_ptr<timeval, ldaptimevalfree>;
using ldapattributetype = std::unique_ptr<LDAPAttributeType, ldapattributetypefree>;
using ldapobjectclass = std::unique_ptr<LDAPObjectClass, ldapobjectclassfree>;

// The session's last result code.
inline int ldifresultcode(LDAP* ld)
{
    int rc = LDAP_OTHER;
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
    return rc;
}
