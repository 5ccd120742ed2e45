// The loop of the online run: the planned changes sent over a wire with up
// to a window of them under way at once, each change's requests one after
// the other (its step machine), the session replaced when it is lost or
// stops answering, and every change's lines written in change-list order.
#pragma once

#include <cstddef>
#include <vector>

#include "ldapcmp.h"
#include "ldapplan.h"
#include "ldapreport.h"
#include "ldapwire.h"

// What the loop counted.
struct applycounts {
    // Changes not applied whole: a request refused, held back or never sent.
    int failed = 0;
    int partial = 0;   // of those, modifications the server applied a part of
    int timeouts = 0;  // requests that got no answer in time
    int unsent = 0;    // changes not sent because the directory stopped answering
    int stopped = 0;   // changes not sent because a signal stopped the run
};

// Sends the changes of the plan (ldifplanchanges of changes) in list order,
// up to window of them started and not yet written at once. A change that
// depends on an earlier one (writeorder, its after) waits for its answer.
applycounts ldifapplyloop(changewire& wire, const changelist& changes,
                          const std::vector<preparedchange>& plan, std::size_t window,
                          const changewatcher& watcher);
