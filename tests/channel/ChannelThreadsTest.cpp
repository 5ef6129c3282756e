// A channel driven from many threads at once, with frames flowing on a source thread: run
// under ThreadSanitizer and AddressSanitizer. The clock stays manual, so no timer fires and
// the outcome depends on the order of the calls only.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "channel/ChannelRig.h"

using namespace veltrin;
using veltrin::test::ChannelRig;
using veltrin::test::camera;
using veltrin::test::otherCamera;

namespace {

class ChannelThreads : public ::testing::Test {
protected:
    ChannelRig rig{SerialQueue::Threading::ownThread};
};

/// Emits frames of `identifier` on its own thread until stopped.
class FrameThread {
public:
    FrameThread(ChannelRig& rig, std::string identifier)
        : m_thread([this, &rig, identifier] {
              while (!m_done.load()) {
                  rig.emit(identifier);
                  std::this_thread::yield();
              }
          }) {}
    ~FrameThread() {
        m_done = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

TEST_F(ChannelThreads, StartSwitchAndStopFromManyThreadsEndAsTheLastCallSays) {
    auto channel = rig.make(rig.settings(camera));
    channel->start();
    channel->workQueue()->sync([] {});
    FrameThread frames(rig, camera.identifier);
    FrameThread otherFrames(rig, otherCamera.identifier);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            for (int i = 0; i < 150; ++i) {
                switch (random() % 6) {
                    case 0: channel->start(); break;
                    case 1: channel->stop(); break;
                    case 2: channel->switchSource(random() % 2 == 0); break;
                    case 3:
                        channel->replaceSettings(rig.settings(random() % 2 ? camera : otherCamera));
                        channel->switchSource(false);
                        break;
                    case 4: {
                        // Live edits from the window's thread while frames are drawn: the
                        // output flags cross to the work queue as atomics.
                        auto settings = channel->settingsCopy();
                        settings.syphonFlip = random() % 2 == 0;
                        settings.backgroundMode = random() % 2 ? BackgroundMode::alpha : BackgroundMode::color;
                        channel->update(settings);
                        channel->retryNow();
                        break;
                    }
                    default: channel->primaryMayBeFree(Channel::PortTrigger::device); break;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    // The nudges may still restart a stopped channel (that is what they are for): let them
    // settle, then stop.
    channel->workQueue()->sync([] {});
    channel->stopAndDrain();
    channel->workQueue()->sync([&] {
        const auto state = channel->recoveryState();
        EXPECT_FALSE(state.subscribedSource);
        EXPECT_FALSE(state.stats.connected);
        EXPECT_FALSE(state.watchdogRunning);
    });
    EXPECT_LE(rig.subscribers(camera), 0);
    EXPECT_LE(rig.subscribers(otherCamera), 0);

    // And it still starts after all that.
    channel->replaceSettings(rig.settings(camera));
    channel->start();
    channel->workQueue()->sync([] {});
    EXPECT_EQ(rig.subscribers(camera), 1);
    channel->stopAndDrain();
}

TEST_F(ChannelThreads, ChannelsComeAndGoWhileFramesFlow) {
    FrameThread frames(rig, camera.identifier);
    for (int round = 0; round < 40; ++round) {
        auto channel = rig.make(rig.settings(camera));
        auto other = rig.make(rig.settings(camera, "Cam B"));
        channel->start();
        other->start();
        std::thread stopper([&] {
            if (round % 2) other->switchSource(true);
            other->stop();
        });
        channel->workQueue()->sync([] {});
        stopper.join();
        // Every other round the owner lets go without waiting for what it queued.
        if (round % 2) {
            channel->stopAndDrain();
            other->stopAndDrain();
        }
        channel.reset();
        other.reset();
    }
    rig.utility->runUntilIdle();
    EXPECT_LE(rig.subscribers(camera), 0);
}

}  // namespace
