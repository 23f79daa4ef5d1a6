#include "decode/decodepool.h"

#include "decode/bytesink.h"
#include "decode/payloaddecoder.h"

namespace {

// Collects a job's output up to the bound a job may hold.
class BoundedSink final : public ByteSink
{
public:
    explicit BoundedSink(QByteArray &target) : m_target(target) {}
    bool write(const char *data, qint64 size) override
    {
        if (m_target.size() + size > DecodePool::MaxJobOutput) {
            m_overflow = true;
            return false;
        }
        m_target.append(data, int(size));
        return true;
    }
    bool overflow() const { return m_overflow; }

private:
    QByteArray &m_target;
    bool m_overflow = false;
};

bool sameFormat(const ContentFormat &a, const ContentFormat &b)
{
    return a.framing == b.framing && a.decrypt == b.decrypt && a.type == b.type;
}

} // namespace

DecodePool::DecodePool(int threads, const QString &password) : m_password(password)
{
    for (int i = 0; i < qMax(1, threads); ++i)
        m_threads.emplace_back([this] { work(); });
}

DecodePool::~DecodePool()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        for (const auto &job : m_queue)
            job->cancelled = true;
    }
    m_workAvailable.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

void DecodePool::submit(const std::shared_ptr<DecodeJob> &job)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(job);
    }
    m_workAvailable.notify_one();
}

void DecodePool::wait(const DecodeJob &job)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_jobDone.wait(lock, [&job] { return job.done; });
}

void DecodePool::work()
{
    std::unique_ptr<PayloadDecoder> decoder;
    for (;;) {
        std::shared_ptr<DecodeJob> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_workAvailable.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (!job->cancelled) {
            if (!decoder || !sameFormat(decoder->format(), job->format))
                decoder = std::make_unique<PayloadDecoder>(job->format, m_password);
            // Real chunks decode to 512000 bytes; most jobs then need no regrowth.
            job->output.reserve(int(qBound<qint64>(600000, job->input.size() * 2, MaxJobOutput)));
            BoundedSink sink(job->output);
            if (decoder->begin(job->input.size(), sink))
                decoder->feed(job->input.constData(), job->input.size());
            job->status = decoder->end();
            job->message = decoder->message();
            job->overflow = sink.overflow();
            if (job->overflow || job->status != ContentDecoder::Status::Ok)
                job->output.clear();
        }
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            job->done = true;
        }
        m_jobDone.notify_all();
    }
}
