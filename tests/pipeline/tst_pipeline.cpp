// The pipeline's promises, whatever its worker count: completions in
// submission order and never two at once, a stop that completes nothing
// after it and discards the rest newest first, drain(), inline running
// without workers, and a fixed bound on the jobs alive.

#include "pipeline/pipeline.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

void raiseTo(std::atomic_int &peak, int value)
{
    int seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
}

// What the jobs of one test record, and the faults they see as they happen.
struct Journal
{
    std::mutex mutex;
    std::vector<int> completed;
    std::vector<int> discarded;
    std::vector<int> ran;
    std::vector<std::thread::id> runThreads;
    std::vector<std::thread::id> completeThreads;

    std::atomic_int alive{0};
    // Most jobs the pipeline held at once, as far as the jobs could see.
    std::atomic_int peakHeld{0};
    std::atomic_int completing{0};
    std::atomic_bool overlap{false};
    std::atomic_bool completedBeforeRunEnded{false};
    std::atomic_bool discardedBeforeRunEnded{false};
    std::atomic_bool discardedTwice{false};
    // Jobs handed to submit() so far, by the test; a job is discarded only
    // after every later one handed over already was.
    std::atomic_int handedOver{0};
    std::atomic_bool discardedBeforeNewer{false};
    // Set by the test around its submit() calls.
    std::atomic_bool insideSubmit{false};
    std::atomic_bool ranOutsideSubmit{false};
    std::atomic_bool completedOutsideSubmit{false};

    std::function<void(int)> onRun;
    std::function<void(int)> onComplete;
};

class RecordingJob final : public Pipeline::Job
{
public:
    RecordingJob(Journal &journal, int index, microseconds runTime = microseconds(0),
                 bool succeeds = true)
        : m_journal(journal), m_index(index), m_runTime(runTime), m_succeeds(succeeds)
    {
        // The submitter holds no other job when it makes one: the jobs alive
        // before this one are the pipeline's.
        raiseTo(journal.peakHeld, journal.alive.fetch_add(1));
    }
    ~RecordingJob() override { m_journal.alive.fetch_sub(1); }

    void run() override
    {
        m_runStarted = true;
        // One job alive may be the next one, still in the submitter's hands.
        raiseTo(m_journal.peakHeld, m_journal.alive.load() - 1);
        if (!m_journal.insideSubmit)
            m_journal.ranOutsideSubmit = true;
        {
            const std::lock_guard<std::mutex> lock(m_journal.mutex);
            m_journal.runThreads.push_back(std::this_thread::get_id());
            m_journal.ran.push_back(m_index);
        }
        if (m_journal.onRun)
            m_journal.onRun(m_index);
        if (m_runTime.count() > 0)
            std::this_thread::sleep_for(m_runTime);
        m_runEnded = true;
    }

    bool complete() override
    {
        if (m_journal.completing.fetch_add(1) != 0)
            m_journal.overlap = true;
        if (m_runStarted && !m_runEnded)
            m_journal.completedBeforeRunEnded = true;
        if (!m_journal.insideSubmit)
            m_journal.completedOutsideSubmit = true;
        raiseTo(m_journal.peakHeld, m_journal.alive.load() - 1);
        {
            const std::lock_guard<std::mutex> lock(m_journal.mutex);
            m_journal.completed.push_back(m_index);
            m_journal.completeThreads.push_back(std::this_thread::get_id());
        }
        if (m_journal.onComplete)
            m_journal.onComplete(m_index);
        // A window for another completion to overlap this one, were it allowed to.
        std::this_thread::yield();
        m_journal.completing.fetch_sub(1);
        return m_succeeds;
    }

    void discard() override
    {
        if (m_discards.fetch_add(1) != 0)
            m_journal.discardedTwice = true;
        if (m_runStarted && !m_runEnded)
            m_journal.discardedBeforeRunEnded = true;
        const std::lock_guard<std::mutex> lock(m_journal.mutex);
        for (int newer = m_index + 1; newer < m_journal.handedOver; ++newer) {
            if (std::find(m_journal.discarded.begin(), m_journal.discarded.end(), newer)
                == m_journal.discarded.end())
                m_journal.discardedBeforeNewer = true;
        }
        m_journal.discarded.push_back(m_index);
    }

private:
    Journal &m_journal;
    const int m_index;
    const microseconds m_runTime;
    const bool m_succeeds;
    std::atomic_bool m_runStarted{false};
    std::atomic_bool m_runEnded{false};
    std::atomic_int m_discards{0};
};

std::vector<int> range(int from, int to)
{
    std::vector<int> indices;
    for (int i = from; i < to; ++i)
        indices.push_back(i);
    return indices;
}

