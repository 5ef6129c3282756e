// Recovery of a channel on the manual clock: the watchdog, reconnects with back-off, waiting
// for a held port and for camera permission, and the nudges that end a wait.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "channel/ChannelRig.h"

using namespace veltrin;
using veltrin::test::ChannelRig;
using veltrin::test::Presence;
using veltrin::test::camera;
using veltrin::test::sender;
using Authorization = veltrin::CameraProbe::Authorization;

namespace {

// Takes channels through the loss and return of their source by changing what the rig's sources
// and camera probe report and then moving the clock. A typical test starts a channel, notes the
// time, advances, and compares the recovery state and the logged lines with the seconds passed
// since. Three paths appear: a held port is polled, a missing permission has a poll of its own,
// and a lost source is reopened after a delay. A changed presence has no effect by itself; a clock
// step, a reported failure or a nudge has to make the channel look.
class ChannelRecovery : public ::testing::Test {
protected:
    /// A channel on `source`, started and connected.
    std::shared_ptr<Channel> connected(const SourceDescriptor& source) {
        auto channel = rig.make(rig.settings(source));
        // Set before the start, so the first statistics are recorded too. The callback writes into
        // the fixture, which is why the tests stop and drain the channel before they end.
        channel->setOnStats([this](const ChannelStats& stats) { published.push_back(stats); });
        channel->start();
        rig.drain();
        // An EXPECT, because ASSERT macros return without a value and cannot stand in a function
        // that returns one.
        EXPECT_TRUE(channel->recoveryState().stats.connected);
        return channel;
    }

