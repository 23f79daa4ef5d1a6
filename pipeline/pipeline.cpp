#include "pipeline/pipeline.h"

#include <algorithm>
#include <new>
#include <system_error>

int Pipeline::jobsInFlight(int workers)
{
    return workers > 0 ? std::max(std::min(8, 2 * workers + 2), workers + 2) : 1;
}

Pipeline::Pipeline(int workers, int inFlight) : m_maxInFlight(inFlight > 0 ? inFlight : jobsInFlight(workers))
{
    const int count = std::max(workers, 0);
    m_threads.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        // Under a tight address space (ulimit -v) a thread's stack may not
        // fit; the work goes on with the threads there are, or with the
        // caller's alone.
        try {
            m_threads.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
            break;
        }
    }
}

Pipeline::~Pipeline()
{
    finish();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_shutdown = true;
    }
    m_workAvailable.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

bool Pipeline::stopped() const
{
    return m_stopped.load(std::memory_order_acquire);
}

bool Pipeline::submit(std::unique_ptr<Job> job)
{
    if (m_threads.empty()) {
        if (m_stopped) {
            job->discard();
            return false;
        }
        if (!completeJob(*job, !runJob(*job))) {
            m_stopped = true;
            if (m_onStop)
                m_onStop();
        }
        return !m_stopped;
    }
    // Memory that runs out on the way in leaves the job undone and the
    // pipeline as it was, never a slot that no worker will ever take.
    std::unique_ptr<Slot> slot;
    try {
        slot = std::make_unique<Slot>();
    } catch (const std::bad_alloc &) {
        job->discard();
        throw;
    }
    slot->job = std::move(job);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_progress.wait(lock, [this] { return m_stopped || m_alive < m_maxInFlight; });
    if (m_stopped) {
        lock.unlock();
        slot->job->discard();
        return false;
    }
    Slot *const queued = slot.get();
    try {
        m_order.push_back(std::move(slot));
        m_queue.push_back(queued);
    } catch (const std::bad_alloc &) {
        // No worker can have seen it: the lock is held.
        if (!slot) {
            slot = std::move(m_order.back());
            m_order.pop_back();
        }
        lock.unlock();
        slot->job->discard();
        throw;
    }
    ++m_alive;
    lock.unlock();
    m_workAvailable.notify_one();
    return true;
}

void Pipeline::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_workAvailable.wait(lock, [this] { return m_shutdown || !m_queue.empty(); });
        if (m_queue.empty())
            return;
        Slot *slot = m_queue.front();
        m_queue.pop_front();
        if (!m_stopped) {
            lock.unlock();
            slot->outOfMemory = !runJob(*slot->job);
            lock.lock();
        }
        slot->ran = true;
        completeReady(lock);
    }
}

// Whoever finds the oldest job ready completes it, and the ones after it
// that are ready too; one thread at a time, so completions never overlap.
void Pipeline::completeReady(std::unique_lock<std::mutex> &lock)
{
    if (m_completing)
        return;
    m_completing = true;
    bool stoppedHere = false;
    while (!m_stopped && !m_order.empty() && m_order.front()->ran) {
        std::unique_ptr<Slot> slot = std::move(m_order.front());
        m_order.pop_front();
        lock.unlock();
        const bool ok = completeJob(*slot->job, slot->outOfMemory);
        // What a job holds is let go of outside the lock.
        slot.reset();
        lock.lock();
        --m_alive;
        if (!ok)
            m_stopped = stoppedHere = true;
        m_progress.notify_all();
    }
    m_completing = false;
    m_progress.notify_all();
    if (stoppedHere && m_onStop) {
        lock.unlock();
        m_onStop();
        lock.lock();
    }
}

// False when run() ran out of memory.
bool Pipeline::runJob(Job &job)
{
    try {
        job.run();
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool Pipeline::completeJob(Job &job, bool ranOutOfMemory)
{
    if (!ranOutOfMemory) {
        try {
            return job.complete();
        } catch (const std::bad_alloc &) {
        }
    }
    // What the job says of it needs next to nothing; should even that fail,
    // the pipeline has stopped all the same.
    try {
        job.outOfMemory();
    } catch (const std::bad_alloc &) {
    }
    return false;
}

bool Pipeline::drain()
{
    if (m_threads.empty())
        return !m_stopped;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_progress.wait(lock, [this] { return m_stopped || (m_order.empty() && !m_completing); });
    return !m_stopped;
}

bool Pipeline::finish()
{
    if (m_threads.empty())
        return !m_stopped;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_progress.wait(lock, [this] {
        if (m_completing)
            return false;
        if (!m_stopped)
            return m_order.empty();
        return std::all_of(m_order.begin(), m_order.end(),
                           [](const std::unique_ptr<Slot> &slot) { return slot->ran; });
    });
    std::deque<std::unique_ptr<Slot>> leftovers;
    leftovers.swap(m_order);
    lock.unlock();
    for (auto it = leftovers.rbegin(); it != leftovers.rend(); ++it)
        (*it)->job->discard();
    leftovers.clear();
    lock.lock();
    m_alive = 0;
    return !m_stopped;
}
