#include "core/heap_trim.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs one tick per letter: 'c' notes churn before its tick, '.' ticks quietly.
// Gives the ticks that trimmed, as '+' (trimmed) and '-' (did not).
std::string ticks(const std::string& script) {
    std::string trims;
    for (char step : script) {
        if (step == 'c') noteConnectionChurn();
        bool trimmed = false;
        heapTrimTick([&] { trimmed = true; });
        trims += trimmed ? '+' : '-';
    }
    return trims;
}

TEST(HeapTrimTest, TrimsOnceAfterChurnHasSettled) {
    ticks("...");  // whatever an earlier test left
    struct Case {
        const char* script;
        const char* trims;
    };
    for (const Case& c : {
             Case{"....", "----"},     // nothing happened: nothing to give back
             Case{"c...", "-+--"},     // one quiet tick, one trim, then idle
             Case{"cccc..", "----+-"}, // never in the middle of a burst
             Case{"c.c.", "-+-+"},     // each burst gets its own trim
         }) {
        EXPECT_EQ(ticks(c.script), c.trims) << c.script;
    }
}

}  // namespace
