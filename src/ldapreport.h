// The report of the online run: the words and lines of each request's
// outcome, a change's lines held until the changes before it are written,
// and the watcher told about each change in change-list order.
#pragma once

#include <ldap.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ldapcmp.h"
#include "ldaplog.h"
#include "ldapplan.h"

// What became of one attribute change of a modification sent one attribute
// at a time: whether the server applied it, and why not.
struct partoutcome {
    bool applied = true;
    std::string reason;
};

// What became of one change sent online.
struct changeoutcome {
    bool applied = true;  // every request of the change succeeded
    std::string reason;   // why not: the library's text and the server's reason
    // A modification sent one attribute at a time: each attribute change in
    // the order of the change's modifications; empty otherwise.
    std::vector<partoutcome> parts;
    // A failed replacement whose old entry was added back: that entry.
    const deltaentry* restored = nullptr;

    // Some attribute changes applied and others not.
    bool partial() const
    {
        return !applied && std::any_of(parts.begin(), parts.end(),
                                       [](const partoutcome& p) { return p.applied; });
    }
};

// Told about each change the applier sends. before: just before it goes,
// with the session it goes on, once the earlier changes it depends on are
// answered; what it gives is kept with the change. after: what became of
// it, with that text, in change-list order. Either may be empty.
struct changewatcher {
    std::function<std::string(LDAP*, const deltaentry&)> before;
    // A change that is never sent: it waits for one that failed, or the
    // server stopped answering. With the reason.
    std::function<void(const deltaentry&, const std::string&)> notsent;
    std::function<void(const deltaentry&, const changeoutcome&, const std::string&)> after;
};

// Why a request failed, in one text: the library's text for rc and the
// server's reason in parentheses when it sent one.
std::string ldiffailreason(int rc, const std::string& diagnostic);

// How the outcome of an add, delete or rename request is logged.
struct entrywords {
    const char* awaited;  // what a timeout names
    const char* failed;   // the start of the failure line
    const char* done;     // the start of the success line
    const char* kind;     // the change, as the level-0 failure line names it
};
extern const entrywords addwords;
extern const entrywords deletewords;
extern const entrywords renamewords;

// The level-0 line of a failed request: what it was, on which entry, why.
// Gives the reason.
std::string ldifreportfailure(const char* kind, const std::string& dn, int rc,
                              const std::string& diag);
// The lines of an add, delete or rename request's answer; on failure, gives
// the reason (after the level-0 line).
void ldifreportentry(const entrywords& words, const std::string& dn, int rc,
                     const std::string& diag, changeoutcome& outcome);
// The success lines of one attribute modification.
void ldifreportattr(const std::string& dn, const attrchange& m);
// The lines of one modification request's answer for one attribute; on
// failure, gives "op attr: reason".
std::string ldifreportmodify(const std::string& dn, const attrchange& m, int rc,
                             const std::string& diag);

// One change's report while it is under way: its lines, held back until the
// changes before it are written, and what the watcher is told of it.
struct changereport {
    logbuffer log;
    std::string noted;  // what the watcher's before gave
    changeoutcome outcome;
    bool watched = true;  // the watcher hears of it
    std::string notsent;  // not watched: why it was not sent

    // Runs f with the change's lines going to its buffer.
    template <typename F>
    void capture(F&& f)
    {
        const logcapture c(log);
        f();
    }
    // Writes its lines and tells the watcher: once the changes before it are.
    void publish(const deltaentry& e, const changewatcher& watcher);
};
