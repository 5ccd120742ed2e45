// The change statistics: what the change list holds, counted.
#pragma once

#include "ldapcmp.h"

// Logs the seven "delta:" lines.
void ldifdeltastat(const changelist& changes);
