#include "matte/InferenceLanes.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace veltrin {
namespace {

void waitUntilWaiting(const InferenceLanes& lanes, int callers) {
    while (lanes.waiting() < callers) std::this_thread::yield();
}

TEST(InferenceLanes, aCallerTakesWhatIsFreeUpToWhatItWantsAndAtLeastOne) {
    std::atomic<int> count{3};
    InferenceLanes lanes([&] { return count.load(); });
    {
        const auto two = lanes.take(2);
        EXPECT_EQ(two.count(), 2);
        const auto rest = lanes.take(5);
        EXPECT_EQ(rest.count(), 1);
        EXPECT_EQ(lanes.busy(), 3);
    }
    EXPECT_EQ(lanes.busy(), 0);
    EXPECT_EQ(lanes.take(0).count(), 1);

    // A count below one still leaves one lane: a one-core machine must keep its segmenter.
    count = 0;
    EXPECT_EQ(lanes.take(4).count(), 1);
    EXPECT_EQ(lanes.busy(), 0);
}

TEST(InferenceLanes, callersWaitForAFreeLaneInTheOrderTheyCame) {
    InferenceLanes lanes([] { return 1; });
    std::optional<InferenceLanes::Lease> held(lanes.take(1));
    std::mutex orderLock;
    std::vector<char> order;
    auto caller = [&](char name) {
        const auto lease = lanes.take(1);
        std::lock_guard guard(orderLock);
        order.push_back(name);
        EXPECT_EQ(lanes.busy(), 1);
    };
    std::thread first(caller, 'a');
    waitUntilWaiting(lanes, 1);
    std::thread second(caller, 'b');
    waitUntilWaiting(lanes, 2);
    {
        std::lock_guard guard(orderLock);
        EXPECT_TRUE(order.empty()) << "a caller ran while the only lane was held";
    }
    held.reset();
    first.join();
    second.join();
    EXPECT_EQ(order, (std::vector<char>{'a', 'b'}));
    EXPECT_EQ(lanes.busy(), 0);
    EXPECT_EQ(lanes.waiting(), 0);
}

TEST(InferenceLanes, aWaitingCallerTakesNoMoreLanesThanTheCountWhenItWakes) {
    std::atomic<int> count{2};
    InferenceLanes lanes([&] { return count.load(); });
    std::optional<InferenceLanes::Lease> held(lanes.take(2));
    int taken = 0;
    std::thread caller([&] { taken = lanes.take(2).count(); });
    waitUntilWaiting(lanes, 1);
    count = 1;  // the process was narrowed to fewer cores meanwhile
    held.reset();
    caller.join();
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(lanes.busy(), 0);
}

}  // namespace
}  // namespace veltrin
