#ifndef EVIZAD_DECODEPOOL_H
#define EVIZAD_DECODEPOOL_H

#include "decode/bytesink.h"
#include "decode/contentdecoder.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class PayloadDecoder;

// Hands out byte buffers. Those of about a block are taken back when their
// last user lets go and handed out again, so a long extraction reuses a few
// buffers instead of faulting in fresh memory for every block; smaller
// ones are allocated to size, so that many in flight hold little memory.
class BufferRecycler : public std::enable_shared_from_this<BufferRecycler>
{
public:
    using Buffer = std::shared_ptr<char>;

    static std::shared_ptr<BufferRecycler> create(qint64 blockSize, int keep);
    // At least `size` bytes, contents unspecified.
    Buffer take(qint64 size);

private:
    BufferRecycler(qint64 blockSize, int keep) : m_blockSize(blockSize), m_keep(keep) {}
    void giveBack(char *buffer);

    const qint64 m_blockSize;
    const int m_keep;
    std::mutex m_mutex;
    std::deque<std::unique_ptr<char[]>> m_free;
};

struct DecodeTask;

// Decodes payloads on worker threads and carries out everything else an
// extraction does with them (writing, opening and closing files) in
// submission order on one writing thread. The reading thread only submits,
// so reading, decoding and writing overlap. Nothing after the first failure
// in submission order is carried out, whatever thread met it; the reading
// thread learns of it from settle().
class DecodePool
{
public:
    // Payloads larger than this stream through the writing thread instead.
    static constexpr qint64 MaxJobInput = 2 * 1024 * 1024;
    // Bounds the memory a payload that inflates far (a bomb) can take on a thread.
    static constexpr qint64 MaxJobOutput = 4 * 1024 * 1024;
    // Stored bytes submitted and not yet carried out.
    static constexpr qint64 MaxBytesInFlight = 8 * 1024 * 1024;
    // The size of the buffers the pool recycles (see buffers()).
    static constexpr qint64 BlockSize = 1024 * 1024;

    struct Failure
    {
        enum Kind {
            None,
            Decode, // a payload could not be decoded: `message` says why
            Sink,   // the sink refused bytes
            Action  // a submitted action returned false
        };
        Kind kind = None;
        // The label current when the failing task was submitted.
        QString label;
        QString message;
    };

    DecodePool(int threads, const QString &password);
    ~DecodePool();
    DecodePool(const DecodePool &) = delete;
    DecodePool &operator=(const DecodePool &) = delete;

    BufferRecycler &buffers() { return *m_buffers; }

    // Reading thread only. Each call may wait while too much is in flight.
    void setLabel(const QString &label) { m_label = label; }
    // Decodes one chunk payload or encrypted unit and writes it to the sink.
    void decode(const ContentFormat &format, const SharedBytes &payload, ByteSink &sink);
    // A whole encrypted unit the caller hands over (writable, owned), to be
    // decrypted where it lies and its plaintext written to the sink.
    void decryptInPlace(const ContentFormat &format, const SharedBytes &unit, ByteSink &sink);
    void write(const SharedBytes &bytes, ByteSink &sink);
    void run(std::function<bool()> action);
    // A payload too large for a job, decoded as it streams in.
    void streamBegin(const ContentFormat &format, qint64 size, ByteSink &sink);
    void streamFeed(const SharedBytes &bytes);
    void streamEnd();
    // The content cannot be decoded further, for this reason.
    void fail(const QString &message);

    // Cheap: no decode job is waiting for a thread, so one submitted now is
    // taken at once (by the writing thread when it gets there first).
    bool hasIdleHands() const { return m_queuedJobs.load(std::memory_order_relaxed) == 0; }
    // Cheap: lets the reading thread stop early.
    bool failed() const { return m_failed.load(std::memory_order_relaxed); }
    // Waits until everything submitted is carried out or skipped.
    Failure settle();

private:
    void submit(const std::shared_ptr<DecodeTask> &task);
    bool hasRoomFor(const DecodeTask &task) const;
    bool drainedToHalf() const;
    bool writerReady() const;
    void wakeWriterIfReady();
    void startJob(DecodeTask &task);
    void decodeJob(DecodeTask &task, std::unique_ptr<PayloadDecoder> &decoder);
    SharedBytes retained(const SharedBytes &bytes);
    void decodeWork();
    void writeWork();
    void carryOut(DecodeTask &task);
    void failWith(Failure::Kind kind, const DecodeTask &task, const QString &message);
    void failFromStream(const DecodeTask &task);
    PayloadDecoder &writerDecoder(const ContentFormat &format);

    const QString m_password;
    const int m_maxDecodesInFlight;
    const std::shared_ptr<BufferRecycler> m_buffers;
    QString m_label;

    std::mutex m_mutex;
    std::condition_variable m_workAvailable;
    std::condition_variable m_writerWakes;
    std::condition_variable m_submitterWakes;
    std::deque<std::shared_ptr<DecodeTask>> m_work;  // decodes no thread has taken yet
    std::deque<std::shared_ptr<DecodeTask>> m_order; // everything not yet carried out
    std::vector<std::vector<char>> m_spareOutputs;
    int m_decodesInFlight = 0;
    qint64 m_bytesInFlight = 0;
    bool m_stopping = false;
    bool m_writerWaiting = false;
    bool m_writerBatching = false;
    bool m_submitterWaiting = false;
    bool m_settling = false;
    int m_idleDecoders = 0;
    Failure m_failure;
    std::atomic_bool m_failed{false};
    std::atomic_int m_queuedJobs{0};

    // The writing thread's own.
    std::unique_ptr<PayloadDecoder> m_writerDecoder;

    std::vector<std::thread> m_threads;
};

#endif
