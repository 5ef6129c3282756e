#include "matte/InferenceLanes.h"

#include <atomic>
#include <chrono>
#include <string>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace veltrin {
namespace {

/// Waits, up to a bound, until `callers` callers wait for lanes; false when the bound ran out.
[[nodiscard]] bool waitUntilWaiting(const InferenceLanes& lanes, int callers) {
    constexpr auto bound = std::chrono::seconds(20);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (lanes.waiting() < callers) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << callers << " callers not waiting within " << bound.count() << " s";
            return false;
        }
        std::this_thread::yield();
    }
    return true;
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
    EXPECT_TRUE(waitUntilWaiting(lanes, 1));
    std::thread second(caller, 'b');
    EXPECT_TRUE(waitUntilWaiting(lanes, 2));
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
    EXPECT_TRUE(waitUntilWaiting(lanes, 1));
    count = 1;  // the process was narrowed to fewer cores meanwhile
    held.reset();
    caller.join();
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(lanes.busy(), 0);
}

// A channel whose slots queue three runs at once does not keep the others waiting for all
// three: owners take turns, the one served longest ago first, and one owner's runs go in
// the order they came.
TEST(InferenceLanes, ownersTakeTurnsWhateverHowManyRunsEachQueued) {
    InferenceLanes lanes([] { return 1; });
    constexpr uint64_t channelA = 0xa, channelB = 0xb, channelC = 0xc;
    {
        // A had the lanes a moment ago.
        const InferenceLanes::OwnerScope owner(channelA);
        lanes.take(1);
    }
    std::optional<InferenceLanes::Lease> held(lanes.take(1));
    std::mutex orderLock;
    std::vector<std::string> order;
    std::vector<std::thread> callers;
    const std::pair<uint64_t, const char*> arrivals[] = {
        {channelA, "a1"}, {channelA, "a2"}, {channelB, "b1"}, {channelA, "a3"}, {channelC, "c1"}, {channelB, "b2"}};
    for (const auto& [owner, name] : arrivals) {
        callers.emplace_back([&, owner = owner, name = name] {
            const InferenceLanes::OwnerScope scope(owner);
            const auto lease = lanes.take(1);
            std::lock_guard guard(orderLock);
            order.push_back(name);
        });
        EXPECT_TRUE(waitUntilWaiting(lanes, int(callers.size()))) << name;
    }
    held.reset();
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(order, (std::vector<std::string>{"b1", "c1", "a1", "b2", "a2", "a3"}));
    EXPECT_EQ(lanes.waiting(), 0);
    EXPECT_EQ(lanes.busy(), 0);
}

}  // namespace
}  // namespace veltrin
