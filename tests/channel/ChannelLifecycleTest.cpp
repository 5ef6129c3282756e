// Creation, start, source switch, stop and destruction of a channel, on the manual clock.

#include <gtest/gtest.h>

#include "channel/ChannelRig.h"
#include "support/LogCapture.h"
#include "video/CaptureDeviceWatcher.h"

using namespace veltrin;
using veltrin::test::ChannelRig;
using veltrin::test::Presence;
using veltrin::test::camera;
using veltrin::test::otherCamera;

namespace {

// Follows a channel from creation to destruction. Calls such as start(), stop() and switchSource()
// place work on the channel's queue, and nothing of it runs until the rig is drained, so a test
// can put a second call in between or use a rig hook to act in the middle of a step. The results
// are read from the recovery state, the number of subscribers and sources made, and the count of
// matching log lines. Each start or switch carries a generation number, by which outdated work is
// recognised.
class ChannelLifecycle : public ::testing::Test {
protected:
    ChannelRig rig;
};

TEST_F(ChannelLifecycle, StartSubscribesRecordsSuccessAndConnects) {
    auto channel = rig.make(rig.settings(camera));
    std::vector<ChannelStats> published;
    channel->setOnStats([&](const ChannelStats& stats) { published.push_back(stats); });
    EXPECT_EQ(channel->workQueue()->label(), "com.ordwell.veltrin.channel." + channel->id().string());
    channel->start();
    rig.drain();

    const auto state = channel->recoveryState();
    EXPECT_TRUE(state.stats.connected);
    EXPECT_EQ(state.subscribedSource, camera);
    EXPECT_TRUE(state.watchdogRunning);
    EXPECT_TRUE(state.engineLoaded);
    // Counts the other channels on the source: with one subscriber in all, there are none.
    EXPECT_EQ(state.stats.sharedWith, 0);
    EXPECT_EQ(rig.subscribers(camera), 1);
    // The connection, then the outputs' pass.
    ASSERT_EQ(published.size(), 2u);
    EXPECT_TRUE(published.front().connected);
    for (const char* line : {"[Cam A] start requested (gen 1)", "[Cam A] start running (gen 1)",
                             "[Cam A] opening \"USB Cam\"", "[Cam A] source connected \"USB Cam\""}) {
        EXPECT_EQ(rig.count(line), 1u) << line;
    }
    channel->stopAndDrain();
}

TEST_F(ChannelLifecycle, RendererThatCannotBeMadeFailsCreationWithALogLine) {
    // The capture has to exist before the channel is created, since the line is written while
    // creation fails.
    veltrin::test::LogCapture log;
    auto environment = rig.environment();
    auto backend = std::make_shared<RecordingBackend>();
    // Makes the backend unusable for the renderer, so the exception comes out of Channel::create
    // and no half-built channel is returned.
    backend->queueWorks = false;
    environment.renderBackend = backend;
    EXPECT_ANY_THROW(Channel::create(rig.settings(camera), environment));
    EXPECT_EQ(log.linesContaining("MatteRenderer lỗi (thường là thiếu kernel trong Shaders): "), 1u);
}

TEST_F(ChannelLifecycle, RunsWithItsOwnNDIAndFrameSharingOutputs) {
    auto environment = rig.environment();
    // Without the rig's factory the channel builds its own outputs. The test asks that it connects
    // and stops with them, not that anyone receives a picture.
    environment.makeOutput = nullptr;
    auto channel = Channel::create(rig.settings(camera), environment);
    const auto queue = channel->workQueue();
    channel->start();
    queue->runUntilIdle();
    EXPECT_TRUE(channel->recoveryState().stats.connected);
    channel->stopAndDrain();
}

TEST_F(ChannelLifecycle, PixelLimitFollowsTheQualityPreset) {
    // The limits are pixel counts: 1280 × 720 = 921600, 1920 × 1080 = 2073600 and 7680 × 4320 =
    // 33177600.
    EXPECT_EQ(Channel::maxPixels(QualityPreset::performance), 921600);
    EXPECT_EQ(Channel::maxPixels(QualityPreset::balanced), 2073600);
    EXPECT_EQ(Channel::maxPixels(QualityPreset::quality), 33177600);
}

TEST_F(ChannelLifecycle, OnlyTheNewestOfTwoStartsRuns) {
    auto channel = rig.make(rig.settings(camera));
    channel->start();
    // Both starts are queued before either runs. The second raises the generation to 2, so the
    // item of generation 1 finds itself outdated and gives up before it opens the source.
    channel->start();
    rig.drain();
    EXPECT_EQ(rig.count("start running (gen 1)"), 0u);
    EXPECT_EQ(rig.count("start running (gen 2)"), 1u);
    EXPECT_EQ(rig.sourcesMade(camera.identifier), 1);
    EXPECT_TRUE(channel->recoveryState().stats.connected);
    channel->stopAndDrain();
}

TEST_F(ChannelLifecycle, StopRightAfterStartLeavesNothingSubscribed) {
    auto channel = rig.make(rig.settings(camera));
    channel->start();
    // The stop arrives before the queue has run, so the start must notice it first thing: no log
    // line, no source and no wish to run left behind.
    channel->stop();
    rig.drain();
    EXPECT_EQ(rig.count("start running"), 0u);
    EXPECT_FALSE(channel->isWantedRunning());
    EXPECT_EQ(rig.sourcesMade(camera.identifier), 0);
    EXPECT_FALSE(channel->recoveryState().stats.connected);
}

TEST_F(ChannelLifecycle, StartRightAfterStopRestartsAndStopsOutputsOnce) {
    auto channel = rig.started(rig.settings(camera));
    channel->stop();
    channel->start();
    rig.drain();
    EXPECT_TRUE(channel->recoveryState().stats.connected);
    ASSERT_EQ(rig.outputs.size(), Channel::outputRoleCount);
    // The stop is not swallowed by the start that follows it: each output is stopped exactly once,
    // and the channel still ends up connected.
    for (const auto& output : rig.outputs) EXPECT_EQ(output->stops.load(), 1);
    channel->stopAndDrain();
}

TEST_F(ChannelLifecycle, StopDuringEngineLoadLeavesTheChannelStoppedUnsubscribed) {
    auto channel = rig.make(rig.settings(camera));
    // The hook calls stop() from inside the engine load, when the start is already under way. The
    // channel has to check its generation again after the load and leave before it subscribes.
    rig.duringEngineLoad = [&] { channel->stop(); };
    channel->start();
    rig.drain();
    EXPECT_EQ(rig.count("[Cam A] start superseded after engine load (gen 1)"), 1u);
    EXPECT_EQ(rig.sourcesMade(camera.identifier), 0);
    const auto state = channel->recoveryState();
    EXPECT_FALSE(state.stats.connected);
    EXPECT_FALSE(state.subscribedSource);
    EXPECT_FALSE(state.watchdogRunning);
}

TEST_F(ChannelLifecycle, StopDuringSubscribeUndoesTheSubscription) {
    auto channel = rig.make(rig.settings(camera));
    // Here the stop comes later still, while the source is being opened. The subscription can no
    // longer be avoided and has to be taken back, and neither the watchdog nor the connected state
    // may remain.
    rig.duringSourceStart = [&] { channel->stop(); };
    channel->start();
    rig.drain();
    rig.duringSourceStart = nullptr;
    EXPECT_EQ(rig.subscribers(camera), 0);  // open, idle, nobody subscribed
    const auto state = channel->recoveryState();
    EXPECT_FALSE(state.subscribedSource);
    EXPECT_FALSE(state.stats.connected);
    EXPECT_FALSE(state.watchdogRunning);
    EXPECT_EQ(rig.count("source connected"), 0u);
    // Nothing comes back on its own.
    rig.advance(20);
    EXPECT_EQ(rig.count("start running"), 1u);
}

TEST_F(ChannelLifecycle, StartThatFailsAfterAStopLeavesNoRecoveryBehind) {
    // A busy camera normally puts the channel into waiting for its release. As the stop comes
    // first, the failure may be logged but must not begin that wait or its polling.
    rig.setPresence(camera.identifier, Presence::busy);
    auto channel = rig.make(rig.settings(camera));
    rig.duringSourceStart = [&] { channel->stop(); };
    channel->start();
    rig.drain();
    rig.duringSourceStart = nullptr;
    EXPECT_EQ(rig.count("start failed: inUseByAnotherApp(USB Cam)"), 1u);
    rig.advance(20);
    const auto state = channel->recoveryState();
    EXPECT_FALSE(state.waitingForRelease);
    EXPECT_FALSE(state.primaryPollActive);
    EXPECT_EQ(rig.count("waiting for port"), 0u);
    EXPECT_EQ(rig.count("start running"), 1u);
}

TEST_F(ChannelLifecycle, WithoutSourceTheStartEndsIdle) {
    auto channel = rig.make(rig.settings(std::nullopt));
    channel->start();
    rig.advance(30);
    const auto state = channel->recoveryState();
    EXPECT_FALSE(state.stats.connected);
    EXPECT_FALSE(state.watchdogRunning);
    EXPECT_EQ(rig.count("start running"), 1u);
    EXPECT_EQ(rig.count("no source"), 1u);
    EXPECT_EQ(rig.count("reconnect"), 0u);
    // Having no source is not a failure. The channel stays idle without reconnecting for 30 s, yet
    // remembers that it is meant to run.
    EXPECT_TRUE(channel->isWantedRunning());
}

TEST_F(ChannelLifecycle, SwitchToTheSameSourceKeepsTheSubscription) {
    auto channel = rig.started(rig.settings(camera));
    channel->switchSource(false);
    rig.drain();
    // The switch takes a new generation even though the source is unchanged, but the source is
    // neither opened again nor subscribed twice.
    EXPECT_EQ(rig.count("switch running (gen 2)"), 1u);
    EXPECT_EQ(rig.subscribers(camera), 1);
    EXPECT_EQ(rig.sourcesMade(camera.identifier), 1);
    // Frames still arrive: the watchdog stays quiet for as long as they flow.
    rig.advance(10, camera.identifier);
    EXPECT_TRUE(channel->recoveryState().stats.connected);
    EXPECT_EQ(rig.count("reconnect"), 0u);
    channel->stopAndDrain();
}

TEST_F(ChannelLifecycle, SwitchToAnotherSourceLetsTheOldOneGo) {
    auto channel = rig.started(rig.settings(camera));
    // switchSource() is given no source of its own, so the new settings have to be in place before
    // it is called.
    channel->replaceSettings(rig.settings(otherCamera));
    channel->switchSource(true);
    rig.drain();
    EXPECT_EQ(rig.subscribers(camera), 0);
    EXPECT_EQ(rig.subscribers(otherCamera), 1);
    EXPECT_EQ(channel->recoveryState().subscribedSource, otherCamera);
    channel->stopAndDrain();
}

TEST_F(ChannelLifecycle, FailedSwitchUnsubscribesTheOldSourceAndRecovers) {
    auto channel = rig.started(rig.settings(camera));
    // Both the source and the device probe report the second camera as missing, so the switch ends
    // in deviceNotFound.
    rig.setPresence(otherCamera.identifier, Presence::absent);
    rig.probe->present = false;
    channel->replaceSettings(rig.settings(otherCamera));
    channel->switchSource(false);
    rig.drain();
    // The old source is let go even though the new one failed. The channel does not fall back to
    // it but keeps trying the one in its settings, first after 1 s.
    EXPECT_EQ(rig.subscribers(camera), 0);
    EXPECT_EQ(rig.count("[Cam A] source switch failed: deviceNotFound(Side Cam)"), 1u);
    EXPECT_EQ(rig.count("source lost: deviceNotFound(Side Cam), reconnect in 1 s"), 1u);
    EXPECT_FALSE(channel->recoveryState().stats.connected);
    EXPECT_TRUE(channel->isWantedRunning());
    channel->stopAndDrain();
}

TEST_F(ChannelLifecycle, RestartKeepsEnginesLoadedAndOutputsRunning) {
    auto channel = rig.started(rig.settings(camera));
    // start() on a running channel goes through the start again but reuses what is loaded: still
    // one engine load and no output stopped. The stop at the end then stops each output once.
    channel->start();
    rig.drain();
    EXPECT_EQ(rig.engineLoads.load(), 1);
    for (const auto& output : rig.outputs) EXPECT_EQ(output->stops.load(), 0);
    EXPECT_TRUE(channel->recoveryState().stats.connected);
    channel->stopAndDrain();
    for (const auto& output : rig.outputs) EXPECT_EQ(output->stops.load(), 1);
}

TEST_F(ChannelLifecycle, EngineThatCannotLoadBecomesARecoveryState) {
    rig.failEngineLoad = true;
    auto channel = rig.started(rig.settings(camera));
    EXPECT_EQ(rig.count("[Cam A] start failed: runtimeFailure(engine)"), 1u);
    EXPECT_FALSE(channel->recoveryState().engineLoaded);
    // Cleared before time moves on, so the next attempt can load. 1 s + 2 s = 3 s, and 3.5 s
    // leaves some margin.
    rig.failEngineLoad = false;
    rig.advance(3.5);  // 1 s to the attempt, 2 s of back-off
    EXPECT_TRUE(channel->recoveryState().stats.connected);
    EXPECT_EQ(rig.engineLoads.load(), 2);
    channel->stopAndDrain();
}

TEST_F(ChannelLifecycle, CaptureBackgroundRequestsReachOnlyTheirSource) {
    auto channel = rig.make(rig.settings(camera));
    auto idle = rig.make(rig.settings(std::nullopt, "Idle"));
    channel->start();
    rig.drain();
    // The notice is handled inside post(), so the log can be checked without draining.
    rig.center.post(Notification{Channel::captureBackgroundNotification, {{"source", otherCamera.id()}}});
    EXPECT_EQ(rig.count("capture background requested"), 0u);
    rig.center.post(Notification{Channel::captureBackgroundNotification, {{"source", camera.id()}}});
    // A notice that names no source is meant for any channel that has one, which brings the count
    // to 2. The idle channel has none and stays silent.
    rig.center.post(Notification{Channel::captureBackgroundNotification, {}});
    EXPECT_EQ(rig.count("[Cam A] capture background requested"), 2u);
    EXPECT_EQ(rig.count("[Idle]"), 0u);
    channel->stopAndDrain();
}

TEST_F(ChannelLifecycle, TriggerWordsMapBothWays) {
    for (auto trigger : {Channel::PortTrigger::poll, Channel::PortTrigger::appQuit, Channel::PortTrigger::resolumeQuit,
                         Channel::PortTrigger::device, Channel::PortTrigger::manual}) {
        EXPECT_EQ(Channel::portTrigger(Channel::word(trigger)), trigger);
    }
    // The words are matched exactly: a capital letter or an empty word gives no trigger.
    EXPECT_EQ(Channel::portTrigger("Poll"), std::nullopt);
    EXPECT_EQ(Channel::portTrigger(""), std::nullopt);
}

TEST_F(ChannelLifecycle, MayBeFreeNoticeCarriesItsTriggerOrCountsAsDevice) {
    rig.hostRunning = true;  // only the strong triggers retry now
    const struct {
        // Without a value the notice is posted with no "trigger" entry at all. Such a notice, like
        // one with an unknown word, counts as a device trigger and is retried while the host runs;
        // appQuit is not.
        std::optional<std::string> word;
        const char* retryLine;  // null: no retry
    } cases[] = {{"appQuit", nullptr},
                 {"resolumeQuit", "port retry (resolumeQuit)"},
                 {"manual", "port retry (manual)"},
                 {"whatever", "port retry (device)"},
                 {std::nullopt, "port retry (device)"}};
    for (const auto& c : cases) {
        // A rig of its own for each case, so that retry lines logged in earlier cases do not enter
        // the count.
        ChannelRig local;
        local.hostRunning = true;
        local.setPresence(camera.identifier, Presence::busy);
        auto channel = local.started(local.settings(camera));
        // The case has meaning only while the channel waits for the busy camera, so the test ends
        // here if it does not.
        ASSERT_TRUE(channel->recoveryState().waitingForRelease);
        Notification notice{CaptureDeviceWatcher::mayBeFree, {}};
        if (c.word) notice.userInfo["trigger"] = *c.word;
        local.center.post(notice);
        local.drain();
        if (c.retryLine) {
            EXPECT_EQ(local.count(c.retryLine), 1u) << c.retryLine;
        } else {
            EXPECT_EQ(local.count("port retry"), 0u);
        }
        channel->stopAndDrain();
    }
}

TEST_F(ChannelLifecycle, DestroyingARunningChannelStopsItCompletely) {
    auto channel = rig.started(rig.settings(camera));
    ASSERT_EQ(rig.subscribers(camera), 1);
    channel.reset();
    // Checked before any draining: letting go of the last reference here has already unsubscribed
    // the channel and stopped its outputs when reset() returns.
    EXPECT_EQ(rig.subscribers(camera), 0);
    for (const auto& output : rig.outputs) EXPECT_EQ(output->stops.load(), 1);
    rig.drain();  // the queued items find the channel gone
}

TEST_F(ChannelLifecycle, LastReferenceLetGoOnTheDeliveryThreadIsTornDownOnTheWorkQueue) {
    // The owner lets go while a frame is in the channel's hands on the delivery thread: the
    // engine's prefetch of a waiting frame runs inside the channel's frame handler.
    auto environment = rig.environment();
    bool armed = false;
    std::shared_ptr<Channel> channel;
    // One slot, so that a frame behind a busy one waits and is prefetched.
    environment.installEngines = [install = environment.installEngines](MattePipeline& pipeline,
                                                                        const std::optional<std::string>& model) {
        install(pipeline, model);
        pipeline.trimWorkers(1);
    };
    environment.pipeline.features.prefetch = [&](MatteEngine&, const PixelBufferRef&) {
        // Drops the last owning reference from inside the channel's own frame handling. `armed`
        // holds this back until the channel has started and is subscribed.
        if (armed) channel.reset();
    };
    channel = Channel::create(rig.settings(camera), environment);
    // Held separately, because the queue must outlive the channel: the teardown runs on it after
    // the last reference is gone.
    const auto queue = channel->workQueue();
    std::weak_ptr<Channel> weak = channel;
    channel->start();
    queue->runUntilIdle();
    ASSERT_EQ(rig.subscribers(camera), 1);
    armed = true;
    // The first frame occupies the single slot, so a later one has to wait and is prefetched,
    // which lets go of the channel. Three is an upper bound, and the loop ends as soon as the
    // pointer is empty.
    for (int frame = 0; frame < 3 && channel; ++frame) rig.emit(camera.identifier);
    ASSERT_FALSE(channel);
    // A weak pointer expires when the last owner lets go, which says nothing about the teardown.
    // That is read from the subscriber count, still 1 here and 0 once the queue has run.
    EXPECT_TRUE(weak.expired());
    // Not torn down on the delivery thread: still subscribed until its own queue runs.
    EXPECT_EQ(rig.subscribers(camera), 1);
    queue->runUntilIdle();
    EXPECT_EQ(rig.subscribers(camera), 0);
}

}  // namespace
