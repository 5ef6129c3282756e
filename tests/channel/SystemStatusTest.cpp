/*
 * Runs SystemStatus on a hand-moved clock and two manual queues, so probes proceed only when a
 * test advances time or asks for one and then runs the queues. A faked keyboard backend supplies
 * the access answer and counts the checks. The tests compare that count, or the fields an observer
 * heard, before and after settle().
 */
#include "channel/SystemStatus.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/Clock.h"
#include "support/HotkeyFakes.h"

namespace veltrin {
namespace {

using Field = SystemStatus::Field;

class SystemStatusTest : public ::testing::Test {
protected:
    SystemStatus::Options options() {
        return {m_mainQueue, m_probeQueue, &m_monitor, 2.0};
    }
    // Runs the main and probe queues until both are idle.
    void settle() {
        // Work on one queue may post to the other, so both run in each round until a round adds up
        // to 0.
        while (m_mainQueue->runUntilIdle() + m_probeQueue->runUntilIdle() > 0) {
        }
    }

    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
    std::shared_ptr<SerialQueue> m_mainQueue =
        std::make_shared<SerialQueue>("main", m_clock, SerialQueue::Threading::manual);
    std::shared_ptr<SerialQueue> m_probeQueue =
        std::make_shared<SerialQueue>("probe", m_clock, SerialQueue::Threading::manual);
    test::FakeKeyboards m_keyboards;
    // Declared last because it is built from the main queue and the keyboards above.
    HIDKeyMonitor m_monitor{m_mainQueue, m_keyboards.backend()};
};

TEST_F(SystemStatusTest, PublishesOnlyChangesEveryTwoSeconds) {
    m_keyboards.shared->access = HIDAccess::denied;
    SystemStatus status(options());
    std::vector<Field> heard;
    status.addObserver([&](Field field) { heard.push_back(field); });
    EXPECT_EQ(status.hidAccess(), HIDAccess::denied);  // the monitor's answer before the first probe
    settle();
    EXPECT_TRUE(heard.empty());
    EXPECT_FALSE(status.appleBackgroundEnabled());

    m_keyboards.shared->access = HIDAccess::granted;
    // 1.9 s falls short of the 2.0 s interval from options(); the further 0.1 s below completes
    // it.
    m_clock->advance(1.9);
    settle();
    EXPECT_TRUE(heard.empty());
    m_clock->advance(0.1);
    settle();
    EXPECT_EQ(heard, std::vector<Field>{Field::hidAccess});
    EXPECT_EQ(status.hidAccess(), HIDAccess::granted);
    EXPECT_EQ(m_monitor.access(), HIDAccess::granted);  // the monitor's cache follows

    m_clock->advance(2.0);
    settle();
    EXPECT_EQ(heard.size(), 1u);
}

TEST_F(SystemStatusTest, OneProbeAtATimeAndWatchingTwiceProbesOnce) {
    SystemStatus status(options());
    settle();
    // Taken after settling, so the first probe is not counted.
    const int checks = m_keyboards.shared->accessChecks;
    status.watch("cam-1");
    status.watch("cam-1");
    status.watch("");
    m_mainQueue->runUntilIdle();
    status.refresh();  // while the probe of the watch waits on its queue: dropped
    settle();
    EXPECT_EQ(m_keyboards.shared->accessChecks, checks + 1);
    EXPECT_TRUE(status.deviceStatuses().empty());  // no camera has the system effect here
}

TEST_F(SystemStatusTest, ARefreshFromAnotherThreadRunsOnTheMainQueue) {
    SystemStatus status(options());
    settle();
    const int checks = m_keyboards.shared->accessChecks;
    std::thread([&] { status.refresh(); }).join();
    // The join has ended the refresh() call by now, so an empty probe queue means it has yet to
    // pass through the main queue.
    EXPECT_EQ(m_probeQueue->pendingCount(), 0u);  // nothing probed off the main queue
    settle();
    EXPECT_EQ(m_keyboards.shared->accessChecks, checks + 1);
}

}  // namespace
}  // namespace veltrin
