// The table of long runs the extension pages report on.
#include "console/progress_runs.h"

#include <gtest/gtest.h>

// Follows one run through the progress table, from a new id through begin, step and finish,
// looking it up by id while it runs and after it ended. Then it overfills the table to see the
// oldest run dropped.
TEST(ProgressRunsTest, RunsReportTheirLatestStepAndTheTableStaysBounded) {
    auto first = newProgressId();
    ASSERT_TRUE(first);
    EXPECT_TRUE(validProgressId(*first));
    EXPECT_NE(*first, *newProgressId());
    // A valid id is 32 lower-case hex digits; these are empty, too short, partly upper case, and
    // ending in "g".
    for (const char* bad : {"", "0123", "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcdeg"})
        EXPECT_FALSE(validProgressId(bad)) << bad;

    progressBegin(*first, "Deleting extension 1001…");
    progressStep(*first, "ext 1001: OK: device+user deleted");
    auto running = findProgress(*first);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->label, "Deleting extension 1001…");
    EXPECT_EQ(running->step, "ext 1001: OK: device+user deleted");
    EXPECT_FALSE(running->finished);

    progressFinish(*first, true, "/extensions?msg=delete_failed&ext=1001", "1/1 deletions failed");
    auto finished = findProgress(*first);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(finished->finished);
    EXPECT_TRUE(finished->failed);
    EXPECT_EQ(finished->location, "/extensions?msg=delete_failed&ext=1001");
    EXPECT_EQ(finished->message, "1/1 deletions failed");

    // Many more runs push the oldest out; the table never holds more than its bound.
    std::string last;
    // With the first run still stored, this makes one more than the bound, so that run has to go
    // although it is finished.
    for (std::size_t i = 0; i < maxProgressRuns; ++i) {
        last = *newProgressId();
        progressBegin(last, "run");
    }
    EXPECT_FALSE(findProgress(*first));
    EXPECT_TRUE(findProgress(last));
    EXPECT_FALSE(findProgress("ffffffffffffffffffffffffffffffff"));
}
