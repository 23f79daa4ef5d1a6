#ifndef EVIZAD_BUFFERPOOL_H
#define EVIZAD_BUFFERPOOL_H

#include <QtGlobal>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

// Bytes handed from the reading thread to the threads that use them. `owner`
// keeps `data` alive; without one the bytes are only valid during the call
// they are passed to.
struct SharedBytes
{
    std::shared_ptr<const void> owner;
    const char *data = nullptr;
    qint64 size = 0;
};

// A fixed number of equal buffers, handed out and taken back when their last
// user lets go; what is read into them is handed on as SharedBytes. Holding the count fixed bounds the memory of everything in
// flight, whatever the number of threads; reusing them spares faulting in
// fresh memory for every block.
class BufferPool : public std::enable_shared_from_this<BufferPool>
{
public:
    using Buffer = std::shared_ptr<char>;

    static std::shared_ptr<BufferPool> create(qint64 bufferSize, int count);

    qint64 bufferSize() const { return m_bufferSize; }
    // Waits while every buffer is in use; none (null) once closed.
    Buffer take();
    // The same, waiting no longer than `waitMs`: for a thread that must
    // also look at other things while it waits.
    Buffer take(int waitMs);
    bool closed();
    // Called by take() (not the timed one), on its thread, before it waits
    // for a buffer: a taker that holds buffers it has not handed on yet (a
    // batch of jobs not submitted) hands them on there, or the wait would
    // never end.
    void setOnEmpty(std::function<void()> onEmpty) { m_onEmpty = std::move(onEmpty); }
    // No more buffers are handed out: a take() that waits, or comes later,
    // gets none. For the reading thread, when those it waits on stopped.
    void close();

private:
    BufferPool(qint64 bufferSize, int count) : m_bufferSize(bufferSize), m_available(count) {}
    void giveBack(char *buffer);
    // With m_mutex held and a buffer available.
    std::unique_ptr<char[]> claimLocked();
    Buffer handOut(std::unique_ptr<char[]> buffer);

    const qint64 m_bufferSize;
    std::mutex m_mutex;
    std::condition_variable m_returned;
    int m_available;
    bool m_closed = false;
    std::function<void()> m_onEmpty;
    // Oldest first: the buffer let go last is still in the cache of the
    // thread that let go of it, most often not the next user.
    std::deque<std::unique_ptr<char[]>> m_free;
};

#endif
