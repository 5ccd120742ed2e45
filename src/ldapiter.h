// The two matching passes and the change statistics.
#pragma once

#include <ldap.h>

#include "ldapcmp.h"
#include "ldapmisc.h"

// Pass 1: looks every LDIF entry up by its search filter.
void ldifiterldif(LDAP* ld, const entrylist& entries, changelist& changes);
// Pass 2: deletes the directory entries in scope that no LDIF entry names.
void ldifiterldap(LDAP* ld, const entrylist& entries, changelist& changes);
// Logs the seven "delta:" lines.
void ldifdeltastat(const changelist& changes);