QByteArray listed(const std::vector<int> &indices)
{
    QByteArray text;
    for (int i : indices)
        text += QByteArray::number(i) + ' ';
    return text.trimmed();
}

QString heldMessage(const Journal &journal)
{
    return QStringLiteral("%1 jobs alive in the pipeline at once").arg(journal.peakHeld.load());
}

// Waits, up to a generous limit, until `done` holds.
bool waitFor(const std::function<bool()> &done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(microseconds(200));
    }
    return true;
}

} // namespace

class PipelineTest : public QObject
{
    Q_OBJECT

private slots:
    void completesInOrder_data() { workerCounts(); }
    void completesInOrder();
    void stopsAtFailure_data();
    void stopsAtFailure();
    void drainWaitsForSubmitted_data() { workerCounts(); }
    void drainWaitsForSubmitted();
    void inlineWithoutWorkers();
    void boundedJobsAlive_data() { workerCounts(); }
    void boundedJobsAlive();
    void outOfMemoryStopsInItsTurn_data();
    void outOfMemoryStopsInItsTurn();
    void stopLetsTheSubmitterGo_data() { workerCounts(); }
    void stopLetsTheSubmitterGo();

private:
    static void workerCounts()
    {
        QTest::addColumn<int>("workers");
        for (int workers : {0, 1, 2, 4, 16})
            QTest::newRow(qPrintable(QStringLiteral("%1 workers").arg(workers))) << workers;
    }
};

void PipelineTest::completesInOrder()
{
    QFETCH(int, workers);
    Journal journal;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> runTime(0, 200);
    constexpr int Jobs = 300;
    {
        Pipeline pipeline(workers);
        QCOMPARE(pipeline.workers(), workers);
        for (int i = 0; i < Jobs; ++i)
            QVERIFY(pipeline.submit(std::make_unique<RecordingJob>(journal, i, microseconds(runTime(random)))));
        QVERIFY(pipeline.finish());
        QVERIFY(!pipeline.stopped());
    }
    QCOMPARE(listed(journal.completed), listed(range(0, Jobs)));
    QVERIFY(journal.discarded.empty());
    QVERIFY(!journal.overlap);
    QVERIFY(!journal.completedBeforeRunEnded);
    QVERIFY2(journal.peakHeld <= Pipeline::jobsInFlight(workers), qPrintable(heldMessage(journal)));
    QCOMPARE(journal.alive.load(), 0);
}

void PipelineTest::stopsAtFailure_data()
{
    QTest::addColumn<int>("workers");
    QTest::addColumn<int>("stopAt");
    for (int workers : {0, 1, 2, 4, 16}) {
        for (int stopAt : {0, 9}) {
            QTest::newRow(qPrintable(QStringLiteral("%1 workers, job %2 fails").arg(workers).arg(stopAt)))
                << workers << stopAt;
        }
    }
}

void PipelineTest::stopsAtFailure()
{
    QFETCH(int, workers);
    QFETCH(int, stopAt);
    constexpr int Jobs = 40;
    Journal journal;
    std::atomic_int accepted{0};
    std::atomic_bool stopperWaitedInVain{false};
    // With workers, the failing job runs until a job after it was taken, so
    // that one is discarded after running.
    if (workers > 0) {
        journal.onRun = [&](int index) {
            if (index == stopAt && !waitFor([&] { return accepted.load() >= stopAt + 2; }))
                stopperWaitedInVain = true;
        };
    }
    std::mt19937 random(11);
    std::uniform_int_distribution<int> runTime(0, 300);
    std::vector<bool> taken(Jobs, false);
    {
        Pipeline pipeline(workers);
        for (int i = 0; i < Jobs; ++i) {
            auto job = std::make_unique<RecordingJob>(journal, i, microseconds(runTime(random)), i != stopAt);
            journal.handedOver = i + 1;
            taken[size_t(i)] = pipeline.submit(std::move(job));
            if (taken[size_t(i)])
                ++accepted;
        }
        QVERIFY(!pipeline.finish());
        QVERIFY(!pipeline.drain());
        QVERIFY(pipeline.stopped());
        // Refused from now on: the job is discarded without running or completing.
        const size_t runs = journal.runThreads.size();
        journal.handedOver = Jobs + 1;
        QVERIFY(!pipeline.submit(std::make_unique<RecordingJob>(journal, Jobs)));
        QVERIFY(!pipeline.finish());
        QCOMPARE(journal.runThreads.size(), runs);
    }
    QVERIFY(!stopperWaitedInVain);

    // Everything up to the failing job completed, in order, and nothing after.
    QCOMPARE(listed(journal.completed), listed(range(0, stopAt + 1)));
    // Once refused, always refused.
    const auto firstRefused = std::find(taken.begin(), taken.end(), false);
    QVERIFY(firstRefused != taken.end());
    QVERIFY(std::find(firstRefused, taken.end(), true) == taken.end());
    for (int i = 0; i <= stopAt; ++i)
        QVERIFY2(taken[size_t(i)] || (workers == 0 && i == stopAt), qPrintable(QString::number(i)));
    // With workers, a job after the failing one was taken before the stop.
    if (workers > 0)
        QVERIFY(taken[size_t(stopAt + 1)]);
    // Without workers the failing job itself is refused, having run.
    for (int i : journal.ran) {
        QVERIFY2(i == stopAt || (i < Jobs && taken[size_t(i)]),
                 qPrintable(QStringLiteral("job %1 refused, yet it ran").arg(i)));
    }

    // Every job after the failing one, taken or refused, is discarded once,
    // never before a newer one already handed over, and after its run() when
    // that ran.
    std::vector<int> discarded = journal.discarded;
    std::sort(discarded.begin(), discarded.end());
    QCOMPARE(listed(discarded), listed(range(stopAt + 1, Jobs + 1)));
    QVERIFY(!journal.discardedTwice);
    QVERIFY(!journal.discardedBeforeNewer);
    QVERIFY(!journal.discardedBeforeRunEnded);
    QVERIFY(!journal.overlap);
    QCOMPARE(journal.alive.load(), 0);
}

