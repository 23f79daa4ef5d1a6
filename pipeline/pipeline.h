#ifndef EVIZAD_PIPELINE_H
#define EVIZAD_PIPELINE_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Runs jobs on worker threads and completes them strictly in the order they
// were submitted. A job whose completion fails stops the pipeline: nothing
// submitted after it is completed, and each later job is discarded instead.
// With no workers every job runs and completes on the submitting thread as
// it is submitted, so the outcome is the same whatever the thread count.
class Pipeline
{
public:
    class Job
    {
    public:
        virtual ~Job() = default;
        // Any thread, in any order, several jobs at once. Skipped once the
        // pipeline has stopped.
        virtual void run() {}
        // In submission order, one job at a time. False stops the pipeline.
        virtual bool complete() = 0;
        // A job after the one that stopped the pipeline, after its run() if
        // that ran: undoes what run() did. Newest first.
        virtual void discard() {}
        // In its turn, in place of complete(), when run() or complete()
        // threw std::bad_alloc: says so, and undoes what it did. The
        // pipeline stops; no allocation failure crosses a thread.
        virtual void outOfMemory() {}
    };

    // Jobs in flight at most for a number of workers: what they hold is the
    // pipeline's whole memory budget. Two more than the workers, so none
    // waits while the oldest is completed; a few workers get more, to ride
    // out jobs of uneven length.
    static int jobsInFlight(int workers);

    // `inFlight`: jobs in flight at most, if not jobsInFlight(workers).
    explicit Pipeline(int workers, int inFlight = 0);
    ~Pipeline();
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    int workers() const { return int(m_threads.size()); }

    // Waits while the pipeline is full. False when it has stopped: the job
    // is then discarded without running.
    bool submit(std::unique_ptr<Job> job);
    // Waits until everything submitted so far is completed; the caller may
    // then work on what those jobs used. False when the pipeline stopped.
    bool drain();
    // Waits until everything submitted is completed or discarded. False
    // when the pipeline stopped.
    bool finish();
    bool stopped() const;
    // Called once, on the thread that stops it, when a job stops the
    // pipeline: lets go whatever else the submitting thread may wait on
    // (blocks held by jobs that are now left until finish()).
    void setOnStop(std::function<void()> onStop) { m_onStop = std::move(onStop); }

private:
    struct Slot
    {
        std::unique_ptr<Job> job;
        bool ran = false;
        bool outOfMemory = false;
    };

    void work();
    static bool runJob(Job &job);
    static bool completeJob(Job &job, bool ranOutOfMemory);
    void completeReady(std::unique_lock<std::mutex> &lock);

    const int m_maxInFlight;
    std::function<void()> m_onStop;
    mutable std::mutex m_mutex;
    std::condition_variable m_workAvailable;
    std::condition_variable m_progress;
    std::deque<Slot *> m_queue;               // not yet taken by a worker
    std::deque<std::unique_ptr<Slot>> m_order; // not yet completed, in submission order
    // Jobs submitted and not yet destroyed: what the bound counts.
    int m_alive = 0;
    bool m_completing = false;
    // Set under the lock; read without it by stopped(), which the
    // submitting thread asks for every job.
    std::atomic<bool> m_stopped{false};
    bool m_shutdown = false;
    std::vector<std::thread> m_threads;
};

#endif
