// Transport security of the directory session: the TLS options (the
// server's certificate and host name are always verified), StartTLS on a
// plain connection, and an early handshake for ldaps, each failure reported
// with the server and the TLS reason.
#pragma once

#include <ldap.h>

#include "ldapconf.h"

// The URL scheme for the configured mode: "ldaps" or "ldap".
const char* ldiftlsscheme(const connectconf& conf);
// Makes a fresh session use TLS as configured (nothing for tlsmode::none):
// StartTLS, or the TLS connection opened before the bind. Every failure is
// fatal.
void ldiftlsstart(LDAP* ld, const connectconf& conf);
// The same for a session the run can do without: false on any failure,
// which is not logged.
bool ldiftlstry(LDAP* ld, const connectconf& conf);
