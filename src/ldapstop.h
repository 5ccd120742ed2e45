// A stop asked for by a signal: SIGTERM (a supervisor's stop) or SIGINT (a
// Ctrl-C). The first one is only noted, and the run winds down at its next
// step: nothing more is sent, the answers in flight are taken, and the
// journal, the offline files and the summary are written. A second one
// ends the process at once, by the signal's own default action.
#pragma once

#include <csignal>

// Installs the handlers of SIGTERM and SIGINT.
void ldifstopsetup();
// The signal that asked for a stop, 0 while none did.
int ldifstopsignal();
// Its name ("SIGTERM", "SIGINT"), for the log.
const char* ldifstopname();
// Before a step of the run that changes nothing: when a stop was asked
// for, a level-0 line naming the signal and the step, and a fatal error.
void ldifstopcheck(const char* step);
// Notes a stop as the handler does; for the tests, and 0 to clear it.
void ldifstopnote(int sig);

// Holds SIGTERM and SIGINT back while it lives: a signal that came while
// the directory library waits for an answer would end that wait with an
// error, and the answers in flight would count as lost. window() takes the
// signals that came in since, so that the loop that holds it sees them
// once per turn.
class stopguard {
public:
    stopguard();
    ~stopguard();
    stopguard(const stopguard&) = delete;
    stopguard& operator=(const stopguard&) = delete;
    void window();

private:
    sigset_t held_;
    sigset_t old_;
};

// Blocks every signal in the calling thread while it lives, so that the
// threads started meanwhile inherit that: a stop's signal goes to the main
// thread, as in a run without threads.
class signalsblocked {
public:
    signalsblocked();
    ~signalsblocked();
    signalsblocked(const signalsblocked&) = delete;
    signalsblocked& operator=(const signalsblocked&) = delete;

private:
    sigset_t old_;
};
