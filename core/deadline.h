// The deadline of the request a thread is serving. The listener sets it around each
// handler job (the time the client is answered 503 at the latest), and whatever the
// job waits on below it (the database) gives up once it has passed, so a request that
// was already answered stops instead of running on. Jobs that serve no request (the
// hub's messages, background work) run without one.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

using DeadlineClock = std::chrono::steady_clock;

// The deadline of the job this thread runs, or none.
std::optional<DeadlineClock::time_point> currentDeadline();

// Sets this thread's deadline until the scope ends, then restores the one before. A
// scope inside another can only make the deadline earlier, never later.
class DeadlineScope {
public:
    explicit DeadlineScope(DeadlineClock::time_point deadline);
    ~DeadlineScope();
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

private:
    std::optional<DeadlineClock::time_point> previous_;
};

// The job, to run under the deadline on whatever thread takes it.
std::function<void()> underDeadline(DeadlineClock::time_point deadline, std::function<void()> job);
