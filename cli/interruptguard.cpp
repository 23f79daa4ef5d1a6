#include "cli/interruptguard.h"

namespace {

// Written from the signal handler, so lock-free atomics only.
std::atomic_bool stopRequested{false};
std::atomic_int stopSignal{0};
static_assert(std::atomic_bool::is_always_lock_free && std::atomic_int::is_always_lock_free,
              "the signal handler needs lock-free atomics");

extern "C" void onStopSignal(int signalNumber)
{
    int none = 0;
    stopSignal.compare_exchange_strong(none, signalNumber);
    stopRequested.store(true);
}

} // namespace

const int InterruptGuard::Signals[InterruptGuard::Count] = {SIGINT, SIGTERM, SIGHUP};

InterruptGuard::InterruptGuard()
{
    stopRequested.store(false);
    stopSignal.store(0);
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int i = 0; i < Count; ++i) {
        if (sigaction(Signals[i], nullptr, &m_old[i]) != 0 || m_old[i].sa_handler == SIG_IGN)
            continue;
        m_installed[i] = sigaction(Signals[i], &action, nullptr) == 0;
    }
}

InterruptGuard::~InterruptGuard()
{
    // After a stop signal the program is on its way out with that signal's
    // status: a Ctrl-C still being pressed must not end it another way.
    if (interrupted())
        return;
    for (int i = 0; i < Count; ++i) {
        if (m_installed[i])
            sigaction(Signals[i], &m_old[i], nullptr);
    }
}

const std::atomic_bool *InterruptGuard::stopFlag()
{
    return &stopRequested;
}

bool InterruptGuard::interrupted()
{
    return stopRequested.load();
}

int InterruptGuard::signalNumber()
{
    return stopSignal.load();
}
