/*
 * Keeps two queues of shared tasks under one mutex: m_order holds everything in submission order,
 * and m_work holds the decode jobs that have not been started. Decoding threads take jobs from the
 * front of m_work and leave the result in the task. The writing thread looks only at the front of
 * m_order, decodes that task itself if it is still queued, carries it out and then pops it. The
 * submitting thread blocks when too much is in flight and is woken once the queue has drained. The
 * first failure stays in the pool, so later tasks are popped or dropped without effect.
 */
#include "decode/decodepool.h"

#include "decode/bytesink.h"
#include "decode/payloaddecoder.h"
#include "decode/unitdecryptor.h"

#include <algorithm>
#include <cstring>

// The submitter fills in the request before queueing it. After that the state says who may touch
// the results: the thread that set Running while it lasts, the writing thread once it is Done.
struct DecodeTask
{
    // Only Decode goes to the decoding threads. The other kinds are Done as soon as they are
    // queued, and the writing thread does all their work.
    enum class Kind { Decode, Write, Run, StreamBegin, StreamFeed, StreamEnd, Fail };

    explicit DecodeTask(Kind kind) : kind(kind) {}

    const Kind kind;
    ContentFormat format;
    SharedBytes input;
    qint64 streamSize = 0;
    // Not owned: it must outlive the task, and for a stream also the tasks up to StreamEnd.
    ByteSink *sink = nullptr;
    std::function<bool()> action;
    QString label;
    QString message;

    // Filled by whichever thread decodes the job, before it is Done.
    std::vector<char> output;
    ContentDecoder::Status status = ContentDecoder::Status::Ok;
    // The output outgrew what a job may hold; decode it again in order, streaming.
    bool overflow = false;
    // A unit decrypted where it lies: its plaintext is input[UnitIvSize, +plainSize).
    bool inPlace = false;
    qint64 plainSize = 0;

    enum class State { Queued, Running, Done };
    State state = State::Queued; // guarded by the pool's mutex
    // Atomic because threads read it after letting go of the pool's mutex.
    std::atomic_bool cancelled{false};
};

namespace {

// A cap on tasks in flight, so that a run of empty entries cannot queue
// without bound.
constexpr size_t MaxTasksInFlight = 1024;
// What a writer that has caught up waits for before it carries on.
constexpr size_t WriterBatchTasks = 32;
constexpr qint64 WriterBatchBytes = 2 * 1024 * 1024;
// Real chunks decode to 512000 bytes; most jobs then never regrow.
constexpr qint64 TypicalJobOutput = 600000;

// Collects a job's output up to the bound a job may hold.
class BoundedSink final : public ByteSink
{
public:
    explicit BoundedSink(std::vector<char> &target) : m_target(target) {}
    bool write(const char *data, qint64 size) override
    {
        // Checked before inserting, so the target never exceeds the bound; output of exactly
        // 4194304 bytes still fits.
        if (qint64(m_target.size()) + size > DecodePool::MaxJobOutput) {
            m_overflow = true;
            return false;
        }
        m_target.insert(m_target.end(), data, data + size);
        return true;
    }
    bool overflow() const { return m_overflow; }

private:
    std::vector<char> &m_target;
    bool m_overflow = false;
};

// A thread's decoder, kept across payloads of the same format so that the
// library state it set up is reused.
PayloadDecoder &decoderFor(std::unique_ptr<PayloadDecoder> &slot, const ContentFormat &format,
                           const QString &password)
{
    // The password is not compared, since the pool passes the same one for each slot.
    const auto same = [&format](const ContentFormat &held) {
        return held.framing == format.framing && held.decrypt == format.decrypt
               && held.type == format.type;
    };
    // Replacing the decoder ends the life of the one returned before, so a reference holds only
    // until the slot is asked for another format.
    if (!slot || !same(slot->format()))
        slot = std::make_unique<PayloadDecoder>(format, password);
    return *slot;
}

} // namespace

std::shared_ptr<BufferRecycler> BufferRecycler::create(qint64 blockSize, int keep)
{
    // The constructor is private, which rules out make_shared; take() needs the object to be owned
    // by a shared_ptr for weak_from_this().
    return std::shared_ptr<BufferRecycler>(new BufferRecycler(blockSize, keep));
}

