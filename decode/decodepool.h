#ifndef EVIZAD_DECODEPOOL_H
#define EVIZAD_DECODEPOOL_H

#include "decode/contentdecoder.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// One chunk payload or encrypted unit, decoded on a pool thread.
struct DecodeJob
{
    ContentFormat format;
    QByteArray input;
    QByteArray output;
    ContentDecoder::Status status = ContentDecoder::Status::Ok;
    QString message;
    // The output outgrew what a job may hold; decode it again in order, streaming.
    bool overflow = false;
    bool done = false;
    std::atomic_bool cancelled{false};
};

// Threads that decode independent payloads. Jobs are taken in submission
// order; the submitter collects them in the same order, so a failure is the
// first in archive order whatever thread met it.
class DecodePool
{
public:
    // Payloads larger than this are decoded in order by the submitter instead.
    static constexpr qint64 MaxJobInput = 2 * 1024 * 1024;
    // Bounds the memory a payload that inflates far (a bomb) can take on a thread.
    static constexpr qint64 MaxJobOutput = 4 * 1024 * 1024;

    DecodePool(int threads, const QString &password);
    ~DecodePool();
    DecodePool(const DecodePool &) = delete;
    DecodePool &operator=(const DecodePool &) = delete;

    const QString &password() const { return m_password; }
    // How many jobs a submitter may have in flight: keeps memory bounded.
    int maxInFlight() const { return 2 * int(m_threads.size()) + 2; }

    void submit(const std::shared_ptr<DecodeJob> &job);
    void wait(const DecodeJob &job);

private:
    void work();

    const QString m_password;
    std::mutex m_mutex;
    std::condition_variable m_workAvailable;
    std::condition_variable m_jobDone;
    std::deque<std::shared_ptr<DecodeJob>> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

#endif
