#include "base/bufferpool.h"

#include <chrono>
#include <new>

std::shared_ptr<BufferPool> BufferPool::create(qint64 bufferSize, int count)
{
    return std::shared_ptr<BufferPool>(new BufferPool(bufferSize, count));
}

BufferPool::Buffer BufferPool::take()
{
    std::unique_ptr<char[]> buffer;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_available == 0 && !m_closed && m_onEmpty) {
            lock.unlock();
            m_onEmpty();
            lock.lock();
        }
        m_returned.wait(lock, [this] { return m_available > 0 || m_closed; });
        if (m_closed)
            return Buffer();
        buffer = claimLocked();
    }
    return handOut(std::move(buffer));
}

BufferPool::Buffer BufferPool::take(int waitMs)
{
    std::unique_ptr<char[]> buffer;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_returned.wait_for(lock, std::chrono::milliseconds(waitMs),
                                 [this] { return m_available > 0 || m_closed; })
            || m_closed)
            return Buffer();
        buffer = claimLocked();
    }
    return handOut(std::move(buffer));
}

// Counts one buffer as taken and gives the oldest free one, if any.
std::unique_ptr<char[]> BufferPool::claimLocked()
{
    --m_available;
    if (m_free.empty())
        return nullptr;
    std::unique_ptr<char[]> buffer = std::move(m_free.front());
    m_free.pop_front();
    return buffer;
}

bool BufferPool::closed()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

// A buffer counted as taken: one made afresh when none is free.
BufferPool::Buffer BufferPool::handOut(std::unique_ptr<char[]> buffer)
{
    if (!buffer) {
        try {
            buffer.reset(new char[size_t(m_bufferSize)]);
        } catch (const std::bad_alloc &) {
            // Counted back: a later take may find the memory.
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                ++m_available;
            }
            m_returned.notify_one();
            throw;
        }
    }
    const std::weak_ptr<BufferPool> pool = weak_from_this();
    return Buffer(buffer.release(), [pool](char *released) {
        if (const std::shared_ptr<BufferPool> alive = pool.lock())
            alive->giveBack(released);
        else
            delete[] released;
    });
}

// From the last user's release, which no exception may leave: a buffer
// that finds no room on the list is freed, and made afresh when needed.
void BufferPool::giveBack(char *buffer)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        try {
            m_free.emplace_back(buffer);
        } catch (const std::bad_alloc &) {
            delete[] buffer;
        }
        ++m_available;
    }
    m_returned.notify_one();
}

void BufferPool::close()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_returned.notify_all();
}
