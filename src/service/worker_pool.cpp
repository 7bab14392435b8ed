#include "worker_pool.h"

#include "log.h"

#include <exception>

namespace corvan::service {

WorkerPool::WorkerPool(std::string name, std::size_t threads) : m_name(std::move(name))
{
    for (std::size_t i = 0; i < threads; ++i) {
        m_threads.emplace_back([this] { run(); });
    }
}

WorkerPool::~WorkerPool()
{
    stop(true);
}

void WorkerPool::post(std::function<void()> task)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_queue.push_back(std::move(task));
    }
    m_wake.notify_one();
}

std::size_t WorkerPool::queued() const
{
    const std::lock_guard lock(m_mutex);
    return m_queue.size();
}

void WorkerPool::stop(bool dropQueued)
{
    std::deque<std::function<void()>> dropped;
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
        if (dropQueued) {
            dropped.swap(m_queue);
        }
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    // Dropped tasks are destroyed here, outside the lock: what they hold may call back into the pool.
    dropped.clear();
}

void WorkerPool::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty()) {
            return;
        }
        std::function<void()> task = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& error) {
            logLine(m_name + " task failed: " + error.what());
        } catch (...) {
            logLine(m_name + " task failed");
        }
        task = nullptr;
        lock.lock();
    }
}

}  // namespace corvan::service