BufferRecycler::Buffer BufferRecycler::take(qint64 size)
{
    // With blocks of 1048576 bytes, requests from 524288 up to 1048576 get a recycled block;
    // anything smaller or larger is allocated to size and simply deleted. A request for 0 bytes
    // still gets 1.
    if (size > m_blockSize || size < m_blockSize / 2)
        return Buffer(new char[size_t(qMax<qint64>(size, 1))], std::default_delete<char[]>());
    std::unique_ptr<char[]> buffer;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_free.empty()) {
            // Oldest first: the buffer let go last is still in the cache of
            // the thread that let go of it, and the next user is most often
            // another thread, which would have to take its lines over.
            buffer = std::move(m_free.front());
            m_free.pop_front();
        }
    }
    if (!buffer)
        buffer.reset(new char[size_t(m_blockSize)]);
    // A weak reference, so buffers still in use do not keep the recycler alive. One that outlives
    // it is deleted instead of given back.
    const std::weak_ptr<BufferRecycler> recycler = weak_from_this();
    return Buffer(buffer.release(), [recycler](char *released) {
        if (const std::shared_ptr<BufferRecycler> alive = recycler.lock())
            alive->giveBack(released);
        else
            delete[] released;
    });
}

void BufferRecycler::giveBack(char *buffer)
{
    // Declared before the lock, so a surplus buffer is deleted after the mutex is released.
    std::unique_ptr<char[]> owned(buffer);
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (int(m_free.size()) < m_keep)
        m_free.push_back(std::move(owned));
}

// With 4 threads up to 2 * 4 + 2 = 10 decodes may be in flight, and the recycler keeps up to 8 + 4
// = 12 blocks. A count of 0 or less is taken as 1. The threads start in the body, when all the
// members they use exist.
DecodePool::DecodePool(int threads, const QString &password)
    : m_password(password),
      m_maxDecodesInFlight(2 * qMax(1, threads) + 2),
      m_buffers(BufferRecycler::create(BlockSize, int(MaxBytesInFlight / BlockSize) + 4))
{
    for (int i = 0; i < qMax(1, threads); ++i)
        m_threads.emplace_back([this] { decodeWork(); });
    m_threads.emplace_back([this] { writeWork(); });
}

// Does not drain the queue: tasks not yet carried out are dropped. Call settle() first when they
// matter.
DecodePool::~DecodePool()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        for (const auto &task : m_order)
            task->cancelled = true;
    }
    m_workAvailable.notify_all();
    m_writerWakes.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

SharedBytes DecodePool::retained(const SharedBytes &bytes)
{
    // Bytes with an owner are shared as they are. Bytes without one may be gone once the caller
    // returns, so they are copied.
    if (bytes.owner || bytes.size == 0)
        return bytes;
    const BufferRecycler::Buffer copy = m_buffers->take(bytes.size);
    std::memcpy(copy.get(), bytes.data, size_t(bytes.size));
    return SharedBytes{copy, copy.get(), bytes.size};
}

void DecodePool::decode(const ContentFormat &format, const SharedBytes &payload, ByteSink &sink)
{
    auto task = std::make_shared<DecodeTask>(DecodeTask::Kind::Decode);
    task->format = format;
    task->input = retained(payload);
    task->sink = &sink;
    submit(task);
}

void DecodePool::decryptInPlace(const ContentFormat &format, const SharedBytes &unit,
                                ByteSink &sink)
{
    // The unit is not copied, so it must stay alive by its owner, and the caller must leave its
    // bytes alone from here on.
    Q_ASSERT(unit.writable && unit.owner);
    auto task = std::make_shared<DecodeTask>(DecodeTask::Kind::Decode);
    task->format = format;
    task->input = unit;
    task->inPlace = true;
    task->sink = &sink;
    submit(task);
}

