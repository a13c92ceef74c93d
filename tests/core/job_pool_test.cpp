/*
 * Holds jobs at a gate so that a pool of two threads and a queue of three is full for certain,
 * checks that one more post is refused, then opens the gate and expects the five admitted jobs to
 * finish and a new one to be admitted.
 */
#include "core/job_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;

TEST(JobPool, RunsJobsOnItsThreadsAndRefusesWhatDoesNotFitTheQueue) {
    JobPool& pool = *new JobPool("test", 2, 3);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> started{0}, done{0};
    auto job = [&] {
        ++started;
        gate.wait();
        ++done;
    };
    EXPECT_TRUE(pool.tryPost(job));
    EXPECT_TRUE(pool.tryPost(job));
    // A job not yet taken by a thread would still fill a queue place, and a post below would be
    // refused too early.
    for (int i = 0; i < 200 && started < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(started, 2);  // both threads busy, the queue empty
    EXPECT_TRUE(pool.tryPost(job));
    EXPECT_TRUE(pool.tryPost(job));
    EXPECT_TRUE(pool.tryPost(job));
    EXPECT_FALSE(pool.tryPost(job));  // a fourth would pass the queue's limit
    release.set_value();
    for (int i = 0; i < 500 && done < 5; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done, 5);
    EXPECT_TRUE(pool.tryPost([] {}));
}
