#ifndef EVIZAD_INTERRUPTGUARD_H
#define EVIZAD_INTERRUPTGUARD_H

#include <atomic>
#include <signal.h>

// Turns SIGINT, SIGTERM and SIGHUP (a dropped SSH session) into a raised
// stop flag for as long as it lives, so that a running extraction can fail
// cleanly and tidy up after itself. The first signal decides the exit
// status; later ones are absorbed, since a second Ctrl-C while a large
// partial folder is removed would otherwise leave half of it behind
// (SIGQUIT, Ctrl-\, still ends the process outright). A signal the parent
// left ignored, as nohup does with SIGHUP, stays ignored.
// System calls are not restarted: a blocking read returns EINTR.
class InterruptGuard
{
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;

    static const std::atomic_bool *stopFlag();
    static bool interrupted();
    // The first signal that raised the flag, 0 when none did.
    static int signalNumber();

private:
    static constexpr int Count = 3;
    static const int Signals[Count];
    struct sigaction m_old[Count];
    bool m_installed[Count] = {};
};

#endif
