#include "core/fair_job_pool.h"

#include "core/job_pool.h"

#include <thread>

namespace {
// The job this thread runs for a FairJobPool, while it runs.
struct RunningJob {
    FairJobPool* pool = nullptr;
    const std::string* key = nullptr;
    bool released = false;
};
thread_local RunningJob runningJob;
}  // namespace

FairJobPool::FairJobPool(std::string name, std::size_t threads, std::size_t perKeyLimit, std::size_t queueLimit)
    : name_(std::move(name)), threads_(threads), perKeyLimit_(perKeyLimit), queueLimit_(queueLimit) {
    // Detached for the reason JobPool gives.
    for (std::size_t i = 0; i < threads_; ++i) std::thread([this] { run(); }).detach();
}

FairJobPool::Admission FairJobPool::tryPost(const std::string& key, std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (waiting_ >= queueLimit_) return Admission::Full;
        KeyQueue& queue = keys_[key];
        if (queue.admitted >= perKeyLimit_) return Admission::KeyBusy;
        ++queue.admitted;
        if (queue.waiting.empty()) turns_.push_back(key);
        queue.waiting.push_back(std::move(job));
        ++waiting_;
    }
    ready_.notify_one();
    return Admission::Queued;
}

void FairJobPool::run() {
    for (;;) {
        std::function<void()> job;
        std::string key;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !turns_.empty(); });
            key = std::move(turns_.front());
            turns_.pop_front();
            KeyQueue& queue = keys_[key];
            job = std::move(queue.waiting.front());
            queue.waiting.pop_front();
            --waiting_;
            if (!queue.waiting.empty()) turns_.push_back(key);  // its next job waits for its next turn
        }
        runningJob = {this, &key, false};
        runPoolJob(name_, job);
        // What the job holds goes before its key's place is given back, unless the job
        // gave it back itself.
        job = nullptr;
        const bool released = runningJob.released;
        runningJob = {};
        if (!released) release(key);
    }
}

void FairJobPool::release(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(key);
    if (it != keys_.end() && --it->second.admitted == 0) keys_.erase(it);
}

void FairJobPool::releaseRunningJobPlace() {
    RunningJob& running = runningJob;
    if (!running.pool || running.released) return;
    running.released = true;
    running.pool->release(*running.key);
}
