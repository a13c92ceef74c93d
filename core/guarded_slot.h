// One value that several threads share, replaced as a whole and read as a copy: the
// hooks and ports main.cpp plugs in, the WebSocket handler, the outgoing request
// limits, the parsed templates. A reader gets its own copy, so whatever it calls
// afterwards runs outside the lock.
#pragma once

#include <mutex>
#include <utility>

template <class T>
class GuardedSlot {
public:
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};