void DecodePool::write(const SharedBytes &bytes, ByteSink &sink)
{
    if (bytes.size == 0)
        return;
    auto task = std::make_shared<DecodeTask>(DecodeTask::Kind::Write);
    task->input = retained(bytes);
    task->sink = &sink;
    submit(task);
}

// The action runs on the writing thread, after everything submitted before it, and is skipped
// after a failure. It must not call settle(): its own task stays in m_order until it returns, so
// the wait would never end.
void DecodePool::run(std::function<bool()> action)
{
    auto task = std::make_shared<DecodeTask>(DecodeTask::Kind::Run);
    task->action = std::move(action);
    submit(task);
}

// Submit no decode between this and streamEnd(): the writing thread may use the same decoder for a
// job, which would disturb the stream.
void DecodePool::streamBegin(const ContentFormat &format, qint64 size, ByteSink &sink)
{
    auto task = std::make_shared<DecodeTask>(DecodeTask::Kind::StreamBegin);
    task->format = format;
    task->streamSize = size;
    task->sink = &sink;
    submit(task);
}

void DecodePool::streamFeed(const SharedBytes &bytes)
{
    auto task = std::make_shared<DecodeTask>(DecodeTask::Kind::StreamFeed);
    task->input = retained(bytes);
    submit(task);
}

void DecodePool::streamEnd()
{
    submit(std::make_shared<DecodeTask>(DecodeTask::Kind::StreamEnd));
}

// Queued like any other task, so content submitted earlier is still written and an earlier failure
// takes precedence.
void DecodePool::fail(const QString &message)
{
    auto task = std::make_shared<DecodeTask>(DecodeTask::Kind::Fail);
    task->message = message;
    submit(task);
}

bool DecodePool::hasRoomFor(const DecodeTask &task) const
{
    // An empty queue admits a task of any size; otherwise one above MaxBytesInFlight would wait
    // for ever.
    if (m_failed || m_order.empty())
        return true;
    if (m_order.size() >= MaxTasksInFlight
        || (task.kind == DecodeTask::Kind::Decode && m_decodesInFlight >= m_maxDecodesInFlight))
        return false;
    return m_bytesInFlight + task.input.size <= MaxBytesInFlight;
}

// A waiting submitter is woken once half of what is in flight is carried out,
// not after every task: fewer sleeps and wake-ups on both sides.
bool DecodePool::drainedToHalf() const
{
    // With 4 threads this means at most 512 tasks, 5 decodes and 4 MiB.
    return m_failed || m_order.empty()
           || (m_order.size() <= MaxTasksInFlight / 2 && m_decodesInFlight <= m_maxDecodesInFlight / 2
               && m_bytesInFlight <= MaxBytesInFlight / 2);
}

void DecodePool::submit(const std::shared_ptr<DecodeTask> &task)
{
    task->label = m_label;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!hasRoomFor(*task)) {
        m_submitterWaiting = true;
        wakeWriterIfReady();
        // Half drained may still be too full: a 5 MiB task has to wait until no more than 3 MiB is
        // in flight.
        m_submitterWakes.wait(lock, [&] { return drainedToHalf() && hasRoomFor(*task); });
        m_submitterWaiting = false;
    }
    // After a failure nothing more is carried out.
    if (m_failed)
        return;
    m_order.push_back(task);
    m_bytesInFlight += task->input.size;
    if (task->kind == DecodeTask::Kind::Decode) {
        ++m_decodesInFlight;
        m_work.push_back(task);
        m_queuedJobs = int(m_work.size());
        // A writer that waits takes the oldest job itself when it gets
        // there; a thread is worth waking only for the ones behind it, or
        // when the writer is busy. Units handed over are the writer's.
        const bool writerBusy = !m_writerWaiting && !task->inPlace;
        if (m_idleDecoders > 0 && (m_work.size() > 1 || writerBusy))
            m_workAvailable.notify_one();
    } else {
        // Must not stay Queued, or the writing thread would look for it in m_work, where it never
        // was.
        task->state = DecodeTask::State::Done;
    }
    wakeWriterIfReady();
}

