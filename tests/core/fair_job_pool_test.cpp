#include "core/fair_job_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

template <class Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(10ms);
    return condition();
}

}  // namespace

TEST(FairJobPool, BoundsEachKeyAndServesTheKeysInTurn) {
    using Admission = FairJobPool::Admission;
    FairJobPool& pool = *new FairJobPool("test", 1, 3, 5);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::mutex orderMutex;
    std::vector<std::string> order;
    std::atomic<int> started{0};
    auto job = [&](std::string name) {
        return [&, name] {
            ++started;
            gate.wait();
            std::lock_guard lock(orderMutex);
            order.push_back(name);
        };
    };
    // The one thread takes flood's first job and waits at the gate; two more wait.
    ASSERT_EQ(pool.tryPost("flood", job("f1")), Admission::Queued);
    ASSERT_TRUE(eventually([&] { return started == 1; }));
    ASSERT_EQ(pool.tryPost("flood", job("f2")), Admission::Queued);
    ASSERT_EQ(pool.tryPost("flood", job("f3")), Admission::Queued);
    EXPECT_EQ(pool.tryPost("flood", job("f4")), Admission::KeyBusy);  // three admitted already
    ASSERT_EQ(pool.tryPost("probe", job("p1")), Admission::Queued);
    ASSERT_EQ(pool.tryPost("other", job("o1")), Admission::Queued);
    ASSERT_EQ(pool.tryPost("other", job("o2")), Admission::Queued);
    EXPECT_EQ(pool.tryPost("late", job("l1")), Admission::Full);  // five wait in all
    release.set_value();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(orderMutex);
        return order.size() == 6;
    }));
    // Each key's jobs in their order, the keys taking turns: the probe waited for one
    // job, not for the flood's queue.
    EXPECT_EQ(order, (std::vector<std::string>{"f1", "f2", "p1", "o1", "f3", "o2"}));
    // Finished jobs give their key's places back.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.tryPost("flood", [] {}), Admission::Queued);
}

TEST(FairJobPool, AJobMayGiveItsPlaceBackBeforeItReturns) {
    using Admission = FairJobPool::Admission;
    FairJobPool& pool = *new FairJobPool("test", 2, 1, 5);
    std::promise<void> answered, done;
    std::shared_future<void> finish = done.get_future().share();
    // The job answers (gives its place back), then still has work to wind down.
    ASSERT_EQ(pool.tryPost("app", [&] {
        FairJobPool::releaseRunningJobPlace();
        FairJobPool::releaseRunningJobPlace();  // once only
        answered.set_value();
        finish.wait();
    }),
              Admission::Queued);
    answered.get_future().wait();
    // The client's next request is admitted although the first job has not returned;
    // and only one place was given back.
    std::atomic<bool> second{false};
    EXPECT_EQ(pool.tryPost("app",
                           [&] {
                               finish.wait();
                               second = true;
                           }),
              Admission::Queued);
    EXPECT_EQ(pool.tryPost("app", [] {}), Admission::KeyBusy);
    done.set_value();
    EXPECT_TRUE(eventually([&] { return second.load(); }));
    bool admitted = false;  // once both jobs are done (tried in a loop: each try may queue a job)
    for (int i = 0; i < 500 && !admitted; ++i) {
        admitted = pool.tryPost("app", [] {}) == Admission::Queued;
        if (!admitted) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(admitted);
    FairJobPool::releaseRunningJobPlace();  // outside a job: nothing
}
