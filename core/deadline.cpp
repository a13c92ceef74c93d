/*
 * Keeps an optional deadline per thread, which nested scopes tighten and then restore, so scopes
 * must end in reverse order.
 */
#include "core/deadline.h"

#include <algorithm>
#include <utility>

namespace {
thread_local std::optional<DeadlineClock::time_point> threadDeadline;
}  // namespace

std::optional<DeadlineClock::time_point> currentDeadline() { return threadDeadline; }

DeadlineScope::DeadlineScope(DeadlineClock::time_point deadline) : previous_(threadDeadline) {
    // With 5 s left outside, asking for 10 s keeps 5 and asking for 2 s gives 2.
    threadDeadline = previous_ ? std::min(*previous_, deadline) : deadline;
}

DeadlineScope::~DeadlineScope() { threadDeadline = previous_; }

std::function<void()> underDeadline(DeadlineClock::time_point deadline, std::function<void()> job) {
    return [deadline, job = std::move(job)] {
        DeadlineScope scope(deadline);
        job();
    };
}
