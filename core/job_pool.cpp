#include "core/job_pool.h"

#include "core/log.h"

#include <exception>

JobPool::JobPool(std::string name, std::size_t threads, std::size_t queueLimit)
    : name_(std::move(name)), threads_(threads), queueLimit_(queueLimit) {
    // Detached: the pool is never destroyed while the process runs, and joining at exit
    // would run jobs after the libraries they use were torn down.
    for (std::size_t i = 0; i < threads_; ++i) std::thread([this] { run(); }).detach();
}

bool JobPool::tryPost(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= queueLimit_) return false;
        queue_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

void JobPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !queue_.empty(); });
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        runPoolJob(name_, job);
    }
}

void runPoolJob(const std::string& poolName, const std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        Log(ERROR, poolName, "job failed:", e.what());
    } catch (...) {
        Log(ERROR, poolName, "job failed");
    }
}