void PipelineTest::drainWaitsForSubmitted()
{
    QFETCH(int, workers);
    Journal journal;
    std::mt19937 random(13);
    std::uniform_int_distribution<int> runTime(0, 400);
    Pipeline pipeline(workers);
    int submitted = 0;
    for (int batch : {1, 7, 20, 3, 30}) {
        for (int i = 0; i < batch; ++i, ++submitted)
            QVERIFY(pipeline.submit(std::make_unique<RecordingJob>(journal, submitted, microseconds(runTime(random)))));
        QVERIFY(pipeline.drain());
        {
            const std::lock_guard<std::mutex> lock(journal.mutex);
            QCOMPARE(listed(journal.completed), listed(range(0, submitted)));
        }
        // Completed jobs are gone too: what they held is free for the caller.
        QCOMPARE(journal.alive.load(), 0);
    }
    QVERIFY(pipeline.finish());
    QVERIFY(!journal.overlap);
}

void PipelineTest::inlineWithoutWorkers()
{
    Journal journal;
    Pipeline pipeline(0);
    QCOMPARE(pipeline.workers(), 0);
    for (int i = 0; i < 10; ++i) {
        journal.insideSubmit = true;
        QVERIFY(pipeline.submit(std::make_unique<RecordingJob>(journal, i)));
        journal.insideSubmit = false;
        // Completed, and let go of, before submit() returns.
        QCOMPARE(int(journal.completed.size()), i + 1);
        QCOMPARE(journal.alive.load(), 0);
    }
    QVERIFY(!journal.ranOutsideSubmit);
    QVERIFY(!journal.completedOutsideSubmit);
    const std::thread::id self = std::this_thread::get_id();
    QVERIFY(std::all_of(journal.runThreads.begin(), journal.runThreads.end(),
                        [&](std::thread::id id) { return id == self; }));
    QVERIFY(std::all_of(journal.completeThreads.begin(), journal.completeThreads.end(),
                        [&](std::thread::id id) { return id == self; }));
    QCOMPARE(int(journal.runThreads.size()), 10);
    QVERIFY(pipeline.drain());
    QVERIFY(pipeline.finish());
}

void PipelineTest::boundedJobsAlive()
{
    // The first job's completion holds on while a submitter keeps feeding
    // the pipeline: whatever it takes meanwhile, the jobs alive, the one
    // being completed included, stay within the bound.
    QFETCH(int, workers);
    const int Jobs = 3 * Pipeline::jobsInFlight(workers);
    Journal journal;
    std::mutex gateMutex;
    std::condition_variable gateOpened;
    bool gateOpen = false;
    journal.onComplete = [&](int index) {
        if (index != 0)
            return;
        std::unique_lock<std::mutex> lock(gateMutex);
        gateOpened.wait(lock, [&] { return gateOpen; });
    };
    std::atomic_int made{0};
    std::atomic_int refused{0};
    Pipeline pipeline(workers);
    std::thread submitter([&] {
        for (int i = 0; i < Jobs; ++i) {
            auto job = std::make_unique<RecordingJob>(journal, i);
            ++made;
            if (!pipeline.submit(std::move(job)))
                ++refused;
        }
    });
    // Until the submitter is held up: it has made a job past the bound, or
    // has made none for a while.
    for (int last = -1; made.load() <= Pipeline::jobsInFlight(workers) + 1 && made.load() != last;) {
        last = made.load();
        std::this_thread::sleep_for(milliseconds(100));
    }
    {
        const std::lock_guard<std::mutex> lock(gateMutex);
        gateOpen = true;
    }
    gateOpened.notify_all();
    submitter.join();
    QVERIFY(pipeline.finish());
    QCOMPARE(refused.load(), 0);
    QCOMPARE(listed(journal.completed), listed(range(0, Jobs)));
    QVERIFY2(journal.peakHeld <= Pipeline::jobsInFlight(workers), qPrintable(heldMessage(journal)));
}