    ChannelRig rig;
    std::vector<ChannelStats> published;
};

TEST_F(ChannelRecovery, SilentAttachedCameraWaitsForThePortAndPollsEveryTwoSeconds) {
    auto channel = connected(camera);
    const double silentFrom = rig.clock->now();
    rig.advance(3);
    EXPECT_TRUE(channel->recoveryState().stats.connected);  // 3 s exactly is not yet lost
    rig.setPresence(camera.identifier, Presence::busy);
    // Silence is now 4 s, past the limit of 3 s, and the loss is logged at exactly this second.
    rig.advance(1);
    auto state = channel->recoveryState();
    EXPECT_FALSE(state.stats.connected);
    EXPECT_TRUE(state.stats.portHeld);
    EXPECT_TRUE(state.waitingForRelease);
    EXPECT_TRUE(state.primaryPollActive);
    // Waiting means letting go of the source: no subscription is left, only the poll.
    EXPECT_FALSE(state.subscribedSource);
    EXPECT_EQ(rig.timesOf("waiting for port", silentFrom), std::vector<double>{4.0});
    EXPECT_EQ(rig.count("waiting for port (held by another app / no signal): portHeld(USB Cam)"), 1u);

    // The poll asks every 2 s; retries of its own are at least 5 s apart.
    rig.advance(15);
    EXPECT_EQ(rig.timesOf("port retry (poll)", silentFrom), (std::vector<double>{6, 12, 18}));
    EXPECT_EQ(rig.count("reconnect attempt"), 0u);
    // Waiting for a port is not a reconnect, so it must not use up steps of the back-off.
    EXPECT_EQ(channel->recoveryState().reconnectAttempts, 0);

    // The holder lets go: the next retry connects.
    rig.setPresence(camera.identifier, Presence::present);
    // The clock goes from 19 s to 25 s, which takes in the retry due at 24 s.
    rig.advance(6);
    state = channel->recoveryState();
    EXPECT_TRUE(state.stats.connected);
    EXPECT_FALSE(state.stats.portHeld);
    EXPECT_FALSE(state.waitingForRelease);
    // From 25 s to 27 s, past the tick at 26 s on which the poll sees that nothing waits any more.
    rig.advance(2);
    EXPECT_FALSE(channel->recoveryState().primaryPollActive);  // the poll ended at its next tick
    channel->stopAndDrain();
}

// On a loaded machine the handlers of one frame (this channel's or another's on the same
// source) can hold the source's thread for seconds: that frame is on its way, and the playing
// clip must not be judged silent and closed for everybody. A clip that then stops is.
TEST_F(ChannelRecovery, AFrameStillBeingHandedOutIsNoSilence) {
    const SourceDescriptor clip{SourceKind::media, "/clips/show.mp4", "show.mp4"};
    auto channel = connected(clip);
    std::promise<void> entered;
    std::promise<void> release;
    const auto released = release.get_future().share();
    bool first = true;
    const Uuid slow = Uuid::random();
    // Subscribed straight at the registry, this handler shares the clip's source with the channel,
    // so its delay holds up the delivery both of them depend on.
    rig.registry->subscribe(
        clip, slow, 0, {},
        [&](const PixelBufferRef&, double) {
            // Only the first frame blocks; a second set_value on the same promise would throw.
            if (!std::exchange(first, false)) return;
            entered.set_value();
            // Bounded only so that a regression (the source stopped under this delivery, which
            // then waits for it) fails instead of hanging; the passing run never waits here.
            released.wait_for(std::chrono::seconds(20));
        },
        [](const std::exception_ptr&) {});
    std::thread sourceThread([&] { rig.emit(clip.identifier); });
    // The clock may move only once the handler is surely inside the delivery, otherwise the
    // channel would see plain silence.
    entered.get_future().wait();

    // Twice the 3 s limit. Both subscribers must still be there: the channel and the slow handler.
    rig.advance(6);
    EXPECT_EQ(rig.count("reconnect"), 0u);
    EXPECT_TRUE(channel->recoveryState().stats.connected);
    EXPECT_EQ(rig.subscribers(clip), 2);
    // Released before the join, which would otherwise wait until the handler's own time limit ran
    // out.
    release.set_value();
    sourceThread.join();

    // The delivery is over and no new frame comes, so more than 3 s of silence now counts as a
    // loss.
    rig.advance(4);
    EXPECT_EQ(rig.count("reconnect attempt 1 in 2 s"), 1u);
    // The handler refers to local variables of this test, so it has to leave the registry before
    // they go.
    rig.registry->unsubscribe(clip, slow);
    channel->stopAndDrain();
}

TEST_F(ChannelRecovery, UnpluggedCameraReconnectsWithBackoff) {
    auto channel = connected(camera);
    // What the probe says about the device and how a start of the source ends are separate
    // switches; an unplugged camera needs both.
    rig.probe->present = false;
    rig.setPresence(camera.identifier, Presence::absent);
    rig.advance(4);
    // The loss is logged on the last second of the advance, so this time is also that of attempt
    // 1, the zero of both tables below.
    const double lostAt = rig.clock->now();
    ASSERT_EQ(rig.count("reconnect attempt 1 in 2 s"), 1u);
    EXPECT_EQ(rig.subscribers(camera), -1);  // silent for more than 2 s: closed, to be opened afresh
    EXPECT_TRUE(published.back().connected == false);
    rig.advance(60);

    const char* attempts[] = {"attempt 1 in 2 s", "attempt 2 in 4 s", "attempt 3 in 8 s", "attempt 4 in 15 s",
                              "attempt 5 in 15 s"};
    // Attempt 1 at 0 waits 2 s, starts at 2 and fails at 3; attempt 2 waits 4 s, starts at 7 and
    // fails at 8; attempt 3 waits 8 s, starts at 16 and fails at 17. Doubling would give 16 s
    // next, but the delay stops at 15 s: start at 32, failure at 33, start at 48.
    const double attemptTimes[] = {0, 3, 8, 17, 33};  // each failed start waits 1 s before its attempt
    for (size_t i = 0; i < std::size(attempts); ++i) {
        EXPECT_EQ(rig.timesOf(attempts[i], lostAt), std::vector<double>{attemptTimes[i]}) << attempts[i];
    }
    EXPECT_EQ(rig.timesOf("start running", lostAt), (std::vector<double>{2, 7, 16, 32, 48}));

    rig.probe->present = true;
    rig.setPresence(camera.identifier, Presence::present);
    // The start at 48 failed at 49, so the next is due at 64. The clock goes from 60 to 76 and
    // takes it in; success sets the attempt count back to 0.
    rig.advance(16);
    EXPECT_TRUE(channel->recoveryState().stats.connected);
    EXPECT_EQ(channel->recoveryState().reconnectAttempts, 0);
    channel->stopAndDrain();
}

TEST_F(ChannelRecovery, NetworkSourcesRetryEverySecond) {
    for (const auto& source : {veltrin::test::sender, veltrin::test::shared}) {
        // A rig for each source, so that the clock and the logged lines of the first round do not
        // mix with the second.
        ChannelRig local;
        auto channel = local.started(local.settings(source));
        local.setPresence(source.identifier, Presence::absent);
        local.advance(4);
        const double lostAt = local.clock->now();
        local.advance(8);
        EXPECT_EQ(local.timesOf("attempt 1 in 1 s", lostAt), std::vector<double>{0});
        EXPECT_EQ(local.timesOf("attempt 2 in 1 s", lostAt), std::vector<double>{2});
        EXPECT_EQ(local.timesOf("attempt 3 in 1 s", lostAt), std::vector<double>{4});
        // The delay stays at 1 s, but a failed start takes another second, so starts come 2 s
        // apart: attempt at 0, start at 1, failure and next attempt at 2, start at 3.
        EXPECT_EQ(local.timesOf("start running", lostAt), (std::vector<double>{1, 3, 5, 7}));
        channel->stopAndDrain();
    }
}

TEST_F(ChannelRecovery, NotAuthorizedWhileAuthorizedRestartsAfterAFewTenths) {
    // The source refuses for lack of permission while the probe still reports it as granted. Such
    // a contradiction is met with a quick restart, not with a wait for permission.
    rig.setPresence(camera.identifier, Presence::denied);
    auto channel = rig.started(rig.settings(camera));
    const double failedAt = rig.clock->now();
    rig.setPresence(camera.identifier, Presence::present);
    EXPECT_FALSE(channel->recoveryState().waitingForPermission);
    rig.advance(0.25);
    EXPECT_EQ(rig.count("start running"), 1u);
    rig.advance(0.125);
    // Nothing has happened by 0.25 s and the restart comes at 0.3125 s. That is five sixteenths,
    // which a double holds exactly, so the times can be compared without a tolerance.
    EXPECT_EQ(rig.timesOf("start requested", failedAt), (std::vector<double>{0, 0.3125}));
    EXPECT_TRUE(channel->recoveryState().stats.connected);
    EXPECT_EQ(rig.count("waiting for camera permission"), 0u);
    channel->stopAndDrain();
}

TEST_F(ChannelRecovery, UndecidedPermissionAsksOnceFollowsTheAnswerAndOpensOnGrant) {
    rig.probe->status = Authorization::notDetermined;
    rig.setPresence(camera.identifier, Presence::denied);
    auto channel = rig.make(rig.settings(camera));
    channel->setOnStats([this](const ChannelStats& stats) { published.push_back(stats); });
    channel->start();
    rig.drain();
    const double waitingFrom = rig.clock->now();
    auto state = channel->recoveryState();
    EXPECT_TRUE(state.waitingForPermission);
    EXPECT_TRUE(state.permissionPollActive);
    // The published code is 1 while the question is open, 2 once access is denied and 0 when it is
    // granted.
    EXPECT_EQ(state.stats.cameraPermission, 1);
    EXPECT_EQ(published.back().cameraPermission, 1);
    EXPECT_EQ(rig.probe->requests.load(), 1);
    EXPECT_EQ(rig.count("[Cam A] waiting for camera permission (macOS is asking)"), 1u);

    rig.probe->status = Authorization::denied;
    rig.advance(2);
    EXPECT_EQ(published.back().cameraPermission, 2);
    rig.advance(3);
    // After 5 s of waiting there is still one request and one start: the poll only reads the
    // status and neither asks again nor opens a camera that is denied.
    EXPECT_EQ(rig.probe->requests.load(), 1);
    EXPECT_EQ(rig.count("start running"), 1u);

    rig.probe->status = Authorization::authorized;
    rig.setPresence(camera.identifier, Presence::present);
    // The grant comes at 5 s and is noticed at 6 s, with no nudge from outside.
    rig.advance(1);
    EXPECT_EQ(rig.timesOf("camera permission granted — opening the camera", waitingFrom), std::vector<double>{6});
    state = channel->recoveryState();
    EXPECT_TRUE(state.stats.connected);
    EXPECT_FALSE(state.waitingForPermission);
    EXPECT_EQ(state.stats.cameraPermission, 0);
    channel->stopAndDrain();
}

TEST_F(ChannelRecovery, SilentCameraWithoutPermissionWaitsForIt) {
    auto channel = connected(camera);
    // Permission is taken away from a camera that was running. The silence check must then lead to
    // the permission wait, not to the port wait or a reconnect.
    rig.probe->status = Authorization::denied;
    rig.setPresence(camera.identifier, Presence::denied);
    rig.advance(4);
    const auto state = channel->recoveryState();
    EXPECT_TRUE(state.waitingForPermission);
    EXPECT_EQ(state.stats.cameraPermission, 2);
    EXPECT_EQ(rig.count("waiting for camera permission (blocked in System Settings)"), 1u);
    channel->stopAndDrain();
}

TEST_F(ChannelRecovery, WhileTheHostRunsOnlyStrongTriggersRetryAHeldCamera) {
    rig.hostRunning = true;
    rig.setPresence(camera.identifier, Presence::busy);
    auto channel = rig.started(rig.settings(camera));
    ASSERT_TRUE(channel->recoveryState().waitingForRelease);
    // Time enough for several poll ticks, yet none may retry while the host runs; the word that an
    // app has quit is too weak as well.
    rig.advance(10);
    channel->primaryMayBeFree(Channel::PortTrigger::appQuit);
    rig.drain();
    EXPECT_EQ(rig.count("port retry"), 0u);
    // The clock stands still in this loop, so the 5 s spacing of the poll's retries does not hold
    // these triggers back. Each is logged under its own word and therefore counted once.
    for (auto trigger : {Channel::PortTrigger::resolumeQuit, Channel::PortTrigger::device, Channel::PortTrigger::manual}) {
        channel->primaryMayBeFree(trigger);
        rig.drain();
        EXPECT_EQ(rig.count("port retry (" + std::string(Channel::word(trigger)) + ")"), 1u);
    }
    // A camera the system reports in use is not even tried.
    rig.probe->inUse = true;
    channel->primaryMayBeFree(Channel::PortTrigger::manual);
    rig.drain();
    // Still the one from the loop above, so the manual trigger added nothing.
    EXPECT_EQ(rig.count("port retry (manual)"), 1u);
    channel->stopAndDrain();
}

TEST_F(ChannelRecovery, CameraDeliveringForAnotherChannelIsJoinedAtOnceWithoutALogLine) {
    rig.hostRunning = true;
    rig.setPresence(camera.identifier, Presence::busy);
    auto waiting = rig.started(rig.settings(camera, "Cam B"));
    ASSERT_TRUE(waiting->recoveryState().waitingForRelease);
    rig.setPresence(camera.identifier, Presence::present);
    auto running = rig.started(rig.settings(camera, "Cam A"));
    rig.advance(0.5, camera.identifier);
    // The poll is a weak trigger and the host is running, so a retry would be refused here.
    // Joining a camera that already delivers to Cam A takes nothing from the host and is allowed.
    waiting->primaryMayBeFree(Channel::PortTrigger::poll);
    rig.drain();
    EXPECT_EQ(rig.count("port retry"), 0u);
    const auto state = waiting->recoveryState();
    EXPECT_TRUE(state.stats.connected);
    // Counts the other channels on the source, not this one.
    EXPECT_EQ(state.stats.sharedWith, 1);
    waiting->stopAndDrain();
    running->stopAndDrain();
}

TEST_F(ChannelRecovery, WaitingNetworkSourceRetriesAtTheFirstPollTick) {
    rig.hostRunning = true;
    rig.setPresence(sender.identifier, Presence::busy);
    auto channel = rig.started(rig.settings(sender));
    const double waitingFrom = rig.clock->now();
    ASSERT_TRUE(channel->recoveryState().waitingForRelease);
    rig.setPresence(sender.identifier, Presence::present);
    rig.advance(2);
    // The running host does not hold back a network source, which connects on the tick at 2 s. The
    // line reads as a switch and not as a start.
    EXPECT_EQ(rig.timesOf("switch running", waitingFrom), std::vector<double>{2});
    EXPECT_TRUE(channel->recoveryState().stats.connected);
    channel->stopAndDrain();
}

TEST_F(ChannelRecovery, StopEndsEveryWaitAndPendingRetry) {
    rig.setPresence(camera.identifier, Presence::busy);
    auto waitingForPort = rig.make(rig.settings(camera, "Port"));
    waitingForPort->start();
    rig.probe->status = Authorization::denied;
    auto waitingForPermission = rig.make(rig.settings(veltrin::test::otherCamera, "Permission"));
    rig.setPresence(veltrin::test::otherCamera.identifier, Presence::denied);
    waitingForPermission->start();
    auto reconnecting = rig.make(rig.settings(sender, "Net"));
    rig.setPresence(sender.identifier, Presence::absent);
    reconnecting->start();
    rig.drain();
    ASSERT_TRUE(waitingForPort->recoveryState().waitingForRelease);
    ASSERT_TRUE(waitingForPermission->recoveryState().waitingForPermission);

    for (auto* channel : {&waitingForPort, &waitingForPermission, &reconnecting}) (*channel)->stop();
    rig.drain();
    // Cleared after the stops have run, so every line from here on would come from a wait or retry
    // that outlived its channel's stop.
    rig.clearLines();
    rig.probe->status = Authorization::authorized;
    // Permission is granted again and 30 s is twice the longest reconnect delay, so a poll or
    // timer left over would have shown itself.
    rig.advance(30);
    EXPECT_TRUE(rig.lines().empty());
    EXPECT_FALSE(waitingForPort->recoveryState().primaryPollActive);
    EXPECT_FALSE(waitingForPermission->recoveryState().permissionPollActive);
    // A late grant restarts only channels that wait for it.
    waitingForPermission->cameraPermissionGranted();
    rig.drain();
    EXPECT_EQ(rig.count("start requested"), 0u);
}

TEST_F(ChannelRecovery, LateGrantRestartsAWaitingChannel) {
    rig.probe->status = Authorization::denied;
    rig.setPresence(camera.identifier, Presence::denied);
    auto channel = rig.started(rig.settings(camera));
    rig.probe->status = Authorization::authorized;
    rig.setPresence(camera.identifier, Presence::present);
    // The clock is not moved, so the restart can only come from this call and not from the
    // permission poll.
    channel->cameraPermissionGranted();
    rig.drain();
    EXPECT_TRUE(channel->recoveryState().stats.connected);
    channel->stopAndDrain();
}

TEST_F(ChannelRecovery, FailureReportedWhileTheWatchdogRunsAddsNoReconnect) {
    auto channel = connected(camera);
    rig.setPresence(camera.identifier, Presence::busy);
    // The source reports the held port itself, so the wait starts at once, without the seconds of
    // silence the watchdog needs.
    rig.source(camera.identifier)->fail(SourceError(SourceError::Kind::portHeld, "USB Cam"));
    rig.drain();
    ASSERT_TRUE(channel->recoveryState().waitingForRelease);
    rig.advance(12);
    EXPECT_EQ(rig.count("reconnect attempt"), 0u);
    // The first failure logs one wait and each failed retry one more. A reconnect running
    // alongside would break this balance.
    EXPECT_EQ(rig.count("waiting for port"), rig.count("port retry") + 1);
    channel->stopAndDrain();
}

TEST_F(ChannelRecovery, StaleFailureOfAnOlderGenerationIsIgnored) {
    auto channel = connected(camera);
    // Keeps the old source at hand, so that it can still fail after the channel has been started
    // anew.
    const auto oldSource = rig.source(camera.identifier);
    channel->start();  // a new generation; the old source's handlers are stale now
    oldSource->fail(SourceError(SourceError::Kind::disconnected));
    rig.drain();
    EXPECT_EQ(rig.count("source lost"), 0u);
    channel->stopAndDrain();
}

TEST_F(ChannelRecovery, NudgesStartOnlyWhatTheyShould) {
    auto channel = connected(camera);
    channel->retryNow();
    rig.drain();
    EXPECT_EQ(rig.count("start requested"), 1u);  // connected and not waiting: nothing

    channel->stop();
    rig.drain();
    channel->retryNow();
    rig.drain();
    // One start from connected() and one from this nudge: retryNow brings back even a channel that
    // was stopped.
    EXPECT_EQ(rig.count("start requested"), 2u);
    EXPECT_TRUE(channel->recoveryState().stats.connected);

    channel->stop();  // a panic stop
    rig.drain();
    channel->startIfDisconnected();
    rig.drain();
    EXPECT_TRUE(channel->recoveryState().stats.connected);
    // The nudge also restores the wish to run that the stop had taken away, so recovery applies to
    // the channel again.
    EXPECT_TRUE(channel->isWantedRunning());

    // Without a source there is nothing to start, so both nudges must pass without a single line
    // from this channel.
    auto idle = rig.make(rig.settings(std::nullopt, "Idle"));
    idle->startIfDisconnected();
    idle->retryNow();
    rig.drain();
    EXPECT_EQ(rig.count("[Idle]"), 0u);
    channel->stopAndDrain();
}

}  // namespace
