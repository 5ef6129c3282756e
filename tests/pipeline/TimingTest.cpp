// SyncClock, FrameSync, FrameArrival and FrameRateEstimator, all on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <future>
#include <thread>

#include "pipeline/FrameArrival.h"
#include "pipeline/FrameRateEstimator.h"
#include "pipeline/FrameSync.h"
#include "pipeline/SyncClock.h"
#include "support/WaitUntil.h"

using namespace veltrin;

TEST(SyncClock, QuantisesNeedsToWholeMillisecondsAboveTheNeed) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<double, double> cases[] = {
        {0.2, 0.151}, {0.15, 0.151}, {0, 0.001}, {0.0195, 0.021}, {0.019, 0.020},
        {-0.5, 0.001}, {nan, 0.001}, {std::numeric_limits<double>::infinity(), 0.151},
    };
    for (const auto& [need, delay] : cases) EXPECT_DOUBLE_EQ(SyncClock::quantise(need), delay) << need;
}

TEST(SyncClock, NaNOrNegativeNeedsCountAsZero) {
    auto clock = std::make_shared<ManualClock>(10);
    SyncClock sync(clock);
    sync.report(1, "cam", std::numeric_limits<double>::quiet_NaN());
    sync.report(2, "cam", -3);
    EXPECT_DOUBLE_EQ(sync.delay("cam"), 0.001);
    sync.update();
    EXPECT_DOUBLE_EQ(sync.delay("cam"), 0.001);
    EXPECT_FALSE(std::isnan(sync.delay("cam")));
}

TEST(SyncClock, RisesAtOnceAndFallsOneMillisecondPerUpdateFromTheSecond) {
    auto clock = std::make_shared<ManualClock>(10);
    SyncClock sync(clock);
    EXPECT_DOUBLE_EQ(sync.delay("never"), 0.001);
    sync.report(1, "cam", 0.0295);
    EXPECT_DOUBLE_EQ(sync.delay("cam"), 0.031);
    sync.report(1, "cam", 0.0255);  // target 0.027
    const double expected[] = {0.031, 0.030, 0.029, 0.028, 0.027, 0.027};
    for (double delay : expected) {
        clock->advance(1.0);
        sync.update();
        EXPECT_NEAR(sync.delay("cam"), delay, 1e-9);
    }
    // Updates less than a second apart do nothing.
    sync.report(1, "cam", 0.0);
    clock->advance(1.0);
    sync.update();
    sync.update();
    clock->advance(0.5);
    sync.update();
    EXPECT_NEAR(sync.delay("cam"), 0.027, 1e-9);

    // A target at the delay again restarts the count: the next fall waits one more update.
    clock->advance(0.5);
    sync.update();
    EXPECT_NEAR(sync.delay("cam"), 0.026, 1e-9);
    sync.report(1, "cam", 0.0245);  // target 0.026, the delay itself
    clock->advance(1.0);
    sync.update();
    sync.report(1, "cam", 0.0);
    clock->advance(1.0);
    sync.update();
    EXPECT_NEAR(sync.delay("cam"), 0.026, 1e-9);
    clock->advance(1.0);
    sync.update();
    EXPECT_NEAR(sync.delay("cam"), 0.025, 1e-9);
}

TEST(SyncClock, SharedModeUsesOneDelayForAllGroups) {
    auto clock = std::make_shared<ManualClock>(10);
    SyncClock sync(clock);
    sync.report(1, "a", 0.019);
    sync.report(2, "b", 0.079);
    sync.setShared(true);
    for (const char* group : {"a", "b", "other"}) EXPECT_DOUBLE_EQ(sync.delay(group), 0.080) << group;
    sync.setShared(false);
    EXPECT_DOUBLE_EQ(sync.delay("a"), 0.020);
    EXPECT_DOUBLE_EQ(sync.delay("b"), 0.080);
}

