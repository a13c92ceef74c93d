#include "core/heap_trim.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One tick per letter, half a second apart: 'B' brings a burst of connections before
// its tick, 'b' one connection short of a burst, 'c' a single connection, 'W' a quiet
// tick a minute later, '.' a quiet tick. Gives '+' for each tick that trims. 'S' and
// 'H' are a minute of ticks that are never quiet, 'S' with a burst's worth of churn in
// all, 'H' with a burst at every tick; each gives the number of trims in its minute.
std::string trims(const std::string& script) {
    HeapTrimPolicy policy;
    std::uint64_t churn = 0;
    auto now = std::chrono::steady_clock::now();
    std::string result;
    for (char step : script) {
        if (step == 'S' || step == 'H') {
            int trimmed = 0;
            for (int t = 0; t < 120; ++t) {
                now += std::chrono::milliseconds(500);
                churn += step == 'H' ? HeapTrimPolicy::burst : HeapTrimPolicy::burst / 120 + 1;
                trimmed += policy.tick(churn, now) ? 1 : 0;
            }
            result += std::to_string(trimmed);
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
             Case{"....", "----"},      // nothing happened: nothing to give back
             Case{"B...", "-+--"},      // the first quiet tick trims, once
             Case{"BBB.", "---+"},      // not in the first moments of a burst
             Case{"c.c.", "----"},      // everyday comings and goings never trim,
             Case{"b.c.", "----"},      // nor does churn broken up by quiet ticks
             Case{"bc.", "--+"},        // a burst may span ticks
             Case{"B.B.", "-+--"},      // a second burst soon after waits ...
             Case{"B.BW", "-+-+"},      // ... for the minimum gap
             Case{"SSS", "111"},        // churn that never pauses trims once a burst's worth has passed,
             Case{"HHH", "122"},        // and at most every half minute however heavy it is
             Case{"B.S", "-+1"},        //   counted from the last trim
             Case{"cWcWcW", "------"},  // a trickle over minutes is not enough churn
         }) {
        EXPECT_EQ(trims(c.script), c.trims) << c.script;
    }
}

}  // namespace