// A job that finds no memory, in run() or complete(), on a worker or on
// the submitting thread.
class OutOfMemoryJob final : public Pipeline::Job
{
public:
    enum class Throws { Never, InRun, InComplete };

    OutOfMemoryJob(Journal &journal, std::vector<int> &outOfMemory, int index, Throws throws)
        : m_journal(journal), m_outOfMemory(outOfMemory), m_index(index), m_throws(throws)
    {
    }
    void run() override
    {
        if (m_throws == Throws::InRun)
            throw std::bad_alloc();
    }
    bool complete() override
    {
        if (m_throws == Throws::InComplete)
            throw std::bad_alloc();
        const std::lock_guard<std::mutex> lock(m_journal.mutex);
        m_journal.completed.push_back(m_index);
        return true;
    }
    void discard() override
    {
        const std::lock_guard<std::mutex> lock(m_journal.mutex);
        m_journal.discarded.push_back(m_index);
    }
    void outOfMemory() override
    {
        const std::lock_guard<std::mutex> lock(m_journal.mutex);
        m_outOfMemory.push_back(m_index);
    }

private:
    Journal &m_journal;
    std::vector<int> &m_outOfMemory;
    const int m_index;
    const Throws m_throws;
};

void PipelineTest::outOfMemoryStopsInItsTurn_data()
{
    QTest::addColumn<int>("workers");
    QTest::addColumn<bool>("inRun");
    for (int workers : {0, 1, 4}) {
        QTest::addRow("%d workers, run() throws", workers) << workers << true;
        QTest::addRow("%d workers, complete() throws", workers) << workers << false;
    }
}

// std::bad_alloc never leaves the pipeline (off a worker it would end the
// process): the job that met it is told in its turn, everything before it
// completes, nothing after it does.
void PipelineTest::outOfMemoryStopsInItsTurn()
{
    QFETCH(int, workers);
    QFETCH(bool, inRun);
    constexpr int Jobs = 40;
    constexpr int Failing = 17;
    Journal journal;
    std::vector<int> outOfMemory;
    int submitted = 0;
    {
        Pipeline pipeline(workers);
        for (int i = 0; i < Jobs; ++i) {
            const auto throws = i != Failing ? OutOfMemoryJob::Throws::Never
                                : inRun      ? OutOfMemoryJob::Throws::InRun
                                             : OutOfMemoryJob::Throws::InComplete;
            ++submitted;
            if (!pipeline.submit(std::make_unique<OutOfMemoryJob>(journal, outOfMemory, i, throws)))
                break;
        }
        QVERIFY(!pipeline.finish());
        QVERIFY(pipeline.stopped());
    }
    QCOMPARE(listed(journal.completed), listed(range(0, Failing)));
    QCOMPARE(listed(outOfMemory), listed({Failing}));
    std::vector<int> discarded = journal.discarded;
    std::sort(discarded.begin(), discarded.end());
    QCOMPARE(listed(discarded), listed(range(Failing + 1, submitted)));
}

// Fails in its turn, a while after it was handed over.
class LateFailingJob final : public Pipeline::Job
{
public:
    void run() override { std::this_thread::sleep_for(milliseconds(20)); }
    bool complete() override { return false; }
};

// The submitting thread may wait on something besides the pipeline that
// jobs after a failure hold until finish() (a read block): the stop hook,
// run once by whoever stops the pipeline, lets it go.
void PipelineTest::stopLetsTheSubmitterGo()
{
    QFETCH(int, workers);
    std::mutex mutex;
    std::condition_variable told;
    int stops = 0;
    Pipeline pipeline(workers);
    pipeline.setOnStop([&] {
        const std::lock_guard<std::mutex> lock(mutex);
        ++stops;
        told.notify_all();
    });
    pipeline.submit(std::make_unique<LateFailingJob>());
    pipeline.submit(std::make_unique<LateFailingJob>());
    {
        std::unique_lock<std::mutex> lock(mutex);
        QVERIFY(told.wait_for(lock, std::chrono::seconds(10), [&] { return stops > 0; }));
    }
    QVERIFY(!pipeline.finish());
    QCOMPARE(stops, 1);
}

QTEST_GUILESS_MAIN(PipelineTest)
#include "tst_pipeline.moc"
