// Gives freed heap pages back to the system once a burst of connections is over.
//
// A TLS handshake allocates far more than the connection it leaves behind keeps
// (record buffers, key exchange, signing), and thousands of them at once leave freed
// holes between the long-lived state of the connections. malloc reuses the holes but
// keeps their pages resident; trimming hands whole free pages back. The same goes for
// the state of many connections that end together.
//
// Trimming holds each malloc arena's lock while it walks the free chunks (from a few
// to a hundred milliseconds on a large heap), and pages it hands back fault in again
// when reused, so it waits for a large burst to end and runs seldom. Steady churn
// that never pauses (apps on flaky networks reconnecting all day) fragments the heap
// just the same; it is trimmed every few minutes once it adds up to a burst.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// A connection began or ended. Cheap: one atomic increment.
void noteConnectionChurn();

// Decides when to trim from the churn seen at each tick. A burst is churn without a
// quiet tick in between, so a steady trickle of connections never counts as one; it
// is trimmed for on a slower clock, once a burst's worth has passed since the last trim.
class HeapTrimPolicy {
public:
    static constexpr std::uint64_t burst = 1000;  // connections begun or ended
    static constexpr std::chrono::seconds minimumGap{60};
    static constexpr std::chrono::seconds steadyGap{120};

    // True when this tick should trim: either it is quiet, a burst has ended since the
    // last trim, and the last trim was at least minimumGap ago; or a burst's worth of
    // churn has passed since the last trim (or the first tick) at least steadyGap ago.
    bool tick(std::uint64_t churn, std::chrono::steady_clock::time_point now);

private:
    std::uint64_t churnAtLastTick_ = 0;
    std::uint64_t churnAtLastQuietTick_ = 0;
    std::uint64_t churnAtLastTrim_ = 0;
    bool burstEnded_ = false;
    std::optional<std::chrono::steady_clock::time_point> firstTick_;
    std::optional<std::chrono::steady_clock::time_point> lastTrim_;
};

// The listener's timer calls this twice a second; true when the heap should be
// trimmed now (with trimHeap, on a worker).
bool heapTrimDue();

// Trims the heap now; blocks while it runs.
void trimHeap();
