// A fixed set of threads shared fairly among keys (client addresses): each key has a
// bounded number of jobs admitted (waiting or running), and the threads take the
// waiting jobs one key after another, so a key with hundreds of jobs waiting delays
// another key's job by at most one job per thread. What does not fit is refused at
// once, for the caller to answer "busy" without queueing it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

class FairJobPool {
public:
    enum class Admission { Queued, KeyBusy, Full };

    // The threads start at once and live as long as the process, like JobPool's.
    FairJobPool(std::string name, std::size_t threads, std::size_t perKeyLimit, std::size_t queueLimit);
    FairJobPool(const FairJobPool&) = delete;
    FairJobPool& operator=(const FairJobPool&) = delete;
    ~FairJobPool() = delete;

    // Queues the job under the key; KeyBusy when the key already has perKeyLimit jobs
    // admitted, Full when queueLimit jobs wait in all (the job is dropped then).
    Admission tryPost(const std::string& key, std::function<void()> job);

    // Called by a running job (of any FairJobPool; elsewhere it does nothing): gives its
    // key's place back now instead of when the job returns. For a job whose last step
    // hands its answer to another thread: the client may otherwise get that answer and
    // send its next request before this job has returned, and find its key still full.
    static void releaseRunningJobPlace();

    std::size_t threadCount() const { return threads_; }

private:
    struct KeyQueue {
        std::deque<std::function<void()>> waiting;
        std::size_t admitted = 0;  // waiting and running
    };

    void run();
    void release(const std::string& key);

    std::string name_;
    std::size_t threads_;
    std::size_t perKeyLimit_;
    std::size_t queueLimit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::unordered_map<std::string, KeyQueue> keys_;
    std::deque<std::string> turns_;  // keys with a job waiting, each once, in the order they are served
    std::size_t waiting_ = 0;
};
