#ifndef EVIZAD_INTERRUPTGUARD_H
#define EVIZAD_INTERRUPTGUARD_H

#include <atomic>
#include <signal.h>

// Turns SIGINT and SIGTERM into a raised stop flag for as long as it lives,
// so that a running extraction can fail cleanly and tidy up after itself.
// The first signal only raises the flag; the handler is then reset, so a
// second one ends the process the default way should the walk not stop.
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
    // The signal that raised the flag, 0 when none did.
    static int signalNumber();

private:
    struct sigaction m_oldInt;
    struct sigaction m_oldTerm;
};

#endif
