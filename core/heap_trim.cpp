/*
 * Counts connection starts and ends in a lock-free counter and decides from its growth between
 * timer ticks when a heap trim is worthwhile. Deciding and trimming are separate calls, so the
 * slow trim runs outside the policy's lock.
 */
#include "core/heap_trim.h"

#include "core/log.h"

#include <malloc.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic<std::uint64_t> churn{0};

}  // namespace

void noteConnectionChurn() { churn.fetch_add(1, std::memory_order_relaxed); }

bool HeapTrimPolicy::tick(std::uint64_t churnNow, std::chrono::steady_clock::time_point now) {
    if (!firstTick_) firstTick_ = now;
    const bool quiet = churnNow == churnAtLastTick_;
    churnAtLastTick_ = churnNow;
    if (quiet) {
        // If the last quiet tick saw 200 and the count then climbs to 1300 and pauses, the
        // difference of 1100 marks an ended burst.
        if (churnNow - churnAtLastQuietTick_ >= burst) burstEnded_ = true;
        churnAtLastQuietTick_ = churnNow;
    }
    const bool gapPassed = now - lastTrim_.value_or(*firstTick_) >= minimumGap;
    const bool burstSettled = quiet && burstEnded_ && (!lastTrim_ || gapPassed);
    const bool steadyChurn = churnNow - churnAtLastTrim_ >= burst && gapPassed;
    if (!burstSettled && !steadyChurn) return false;
    burstEnded_ = false;
    churnAtLastTrim_ = churnNow;
    lastTrim_ = now;
    return true;
}

bool heapTrimDue() {
    static std::mutex mutex;
    static HeapTrimPolicy policy;
    std::lock_guard lock(mutex);
    // Loading the counter under the lock keeps successive ticks from seeing it go backwards, which
    // the unsigned differences rely on.
    return policy.tick(churn.load(std::memory_order_relaxed), std::chrono::steady_clock::now());
}

void trimHeap() {
    auto start = std::chrono::steady_clock::now();
    (void)malloc_trim(0);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    Log(DEBUG, "memory: heap trimmed in", took.count(), "ms");
}
