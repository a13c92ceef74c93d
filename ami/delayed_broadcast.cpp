/*
 * Holds texts in a map ordered by due time and sends them from one thread, which sleeps until the
 * earliest is due. broadcastLater hands each text to a single shared timer, and the first one
 * starts the thread. mutex_ guards the queue and the stop flag between callers and that thread.
 */
#include "ami/delayed_broadcast.h"

#include "hub/ws_hub.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

class BroadcastTimer {
public:
    // Texts still waiting are dropped, since the loop checks the flag before it looks at the
    // queue.
    ~BroadcastTimer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void add(std::string text, Clock::time_point due) {
        {
            std::lock_guard lock(mutex_);
            // The sequence number keeps texts of the same due time in arrival order.
            pending_.emplace(std::pair{due, next_++}, std::move(text));
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        // The new text may be due before the one being waited for, so the thread must look again.
        wake_.notify_all();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (pending_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto first = pending_.begin();
            if (Clock::now() < first->first.first) {
                wake_.wait_until(lock, first->first.first);
                continue;
            }
            std::string text = std::move(first->second);
            pending_.erase(first);
            // The text has already left the map, so callers can add others while it is being sent.
            lock.unlock();
            broadcast(text);  // queues the frame on each connection; never blocks on a socket
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::pair<Clock::time_point, unsigned long long>, std::string> pending_;
    unsigned long long next_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

BroadcastTimer& timer() {
    static BroadcastTimer instance;
    return instance;
}

}  // namespace

void broadcastLater(std::string text, std::chrono::milliseconds delay) {
    timer().add(std::move(text), Clock::now() + delay);
}
