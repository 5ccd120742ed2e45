// The change statistics: what the change list holds, counted.
#pragma once

#include <cstddef>

#include "ldapcmp.h"
#include "ldapprofile.h"

// Logs the seven "delta:" lines.
void ldifdeltastat(const changelist& changes);
// The guard against mass deletion: false (logged at level 0) when the
// entry deletions in the change list exceed the profile's maxdelete, taken
// as a percentage of inscope entries where it is one.
bool ldifdeletionsallowed(const changelist& changes, std::size_t inscope,
                          const profilerules& rules);
