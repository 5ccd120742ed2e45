#include "ldapstop.h"

#include <pthread.h>

#include <csignal>
#include <ctime>

#include "ldaplog.h"

namespace {

volatile std::sig_atomic_t stopsignal = 0;
// When the first signal came (only the handler reads and writes it).
timespec firstat{};

// A supervisor may deliver one stop twice: timeout(1) sends its signal to
// the process and then to its whole process group. A repeat of the same
// signal this soon is that one stop, not a second one.
constexpr long repeatwithinms = 500;

extern "C" void onstop(int sig)
{
    // Only what is safe in a handler (clock_gettime, signal, raise): the
    // second signal, whichever of the two, gets its default action (the
    // process ends at once).
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (stopsignal != 0) {
        const long sincems =
            (now.tv_sec - firstat.tv_sec) * 1000 + (now.tv_nsec - firstat.tv_nsec) / 1000000;
        if (sig == stopsignal && sincems < repeatwithinms) return;
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    firstat = now;
    stopsignal = sig;
}

}  // namespace

void ldifstopsetup()
{
    struct sigaction sa {};
    sa.sa_handler = onstop;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a read that waits for the input (a FIFO, a pipe whose
    // writer hangs) ends with EINTR, and the run with it.
    sa.sa_flags = 0;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

int ldifstopsignal()
{
    return stopsignal;
}

const char* ldifstopname()
{
    switch (stopsignal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        default:
            return "a signal";
    }
}

void ldifstopcheck(const char* step)
{
    if (stopsignal == 0) return;
    ldiflog(0, "error: stopped by %s before %s, nothing applied online", ldifstopname(), step);
    ldiffatal();
}

void ldifstopnote(int sig)
{
    stopsignal = sig;
}

stopguard::stopguard()
{
    sigemptyset(&held_);
    sigaddset(&held_, SIGTERM);
    sigaddset(&held_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &held_, &old_);
}

stopguard::~stopguard()
{
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void stopguard::window()
{
    pthread_sigmask(SIG_UNBLOCK, &held_, nullptr);
    pthread_sigmask(SIG_BLOCK, &held_, nullptr);
}

signalsblocked::signalsblocked()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
}

signalsblocked::~signalsblocked()
{
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}