DecodePool::Failure DecodePool::settle()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Makes the writing thread ready for less than a batch. Without it a few last tasks could
    // leave both threads asleep.
    m_settling = true;
    wakeWriterIfReady();
    m_submitterWakes.wait(lock, [this] { return m_order.empty(); });
    m_settling = false;
    return m_failure;
}

void DecodePool::decodeJob(DecodeTask &task, std::unique_ptr<PayloadDecoder> &decoder)
{
    PayloadDecoder &payload = decoderFor(decoder, task.format, m_password);
    if (task.inPlace) {
        task.status = payload.decryptInPlace(const_cast<char *>(task.input.data), task.input.size,
                                             &task.plainSize);
        task.message = payload.message();
        return;
    }
    task.output.clear();
    // An input of 100000 bytes reserves 600000, one of 500000 reserves 1000000, and one of 3000000
    // is held to 4194304.
    task.output.reserve(size_t(qBound<qint64>(TypicalJobOutput, task.input.size * 2, MaxJobOutput)));
    BoundedSink sink(task.output);
    if (payload.begin(task.input.size, sink))
        payload.feed(task.input.data, task.input.size);
    // Called even when begin or feed failed, as the status is taken from here.
    task.status = payload.end();
    task.message = payload.message();
    task.overflow = sink.overflow();
}

// The writer needs the front task done, or still queued: then it decodes it
// itself rather than wait for a thread to get to it.
bool DecodePool::writerReady() const
{
    if (m_stopping)
        return true;
    if (m_order.empty() || m_order.front()->state == DecodeTask::State::Running)
        return false;
    // While batching, 31 small tasks let the writer sleep on and the 32nd wakes it, as does 2 MiB
    // of input. A blocked submitter must end the batch early, or each would wait for the other.
    return !m_writerBatching || m_settling || m_submitterWaiting || m_failed
           || m_order.size() >= WriterBatchTasks || m_bytesInFlight >= WriterBatchBytes;
}

void DecodePool::wakeWriterIfReady()
{
    if (m_writerWaiting && writerReady())
        m_writerWakes.notify_one();
}

// Takes a queued job for the calling thread, with a spare output buffer.
void DecodePool::startJob(DecodeTask &task)
{
    // Call with the mutex held: it guards both the state and the spare buffers.
    task.state = DecodeTask::State::Running;
    if (!task.inPlace && !m_spareOutputs.empty()) {
        task.output = std::move(m_spareOutputs.back());
        m_spareOutputs.pop_back();
    }
}

void DecodePool::decodeWork()
{
    std::unique_ptr<PayloadDecoder> decoder;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (!m_stopping && m_work.empty()) {
            ++m_idleDecoders;
            m_workAvailable.wait(lock, [this] { return m_stopping || !m_work.empty(); });
            --m_idleDecoders;
        }
        if (m_stopping)
            return;
        const std::shared_ptr<DecodeTask> task = std::move(m_work.front());
        m_work.pop_front();
        m_queuedJobs = int(m_work.size());
        startJob(*task);
        lock.unlock();

        // A cancelled job is not decoded but still becomes Done below, because the writer cannot
        // pass a front task that is Running.
        if (!task->cancelled)
            decodeJob(*task, decoder);

        lock.lock();
        task->state = DecodeTask::State::Done;
        wakeWriterIfReady();
    }
}

void DecodePool::writeWork()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (!writerReady()) {
            // Caught up with the reader: sleep until a batch has gathered,
            // rather than wake for every task.
            m_writerBatching = m_order.empty();
            m_writerWaiting = true;
            m_writerWakes.wait(lock, [this] { return writerReady(); });
            m_writerWaiting = false;
            m_writerBatching = false;
        }
        if (m_stopping)
            return;
        // The task stays in m_order while it is carried out, so its bytes keep counting and
        // settle() cannot return early.
        std::shared_ptr<DecodeTask> task = m_order.front();
        const bool decodeHere = task->state == DecodeTask::State::Queued;
        if (decodeHere) {
            // Taken out of m_work so that no decoding thread starts it as well.
            m_work.erase(std::find(m_work.begin(), m_work.end(), task));
            m_queuedJobs = int(m_work.size());
            startJob(*task);
        }
        // Cannot go stale after unlocking, since failWith() is reached only from carryOut() on
        // this thread.
        const bool skip = m_failed;
        lock.unlock();

        if (decodeHere && !task->cancelled && !skip)
            decodeJob(*task, m_writerDecoder);
        if (!skip)
            carryOut(*task);

        lock.lock();
        m_order.pop_front();
        m_bytesInFlight -= task->input.size;
        if (task->kind == DecodeTask::Kind::Decode) {
            --m_decodesInFlight;
            if (task->output.capacity() > 0)
                m_spareOutputs.push_back(std::move(task->output));
        }
        // Dropped before the mutex is released, so the task no longer holds its input or action
        // when settle() returns.
        task.reset();
        if ((m_submitterWaiting && drainedToHalf()) || (m_settling && m_order.empty()))
            m_submitterWakes.notify_one();
    }
}

