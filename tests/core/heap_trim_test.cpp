#include "core/heap_trim.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One tick per letter, half a second apart: 'B' brings a burst of connections before
// its tick, 'b' one connection short of a burst, 'c' a single connection, 'W' a quiet
// tick a minute later, 'S' a minute of steady churn (ticks that are never quiet, a
// burst's worth in all), '.' a quiet tick. Gives '+' for each tick that trims.
std::string trims(const std::string& script) {
    HeapTrimPolicy policy;
    std::uint64_t churn = 0;
    auto now = std::chrono::steady_clock::now();
    std::string result;
    for (char step : script) {
        if (step == 'S') {
            // 120 ticks of the minute; only the last one's verdict is shown.
            bool trimmed = false;
            for (int t = 0; t < 120; ++t) {
                now += std::chrono::milliseconds(500);
                churn += HeapTrimPolicy::burst / 120 + 1;
                trimmed = policy.tick(churn, now) || trimmed;
            }
            result += trimmed ? '+' : '-';
            continue;
        }
        now += step == 'W' ? std::chrono::seconds(60) : std::chrono::milliseconds(500);
        if (step == 'B') churn += HeapTrimPolicy::burst;
        if (step == 'b') churn += HeapTrimPolicy::burst - 1;
        if (step == 'c') churn += 1;
        result += policy.tick(churn, now) ? '+' : '-';
    }
    return result;
}

TEST(HeapTrimTest, TrimsWhenABurstHasSettledOrSteadyChurnAddsUp) {
    struct Case {
        const char* script;
        const char* trims;
    };
    for (const Case& c : {
             Case{"....", "----"},  // nothing happened: nothing to give back
             Case{"B...", "-+--"},  // the first quiet tick trims, once
             Case{"BBB.", "---+"},  // never in the middle of a burst
             Case{"c.c.", "----"},  // everyday comings and goings never trim,
             Case{"b.c.", "----"},  // nor does churn broken up by quiet ticks
             Case{"bc.", "--+"},    // a burst may span ticks
             Case{"B.B.", "-+--"},  // a second burst soon after waits ...
             Case{"B.BW", "-+-+"},  // ... for the minimum gap
             Case{"SSSSS", "--+-+"},  // churn that never pauses trims every two minutes
             Case{"B.SS", "-+-+"},  //   counted from the last trim
             Case{"cWcWcW", "------"},  // a trickle over minutes is not enough churn
         }) {
        EXPECT_EQ(trims(c.script), c.trims) << c.script;
    }
}

}  // namespace