// A need belongs to the pipeline's id: a removed pipeline's need no longer holds its group up,
// and a new pipeline (whatever its address) starts without it.
TEST(SyncClock, RemovedNeedLetsTheGroupDecay) {
    auto clock = std::make_shared<ManualClock>(10);
    SyncClock sync(clock);
    sync.report(1, "cam", 0.0095);
    sync.report(2, "cam", 0.0495);
    sync.remove(2);
    for (int i = 0; i < 3; ++i) {
        clock->advance(1.0);
        sync.update();
    }
    EXPECT_NEAR(sync.delay("cam"), 0.049, 1e-9);
}

TEST(FrameArrival, StampLivesForOneDeliveryOnItsThreadOnly) {
    EXPECT_EQ(FrameArrival::current(), std::nullopt);
    {
        FrameArrival::Scope scope(12.5);
        EXPECT_EQ(FrameArrival::current(), 12.5);
        std::optional<double> other = 1.0;
        std::thread([&] { other = FrameArrival::current(); }).join();
        EXPECT_EQ(other, std::nullopt);
    }
    // The thread goes on to other work: no stale arrival.
    EXPECT_EQ(FrameArrival::current(), std::nullopt);
    EXPECT_EQ(FrameArrival::serial(), std::nullopt);
}

// Two deliveries stamped with the same time are still two frames.
TEST(FrameArrival, EveryDeliveryHasItsOwnSerial) {
    std::optional<uint64_t> first, second;
    {
        FrameArrival::Scope scope(12.5);
        first = FrameArrival::serial();
    }
    {
        FrameArrival::Scope scope(12.5);
        second = FrameArrival::serial();
    }
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, 0u);
    EXPECT_NE(*first, *second);
}

namespace {
struct SyncFixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(100);
    FrameSync sync{clock};
};
}  // namespace

TEST(FrameSync, DrawsAtOnceWithoutARecentKeyedChannel) {
    SyncFixture f;
    EXPECT_TRUE(f.sync.waitForKeyed("cam|1", 100.0));
    f.sync.keyedRendered("cam|1", 99.0);
    f.clock->advance(0.5);
    EXPECT_TRUE(f.sync.waitForKeyed("cam|1", 100.5));
}

TEST(FrameSync, DropsAFrameTheKeyedChannelIsPastAndDrawsCaughtUpOnes) {
    SyncFixture f;
    f.sync.keyedRendered("cam|1", 100.005);
    EXPECT_FALSE(f.sync.waitForKeyed("cam|1", 100.0));
    EXPECT_TRUE(f.sync.waitForKeyed("cam|1", 100.002));
    EXPECT_TRUE(f.sync.waitForKeyed("cam|1", 100.008));  // within the tolerance
}

TEST(FrameSync, WaitsForTheKeyedChannelOnTheMonotonicClock) {
    SyncFixture f;
    f.sync.keyedRendered("cam|1", 100.0);
    std::atomic<int> answer{-1};
    std::thread waiter([&] { answer = f.sync.waitForKeyed("cam|1", 100.1) ? 1 : 0; });
    // Only the keyed channel reaching the frame, or 0.3 s of the clock, ends the wait.
    f.clock->advance(0.1);
    f.sync.keyedRendered("cam|1", 100.1);
    waiter.join();
    EXPECT_EQ(answer, 1);
}