PayloadDecoder &DecodePool::writerDecoder(const ContentFormat &format)
{
    return decoderFor(m_writerDecoder, format, m_password);
}

// Call without the mutex, which failWith() locks.
void DecodePool::carryOut(DecodeTask &task)
{
    switch (task.kind) {
    case DecodeTask::Kind::Decode:
        // It may never have been decoded, so its status and output mean nothing.
        if (task.cancelled)
            return;
        // Tested before the status, because reaching the bound is no failure. A payload that
        // inflates to 10 MiB is decoded again from its first byte, straight into the sink; what
        // the job had collected is not used.
        if (task.overflow) {
            PayloadDecoder &decoder = writerDecoder(task.format);
            if (!decoder.begin(task.input.size, *task.sink)
                || !decoder.feed(task.input.data, task.input.size)
                || decoder.end() != ContentDecoder::Status::Ok)
                failFromStream(task);
            return;
        }
        if (task.status != ContentDecoder::Status::Ok) {
            failWith(Failure::Decode, task, task.message);
            return;
        }
        if (task.inPlace) {
            if (task.plainSize > 0 && !task.sink->write(task.input.data + UnitIvSize, task.plainSize))
                failWith(Failure::Sink, task, QString());
            return;
        }
        if (!task.output.empty() && !task.sink->write(task.output.data(), qint64(task.output.size())))
            failWith(Failure::Sink, task, QString());
        return;
    case DecodeTask::Kind::Write:
        if (!task.sink->write(task.input.data, task.input.size))
            failWith(Failure::Sink, task, QString());
        return;
    case DecodeTask::Kind::Run:
        if (!task.action())
            failWith(Failure::Action, task, QString());
        return;
    case DecodeTask::Kind::StreamBegin:
        if (!writerDecoder(task.format).begin(task.streamSize, *task.sink))
            failFromStream(task);
        return;
    case DecodeTask::Kind::StreamFeed:
        // Relies on the decoder that StreamBegin set up. If that failed, the feeds after it are
        // skipped and do not get here.
        if (!m_writerDecoder->feed(task.input.data, task.input.size))
            failFromStream(task);
        return;
    case DecodeTask::Kind::StreamEnd:
        if (m_writerDecoder->end() != ContentDecoder::Status::Ok)
            failFromStream(task);
        return;
    case DecodeTask::Kind::Fail:
        failWith(Failure::Decode, task, task.message);
        return;
    }
}

void DecodePool::failFromStream(const DecodeTask &task)
{
    if (m_writerDecoder->status() == ContentDecoder::Status::SinkFailed)
        failWith(Failure::Sink, task, QString());
    else
        failWith(Failure::Decode, task, m_writerDecoder->message());
}

void DecodePool::failWith(Failure::Kind kind, const DecodeTask &task, const QString &message)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // The first failure is kept; later ones do not overwrite it.
    if (m_failed)
        return;
    m_failure.kind = kind;
    m_failure.label = task.label;
    m_failure.message = message;
    m_failed = true;
    for (const auto &pending : m_order)
        pending->cancelled = true;
    // A blocked submitter can return at once now, while settle() goes on waiting until the
    // remaining tasks are popped.
    if (m_submitterWaiting || m_settling)
        m_submitterWakes.notify_one();
}
