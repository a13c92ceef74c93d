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
// just the same: each new handshake lands in freed holes and makes their pages
// resident again, so that resident memory creeps while the live heap stays flat. It is
// trimmed every half minute at most, once it adds up to a burst (a trim of a 200 MB
// heap takes about 30 ms).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// A connection began or ended. Cheap: one atomic increment.
void noteConnectionChurn();

// Decides when to trim from the churn seen at each tick. A burst is churn without a
// quiet tick in between, so a trickle of connections never counts as one; churn that
// does not pause is trimmed for once a burst's worth has passed since the last trim.
class HeapTrimPolicy {
public:
    static constexpr std::uint64_t burst = 1000;  // connections begun or ended
    static constexpr std::chrono::seconds minimumGap{30};

    // True when this tick should trim, at least minimumGap after the last trim: when it
    // is quiet and a burst has ended since the last trim (also sooner, if there was
    // none yet), or when a burst's worth of churn has passed since the last trim (or
    // since the first tick).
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
