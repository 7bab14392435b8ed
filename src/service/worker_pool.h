#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvan::service {

// A fixed number of threads for blocking work (SQLite, files, hashing). Connections never wait on one:
// they hand work over and are called back when it is done.
class WorkerPool {
public:
    WorkerPool(std::string name, std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `task` on one of the threads. A task that throws is logged and forgotten.
    void post(std::function<void()> task);
    // Waits for the running tasks and ends the threads; tasks still queued are dropped when `dropQueued`,
    // else run first.
    void stop(bool dropQueued);
    std::size_t threads() const { return m_threads.size(); }
    std::size_t queued() const;

private:
    void run();

    std::string m_name;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

}  // namespace corvan::service
