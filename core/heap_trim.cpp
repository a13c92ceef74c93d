#include "core/heap_trim.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>

namespace {

std::atomic<std::uint64_t> churn{0};

// Only the listener's timer ticks, one tick at a time.
std::uint64_t churnAtLastTick = 0;
bool trimDue = false;

}  // namespace

void noteConnectionChurn() { churn.fetch_add(1, std::memory_order_relaxed); }

void heapTrimTick(const std::function<void()>& trim) {
    std::uint64_t now = churn.load(std::memory_order_relaxed);
    if (now != churnAtLastTick) {
        churnAtLastTick = now;
        trimDue = true;  // still busy: wait for a quiet tick
        return;
    }
    if (!trimDue) return;
    trimDue = false;
    trim();
}

void trimHeap() { (void)malloc_trim(0); }
