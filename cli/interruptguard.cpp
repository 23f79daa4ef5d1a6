#include "cli/interruptguard.h"

namespace {

// Written from the signal handler, so lock-free atomics only.
std::atomic_bool stopRequested{false};
std::atomic_int stopSignal{0};
static_assert(std::atomic_bool::is_always_lock_free && std::atomic_int::is_always_lock_free,
              "the signal handler needs lock-free atomics");

extern "C" void onStopSignal(int signalNumber)
{
    stopSignal.store(signalNumber);
    stopRequested.store(true);
}

} // namespace

InterruptGuard::InterruptGuard()
{
    stopRequested.store(false);
    stopSignal.store(0);
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, &m_oldInt);
    sigaction(SIGTERM, &action, &m_oldTerm);
}

InterruptGuard::~InterruptGuard()
{
    sigaction(SIGINT, &m_oldInt, nullptr);
    sigaction(SIGTERM, &m_oldTerm, nullptr);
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