// The partner never catches up: the frame is drawn once 0.3 s of the clock have passed, and
// not before. The clock counts its readings, so the test knows when the waiter has looked.
TEST(FrameSync, DrawsAnUnmatchedFrameAfterExactlyThreeTenthsOfASecond) {
    struct CountingClock final : Clock {
        std::shared_ptr<ManualClock> base = std::make_shared<ManualClock>(100);
        mutable std::atomic<int> reads{0};
        double now() const override {
            ++reads;
            return base->now();
        }
        bool isManual() const override { return true; }
        uint64_t addWaker(std::function<void()> w) override { return base->addWaker(std::move(w)); }
        void removeWaker(uint64_t token) override { base->removeWaker(token); }
    };
    auto clock = std::make_shared<CountingClock>();
    FrameSync sync(clock);
    sync.keyedRendered("cam|1", 100.0);
    const double start = clock->base->now();
    auto readsReach = [&](int count) {
        while (clock->reads < count) std::this_thread::yield();
    };
    const int before = clock->reads;
    std::promise<int> answer;
    auto late = answer.get_future();
    std::thread waiter([&] { answer.set_value(sync.waitForKeyed("cam|1", 100.5) ? 1 : 0); });
    readsReach(before + 2);  // took its deadline and found time left
    clock->base->set(start + 0.299);
    readsReach(before + 3);  // looked again
    EXPECT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    clock->base->set(start + 0.3);
    // Only a wait that does not end at 0.3 s takes this long.
    EXPECT_EQ(late.wait_for(test::waitBound), std::future_status::ready);
    clock->base->set(start + 1.0);  // ends a wrong wait too
    waiter.join();
    EXPECT_EQ(late.get(), 1);
}

TEST(FrameRateEstimator, SnapsToStandardRates) {
    const std::pair<double, double> cases[] = {
        {29.97, 29.97}, {30.5, 30}, {37, 37.0}, {0, 0}, {-5, 0}, {23.98, 23.976}, {23.99, 24}, {12.345, 12.35}, {59.0, 59.94},
    };
    for (const auto& [value, snapped] : cases) EXPECT_DOUBLE_EQ(FrameRateEstimator::snap(value), snapped) << value;
}

TEST(FrameRateEstimator, ReportsAfterSixtyStampsAndHoldsChangesForTwoSeconds) {
    auto clock = std::make_shared<ManualClock>(0);
    FrameRateEstimator estimator(clock);
    double t = 0;
    auto feed = [&](int frames, double fps) {
        for (int i = 0; i < frames; ++i) {
            t += 1.0 / fps;
            clock->set(t);
            estimator.record(t);
        }
    };
    feed(59, 29.97);
    EXPECT_EQ(estimator.rate(), 0);
    feed(1, 29.97);
    EXPECT_DOUBLE_EQ(estimator.rate(), 29.97);
    feed(121, 30);
    EXPECT_DOUBLE_EQ(estimator.rate(), 29.97);  // within 2 %

    // 25 fps: once the window holds only new stamps the candidate is watched for > 2 s.
    double firstSeen = -1;
    for (int i = 0; i < 300; ++i) {
        feed(1, 25);
        if (estimator.rate() == 25 && firstSeen < 0) firstSeen = t;
        if (firstSeen < 0 && i == 120) {
            EXPECT_DOUBLE_EQ(estimator.rate(), 29.97);
        }
    }
    ASSERT_GT(firstSeen, 0);
    EXPECT_DOUBLE_EQ(estimator.rate(), 25);
}

// The hysteresis at its edges: a change under 2 % is never reported, one of 2 % or more once
// it has held for more than 2 s.
TEST(FrameRateEstimator, ReportsAChangeOfTwoPercentOnceItHeldForMoreThanTwoSeconds) {
    struct Case { double newRate, heldSeconds, reported; };
    const Case cases[] = {{37.73, 10.0, 37.0}, {37.75, 2.0, 37.0}, {37.75, 2.001, 37.75}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.newRate) + " held " + std::to_string(c.heldSeconds));
        auto clock = std::make_shared<ManualClock>(0);
        FrameRateEstimator estimator(clock);
        double t = 0;
        auto feed = [&](double fps) {
            for (int i = 0; i < 121; ++i) {
                t += 1.0 / fps;
                estimator.record(t);
            }
            clock->set(t);
        };
        feed(37.0);
        ASSERT_DOUBLE_EQ(estimator.rate(), 37.0);
        feed(c.newRate);  // the window now holds the new rate only
        EXPECT_DOUBLE_EQ(estimator.rate(), 37.0);
        clock->set(t + c.heldSeconds);
        EXPECT_DOUBLE_EQ(estimator.rate(), c.reported);
    }
}
