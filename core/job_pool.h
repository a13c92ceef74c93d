// A fixed set of threads with a bounded queue, for work that waits on a peer (the
// PBX) and must neither start a thread per request nor queue without end. A job
// that finds the queue full is refused at once; the caller answers it as it would
// answer the peer being unavailable.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Runs one job of the named pool; what it throws is logged, never passed on (it would
// end the pool's thread).
void runPoolJob(const std::string& poolName, const std::function<void()>& job);

class JobPool {
public:
    // The threads start at once and live as long as the process (like the workers): a
    // pool is made with new and never destroyed, which the deleted destructor enforces.
    JobPool(std::string name, std::size_t threads, std::size_t queueLimit);
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;
    ~JobPool() = delete;

    // Queues the job; false (and the job dropped) when `queueLimit` jobs already wait.
    bool tryPost(std::function<void()> job);

    std::size_t threadCount() const { return threads_; }

private:
    void run();

    std::string name_;
    std::size_t threads_;
    std::size_t queueLimit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
};
