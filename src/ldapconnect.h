// The directory session: URL, options, the ManageDsaIT control and the
// simple bind.
#pragma once

#include "ldapconf.h"
#include "ldaphandle.h"

// Opens and binds a session; every failure is fatal.
ldapsession ldifconnect(const connectconf& conf);
// The same for reopening a lost session: a failure is logged at level 1 and
// gives no session.
ldapsession ldiftryconnect(const connectconf& conf);
// When rc says the server did not answer in time, logs which server and
// what was awaited (the bind, a search, a change); other codes pass silently.
void ldiflogtimeout(LDAP* ld, int rc, const char* awaited);
// Clears the default controls and unbinds; every failure is fatal.
void ldifdisconnect(ldapsession& ld);
