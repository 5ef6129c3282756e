/*
 * Exercises a registry that shares one video source among several subscribers: who receives
 * frames, when a source opens, restarts and closes, and how failures spread. The fixture passes in
 * a manual clock, a queue in manual mode and a factory, so the tests decide when time passes and
 * queued work runs. A subscribe reaches make(), which builds a FakeSource and keeps it; the test
 * fetches it with made(), calls emit() or fail(), and reads the outcome from the Channel handlers.
 * Deferred closes need the queue drained first, so moving the clock alone is not enough to see
 * them.
 */
#include "video/SharedSourceRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include "pipeline/FrameArrival.h"
#include "support/LogCapture.h"
#include "video/SourceCapabilities.h"
#include "support/WaitUntil.h"

// The fixture carries the registry's name (the suite is named after the type), so the
// registry itself is spelled veltrin::SharedSourceRegistry here.
using veltrin::ActiveFormat;
using veltrin::FormatPreference;
using veltrin::FrameArrival;
using veltrin::ManualClock;
using veltrin::PixelBuffer;
using veltrin::PixelBufferRef;
using veltrin::PixelFormat;
using veltrin::SerialQueue;
using veltrin::SourceDescriptor;
using veltrin::SourceError;
using veltrin::SourceFailure;
using veltrin::SourceKind;
using veltrin::SourceOptions;
using veltrin::Uuid;
using veltrin::VideoSource;
using veltrin::summary;
namespace test = veltrin::test;

namespace {

// A source that starts, stops and delivers only when told; it records what happened to it
// and whether two of its transitions ever overlapped.
class FakeSource final : public VideoSource {
public:
    using VideoSource::VideoSource;
    // Runs while the derived members still exist; a source that is already stopped leaves stop()
    // at its first line and is not counted again.
    ~FakeSource() override { stop(); }

    bool isRunning() const override { return m_running.load(); }

    // The hook runs before anything is committed. If it throws, m_running stays false, starts is
    // not incremented and the guard still clears the transition flag on the way out.
    void start() override {
        Transition transition(*this);
        if (startHook) startHook(preference());
        openDelivery();
        m_running = true;
        ++starts;
    }
    void stop() override {
        // Stopping an idle source is a no-op, so stops counts only real running-to-stopped
        // changes.
        if (!m_running.load()) return;
        Transition transition(*this);
        m_running = false;
        closeDelivery();
        ++stops;
    }

    // Stores the values and nothing more. A running source is unaffected until the next start()
    // hands the preference to the hook.
    void setCaptureFormat(const FormatPreference& preference, int64_t maxPixels) override {
        std::lock_guard guard(m_lock);
        m_preference = preference;
        m_maxPixels = maxPixels;
    }
    std::optional<ActiveFormat> activeFormat() const override {
        std::lock_guard guard(m_lock);
        return active;
    }

    FormatPreference preference() const {
        std::lock_guard guard(m_lock);
        return m_preference;
    }
    int64_t maxPixels() const {
        std::lock_guard guard(m_lock);
        return m_maxPixels;
    }

    // The handlers in these tests ignore the pixels and the presentation time, so a tiny buffer is
    // enough.
    void emit(double presentationTime = 0) {
        deliverFrame(PixelBuffer::create(2, 2, PixelFormat::bgra), presentationTime);
    }
    // The error travels as an exception_ptr, the form the failure handlers receive; kindOf()
    // unpacks it again.
    void fail(const SourceError& error) { deliverFailure(std::make_exception_ptr(error)); }

    /// Runs inside start() before delivery opens; may throw to fail the start.
    std::function<void(const FormatPreference&)> startHook;
    // Assigned through the fixture's configure hook, before the factory returns the source to the
    // registry.
    std::optional<ActiveFormat> active;
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    // Sticky: once set it is not cleared, so one overlap anywhere in a test is still visible at
    // its end.
    std::atomic<bool> overlapped{false};

private:
    // Scope guard around start() and stop(). If one thread is inside start() and another enters
    // stop(), the second exchange returns true and the overlap is recorded. It detects the clash
    // without blocking, so the registry itself has to serialise the calls.
    struct Transition {
        explicit Transition(FakeSource& source) : m_source(source) {
            if (m_source.m_inTransition.exchange(true)) m_source.overlapped = true;
        }
        ~Transition() { m_source.m_inTransition = false; }
        FakeSource& m_source;
    };

    // Mutable so that the const getters can lock it.
    mutable std::mutex m_lock;
    FormatPreference m_preference;
    int64_t m_maxPixels = 0;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_inTransition{false};
};

// The kind drives the behaviour under test: the camera needs permission and restarts for a new
// format, while the sender keeps the format it was opened with.
const SourceDescriptor camera{SourceKind::avfoundation, "usb-0000:00:14.0-1", "USB Cam"};
const SourceDescriptor sender{SourceKind::ndi, "STUDIO (Cam 1)", "STUDIO (Cam 1)"};
const SourceDescriptor still{SourceKind::media, "/shows/logo.png", "logo.png"};

// The empty third field is the pixel code and the fourth is the rate, so these presets ask for a
// size and a rate but leave the code open.
const FormatPreference hd{1280, 720, {}, 30.0};
const FormatPreference fullHd{1920, 1080, {}, 60.0};
constexpr int64_t maxPixels = 1920 * 1080;

class SharedSourceRegistry : public ::testing::Test {
protected:
    // The registry is created in the body, after every member has been initialised, because its
    // callbacks capture this and use the lock and the list declared further down.
    SharedSourceRegistry() {
        registry = veltrin::SharedSourceRegistry::create({clock, queue,
                                                 [this](const SourceDescriptor& descriptor, const SourceOptions& options) {
                                                     return make(descriptor, options);
                                                 },
                                                 [this](const SourceDescriptor&) { return cameraAllowed.load(); }});
    }

    // Acts as the registry's factory. Screens throw before anything is recorded, so a refused
    // screen does not change madeCount().
    std::shared_ptr<VideoSource> make(const SourceDescriptor& descriptor, const SourceOptions& options) {
        if (descriptor.kind == SourceKind::screen) {
            throw SourceError(SourceError::Kind::deviceNotFound, descriptor.displayName);
        }
        auto source = std::make_shared<FakeSource>(descriptor);
        source->setCaptureFormat(options.formatPreference, options.maxPixels);
        // Has to run before the source is returned: the hook and the active format it installs
        // must be in place when the registry first calls start().
        if (configure) configure(*source);
        // Locked only around the push, so configure runs without holding the lock. Subscribes from
        // several threads may reach this point.
        std::lock_guard guard(m_madeLock);
        m_made.push_back(source);
        return source;
    }

    size_t madeCount() {
        std::lock_guard guard(m_madeLock);
        return m_made.size();
    }
    // Throws std::out_of_range when that source was not made. The shared pointer keeps a source
    // usable after the registry has let go of it, which the late-frame checks rely on.
    std::shared_ptr<FakeSource> made(size_t index) {
        std::lock_guard guard(m_madeLock);
        return m_made.at(index);
    }

    /// Subscribes a handler that counts frames and keeps the errors it receives.
    struct Channel {
        Uuid id = Uuid::random();
        // Atomic because some tests read it while another thread is delivering.
        std::atomic<int> frames{0};
        // This vector and the failures are unsynchronised, so read them only when no delivery can
        // be running.
        std::vector<double> arrivals;
        std::vector<std::exception_ptr> failures;
    };
    // The handlers hold the channel by reference, so it must outlive any frame or failure still to
    // come. Joining twice with the same id replaces the earlier handlers.
    veltrin::SharedSourceRegistry::Subscription join(Channel& channel, const SourceDescriptor& descriptor,
                                            const FormatPreference& preference = {}) {
        return registry->subscribe(
            descriptor, channel.id, maxPixels, preference,
            [&channel](const PixelBufferRef&, double) {
                ++channel.frames;
                // Records -1 when no arrival time is set during the hand-out, so a missing time
                // fails the comparison instead of going unnoticed.
                channel.arrivals.push_back(FrameArrival::current().value_or(-1));
            },
            [&channel](const std::exception_ptr& error) { channel.failures.push_back(error); });
    }

    // Moves the clock first, so that work falling due in the interval is ready when the queue is
    // drained. Tests that call clock->advance() directly only change the time.
    void advance(double seconds) {
        clock->advance(seconds);
        queue->runUntilIdle();
    }

    // Declared first, so it is constructed before the registry and destroyed after it.
    test::LogCapture log;
    // Starting at 1000 makes expected arrival times easy to tell from elapsed times: a frame after
    // 0.25 s arrives at 1000.25. The queue's initialiser below uses the clock, so the clock must
    // stay declared before it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000);
    std::shared_ptr<SerialQueue> queue =
        std::make_shared<SerialQueue>("test.utility", clock, SerialQueue::Threading::manual);
    std::function<void(FakeSource&)> configure;
    // Read again at each permission query, so a test can flip it after the registry exists.
    std::atomic<bool> cameraAllowed{true};
    std::shared_ptr<veltrin::SharedSourceRegistry> registry;

private:
    std::mutex m_madeLock;
    std::vector<std::shared_ptr<FakeSource>> m_made;
};

// Yields nullopt when the pointer does not lead to a SourceError, so an unexpected error type
// fails the comparison with a kind.
std::optional<SourceError::Kind> kindOf(const std::exception_ptr& error) {
    const auto sourceError = veltrin::sourceError(error);
    return sourceError ? std::optional(sourceError->kind()) : std::nullopt;
}

}  // namespace

TEST_F(SharedSourceRegistry, ChannelsShareOneSourceAndEveryFrameReachesAllWithOneArrivalTime) {
    Channel first, second;
    const auto opened = join(first, camera, hd);
    EXPECT_EQ(opened.subscriberCount, 1);
    EXPECT_FALSE(opened.formatOverridden);
    EXPECT_EQ(opened.formatPreference, hd);
    const auto joined = join(second, camera);
    EXPECT_EQ(joined.subscriberCount, 2);
    // The second channel asked for nothing and is told the format already running.
    EXPECT_EQ(joined.formatPreference, hd);
    ASSERT_EQ(madeCount(), 1u);
    EXPECT_EQ(made(0)->starts.load(), 1);
    EXPECT_EQ(made(0)->maxPixels(), maxPixels);

    clock->advance(0.25);
    made(0)->emit();
    // 1000 + 0.25 has an exact binary form, so plain equality on the doubles holds.
    EXPECT_EQ(first.arrivals, std::vector<double>{1000.25});
    EXPECT_EQ(second.arrivals, std::vector<double>{1000.25});
    // The arrival time is visible only while a frame is being handed out, not afterwards on the
    // same thread.
    EXPECT_FALSE(FrameArrival::current());
    EXPECT_EQ(registry->activeSources(), (std::vector<veltrin::SharedSourceRegistry::ActiveSource>{{camera.id(), 2}}));
    // One line for two joins: joining an open source logs nothing.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Veltrin: mở nguồn \"USB Cam\" " + summary(hd) + "."});

    // A repeated subscriber replaces its handlers instead of counting twice.
    Channel again;
    // Reusing the id is what makes this a replacement; the count stays at 2 and the old handler
    // keeps its single frame.
    again.id = first.id;
    EXPECT_EQ(join(again, camera).subscriberCount, 2);
    made(0)->emit();
    EXPECT_EQ(first.frames.load(), 1);
    EXPECT_EQ(again.frames.load(), 1);
}

TEST_F(SharedSourceRegistry, TheLastUnsubscribeClosesAfterSixtySecondsUnlessSomeoneRejoins) {
    Channel first, second, late;
    join(first, sender);
    join(second, sender);
    registry->unsubscribe(sender, first.id);
    registry->unsubscribe(sender, second.id);

    // Half of the 60 second grace period, so the source must still be open.
    advance(30);
    EXPECT_EQ(made(0)->stops.load(), 0);
    EXPECT_EQ(join(late, sender).subscriberCount, 1);  // rejoined while idle: no reopen
    EXPECT_EQ(madeCount(), 1u);
    advance(30);  // the pending check finds a subscriber
    EXPECT_EQ(made(0)->stops.load(), 0);
    EXPECT_TRUE(registry->runningPreference(sender));

    // The wait starts afresh at this unsubscribe: the source is still open after 59.9 s and closes
    // at 60 s, whatever was left of the earlier wait.
    registry->unsubscribe(sender, late.id);
    advance(59.9);
    EXPECT_EQ(made(0)->stops.load(), 0);
    advance(0.1);
    EXPECT_EQ(made(0)->stops.load(), 1);
    EXPECT_FALSE(registry->runningPreference(sender));
    EXPECT_TRUE(registry->activeSources().empty());
    // The grace line appears twice because the count reached zero twice; the rejoin in between
    // writes nothing.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Veltrin: mở nguồn \"STUDIO (Cam 1)\" " + summary({}) + ".",
                               "Veltrin: còn 1 kênh dùng \"STUDIO (Cam 1)\", giữ nguồn mở.",
                               "Veltrin: \"STUDIO (Cam 1)\" không còn kênh dùng — giữ mở 60 giây.",
                               "Veltrin: \"STUDIO (Cam 1)\" không còn kênh dùng — giữ mở 60 giây.",
                               "Veltrin: đóng nguồn \"STUDIO (Cam 1)\".",
                           }));
}

TEST_F(SharedSourceRegistry, ALaterExplicitCameraFormatWinsAndAutomaticLeavesItAlone) {
    Channel first, second, third, fourth;
    join(first, camera, hd);
    const auto changed = join(second, camera, fullHd);
    EXPECT_EQ(changed.subscriberCount, 2);
    EXPECT_FALSE(changed.formatOverridden);
    EXPECT_EQ(changed.formatPreference, fullHd);
    // The same object is stopped and started again, so starts is 2, stops is 1 and no second
    // source is made.
    EXPECT_EQ(made(0)->starts.load(), 2);
    EXPECT_EQ(made(0)->stops.load(), 1);
    EXPECT_EQ(made(0)->preference(), fullHd);
    EXPECT_EQ(registry->runningPreference(camera), fullHd);

    // Automatic, a pixel code alone, or the running preference again: no restart.
    std::deque<Channel> others;
    for (const FormatPreference& preference : {FormatPreference{}, FormatPreference{{}, {}, "dmb1", {}}, fullHd}) {
        // A deque keeps element addresses stable when it grows at the end. The handlers refer to
        // these channels, and their atomics could not be moved in any case.
        Channel& channel = others.emplace_back();
        const auto same = join(channel, camera, preference);
        EXPECT_EQ(same.formatPreference, fullHd);
        EXPECT_FALSE(same.formatOverridden);
    }
    EXPECT_EQ(made(0)->starts.load(), 2);
    made(0)->emit();
    EXPECT_EQ(first.frames.load(), 1);  // the first channel runs on the new format too
    EXPECT_EQ(log.linesContaining("\"USB Cam\" đổi " + summary(hd) + " → " + summary(fullHd) +
                                  " theo lựa chọn mới nhất."),
              1u);

    // Other kinds never restart for a preference.
    join(third, sender, hd);
    // Asks for fullHd, yet the sender stays on hd with a single start.
    join(fourth, sender, fullHd);
    EXPECT_EQ(made(1)->starts.load(), 1);
    EXPECT_EQ(registry->runningPreference(sender), hd);
}

TEST_F(SharedSourceRegistry, AFailedFormatRestartRollsBackAndReportsTheOverride) {
    configure = [](FakeSource& source) {
        source.startHook = [](const FormatPreference& preference) {
            // Only the 3840 request throws. The refused attempt never reaches the counter, so the
            // count goes 1 for hd, nothing for uhd, then 2 for hd again.
            if (preference.width == 3840) throw SourceError(SourceError::Kind::explained, "4K không chạy");
        };
    };
    Channel first, second;
    join(first, camera, hd);
    const FormatPreference uhd{3840, 2160, {}, 30.0};
    const auto result = join(second, camera, uhd);
    EXPECT_EQ(result.subscriberCount, 2);
    // The caller is subscribed even though its request lost; the flag and the returned preference
    // tell it which format it really gets.
    EXPECT_TRUE(result.formatOverridden);
    EXPECT_EQ(result.formatPreference, hd);
    EXPECT_EQ(registry->runningPreference(camera), hd);
    EXPECT_EQ(made(0)->preference(), hd);
    EXPECT_TRUE(made(0)->isRunning());
    EXPECT_EQ(made(0)->starts.load(), 2);  // the first start and the roll-back
    EXPECT_EQ(log.linesContaining("Veltrin: \"USB Cam\" không chạy được " + summary(uhd) + ": 4K không chạy — giữ " +
                                  summary(hd) + "."),
              1u);
}

TEST_F(SharedSourceRegistry, AFailingSourceIsRemovedAtOnceAndEverySubscriberHearsIt) {
    Channel first, second;
    join(first, camera);
    join(second, camera);
    made(0)->fail(SourceError(SourceError::Kind::disconnected));
    ASSERT_EQ(first.failures.size(), 1u);
    ASSERT_EQ(second.failures.size(), 1u);
    EXPECT_EQ(kindOf(first.failures[0]), SourceError::Kind::disconnected);
    // The entry is gone before the queue is drained; the stop is checked only after the drain.
    EXPECT_TRUE(registry->activeSources().empty());
    queue->runUntilIdle();
    EXPECT_EQ(made(0)->stops.load(), 1);

    // Within the 60 seconds a new subscribe makes a new source; the old one's frames are dropped.
    Channel next;
    join(next, camera);
    ASSERT_EQ(madeCount(), 2u);
    // Calling start() directly reopens delivery on the discarded object, so the next emit really
    // tries to get through.
    made(0)->start();  // an old object still running
    made(0)->emit();
    EXPECT_EQ(next.frames.load(), 0);
    made(1)->emit();
    EXPECT_EQ(next.frames.load(), 1);
}

TEST_F(SharedSourceRegistry, DropForReconnectClosesOnlyASilentSource) {
    Channel first, second, third;
    join(first, camera);
    join(second, camera);
    join(third, camera);
    clock->advance(5);
    made(0)->emit();
    // Exactly 2 s since the frame, with a limit of 2: the comparison is strict, so the source
    // stays open and only the caller is removed.
    clock->advance(2);  // not more than 2 s silent
    registry->dropForReconnect(camera, first.id, 2);
    EXPECT_EQ(registry->activeSources(), (std::vector<veltrin::SharedSourceRegistry::ActiveSource>{{camera.id(), 2}}));
    // Also restarts the silence measurement, so the next step needs its own 2.5 s to pass the
    // limit.
    made(0)->emit();
    EXPECT_EQ(first.frames.load(), 1);  // dropped callers hear nothing more

    clock->advance(2.5);
    registry->dropForReconnect(camera, second.id, 2);
    EXPECT_TRUE(registry->activeSources().empty());
    // The caller that asked for the drop gets no failure; the subscriber left behind is told that
    // the source disconnected.
    EXPECT_TRUE(second.failures.empty());
    ASSERT_EQ(third.failures.size(), 1u);
    EXPECT_EQ(kindOf(third.failures[0]), SourceError::Kind::disconnected);
    queue->runUntilIdle();
    EXPECT_EQ(made(0)->stops.load(), 1);
    EXPECT_EQ(log.linesContaining("Veltrin: \"USB Cam\" im lặng — đóng hẳn để mở lại thiết bị."), 1u);

    // A source kept open by a recent frame schedules no grace close even with nobody left.
    Channel alone;
    // The join itself is the recent event here: no time has passed since the opening, which is
    // within the 2 s limit.
    join(alone, sender);
    registry->dropForReconnect(sender, alone.id, 2);
    // Twice the grace period, so a scheduled close would have shown up by now.
    advance(120);
    EXPECT_EQ(made(1)->stops.load(), 0);
    EXPECT_EQ(registry->activeSources(), (std::vector<veltrin::SharedSourceRegistry::ActiveSource>{{sender.id(), 0}}));
}

TEST_F(SharedSourceRegistry, DeliveringCountsFromTheOpeningAndTheLastFrame) {
    Channel channel;
    // A source that was never opened does not count as delivering.
    EXPECT_FALSE(registry->isDelivering(camera, 2));
    join(channel, camera);
    // 1.5 s after the opening is within 2; one more second makes 2.5 and is not. The next frame
    // starts the measurement again.
    clock->advance(1.5);
    EXPECT_TRUE(registry->isDelivering(camera, 2));
    clock->advance(1);
    EXPECT_FALSE(registry->isDelivering(camera, 2));
    made(0)->emit();
    EXPECT_TRUE(registry->isDelivering(camera, 2));
}

// A frame whose handlers hold the source's thread (a busy machine) keeps the source
// delivering for as long as they run and for `within` after; nobody's drop closes it meanwhile.
TEST_F(SharedSourceRegistry, AFrameStillBeingHandedOutIsDelivering) {
    Channel waiting;
    join(waiting, camera);
    std::promise<void> entered;
    std::promise<void> release;
    const auto released = release.get_future().share();
    const Uuid slow = Uuid::random();
    registry->subscribe(
        camera, slow, maxPixels, {},
        [&](const PixelBufferRef&, double) {
            // A promise can be set only once, so this handler is good for a single frame.
            entered.set_value();
            // Bounded only so that a regression (a drop handing this subscriber its failure,
            // which waits for this delivery) fails instead of hanging; a passing run never waits.
            released.wait_for(std::chrono::seconds(20));
        },
        [](const std::exception_ptr&) {});
    // The handler blocks, so the frame is emitted on its own thread, leaving the test free to move
    // the clock in the meantime.
    std::thread sourceThread([&] { made(0)->emit(); });
    // Makes sure the hand-out is in progress before time moves.
    entered.get_future().wait();

    // 5 s is well beyond the limit of 2, so only the unfinished hand-out can keep the source
    // delivering.
    advance(5);
    EXPECT_TRUE(registry->isDelivering(camera, 2));
    registry->dropForReconnect(camera, waiting.id, 2);
    // The waiting channel has left and the slow one remains, still on the open source.
    EXPECT_EQ(registry->activeSources(), (std::vector<veltrin::SharedSourceRegistry::ActiveSource>{{camera.id(), 1}}));
    release.set_value();
    sourceThread.join();

    // The frame began at 1000 and its hand-out ended at 1005. At 1006.5 only 1.5 s have passed
    // since the end, while 1007.5 makes it 2.5.
    advance(1.5);  // the last frame counts from the end of its hand-out
    EXPECT_TRUE(registry->isDelivering(camera, 2));
    advance(1);
    EXPECT_FALSE(registry->isDelivering(camera, 2));
    registry->unsubscribe(camera, slow);
}

TEST_F(SharedSourceRegistry, ActiveFormatsByKind) {
    configure = [](FakeSource& source) {
        if (source.descriptor().kind == SourceKind::media) source.active = ActiveFormat{640, 480, "BGRA", 30, true};
        if (source.descriptor().kind == SourceKind::avfoundation) {
            source.active = ActiveFormat{1920, 1080, "420v", 59.94, false};
        }
        if (source.descriptor().kind == SourceKind::ndi) source.active = ActiveFormat{1920, 1080, "BGRA", 60, true};
    };
    Channel a, b, c, d;
    join(a, camera);
    join(b, still);
    join(c, sender);
    EXPECT_EQ(registry->activeFormat(camera), (ActiveFormat{1920, 1080, "420v", 59.94, false}));
    // For media the size and code are blanked and only the rate and the flag survive, although the
    // source reported 640×480 BGRA.
    EXPECT_EQ(registry->activeFormat(still), (ActiveFormat{0, 0, "", 30, true}));
    // The source does report a format, but the registry passes none on for this kind.
    EXPECT_FALSE(registry->activeFormat(sender));
    EXPECT_FALSE(registry->activeFormat({SourceKind::media, "/other.png", "other.png"}));

    // Replacing configure affects only sources made from now on. A media source at a rate of 1 has
    // no active format, unlike the one at 30.
    configure = [](FakeSource& source) { source.active = ActiveFormat{0, 0, "", 1.0, true}; };
    const SourceDescriptor slow{SourceKind::media, "/shows/slide.jpg", "slide.jpg"};
    join(d, slow);
    EXPECT_FALSE(registry->activeFormat(slow));
}

TEST_F(SharedSourceRegistry, RefusalsComeBeforeAnySourceAndAFailedFirstStartLeavesNothing) {
    Channel channel;
    // Stays false for the whole test, so the screen and sender cases also show that they are not
    // stopped by the camera check.
    cameraAllowed = false;
    // Caught by hand so that the whole error, including the name it carries, can be compared and
    // not just its type.
    try {
        join(channel, camera);
        FAIL() << "no camera permission";
    } catch (const SourceError& error) {
        EXPECT_EQ(error, SourceError(SourceError::Kind::cameraNotAuthorized, "USB Cam"));
    }
    // Permission is checked before the factory is called, so nothing was built.
    EXPECT_EQ(madeCount(), 0u);

    try {
        join(channel, {SourceKind::screen, "", "Màn hình 1"});
        FAIL() << "screens have no source";
    } catch (const SourceError& error) {
        EXPECT_EQ(error, SourceError(SourceError::Kind::deviceNotFound, "Màn hình 1"));
    }

    configure = [](FakeSource& source) {
        source.startHook = [](const FormatPreference&) { throw SourceFailure("v4l2", 16, "Device or resource busy"); };
    };
    // An error that is not a SourceError leaves subscribe with its own type, and the entry that
    // was being opened is removed.
    EXPECT_THROW(join(channel, sender), SourceFailure);
    EXPECT_TRUE(registry->activeSources().empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SharedSourceRegistry, AChannelJoiningAFailingFirstStartReceivesThatFailure) {
    std::atomic<bool> starting{false};
    std::atomic<bool> release{false};
    // Holds the first start open until release is set, which gives the second channel a window to
    // find an entry that is still starting.
    configure = [&](FakeSource& source) {
        source.startHook = [&](const FormatPreference&) {
            starting = true;
            while (!release.load()) std::this_thread::yield();
            throw SourceError(SourceError::Kind::inUseByAnotherApp, "USB Cam");
        };
    };
    std::atomic<bool> secondArrived{false};
    std::exception_ptr firstError, secondError;
    std::thread opener([&] {
        // Local to the thread because join() is expected to throw, leaving no subscription that
        // refers to it.
        Channel channel;
        try {
            join(channel, camera);
        } catch (...) {
            firstError = std::current_exception();
        }
    });
    while (!starting.load()) std::this_thread::yield();
    std::thread joiner([&] {
        Channel channel;
        secondArrived = true;
        try {
            join(channel, camera);
        } catch (...) {
            secondError = std::current_exception();
        }
    });
    while (!secondArrived.load()) std::this_thread::yield();
    // Give the joiner time to reach the starting entry; had it come later it would open its
    // own (equally failing) source, so the outcome below holds either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
    opener.join();
    joiner.join();
    // Read only after both threads are joined, which makes their writes to the exception pointers
    // visible here.
    EXPECT_EQ(kindOf(firstError), SourceError::Kind::inUseByAnotherApp);
    EXPECT_EQ(kindOf(secondError), SourceError::Kind::inUseByAnotherApp);
    EXPECT_TRUE(registry->activeSources().empty());
}

TEST_F(SharedSourceRegistry, NoHandlerRunsAfterItsUnsubscribeReturnedWhileFramesFlow) {
    Channel keeper;
    join(keeper, sender);
    // Keeps the source in a local so that the pump loop does not take the fixture's lock for every
    // frame.
    const auto source = made(0);
    std::atomic<bool> pumping{true};
    std::thread delivery([&] {
        while (pumping.load()) source->emit();
    });
    for (int round = 0; round < 50; ++round) {
        // The handler refers to these per-round locals. The guarantee being tested, that no call
        // comes after the unsubscribe has returned, is also what keeps those references valid.
        std::atomic<bool> gone{false};
        std::atomic<int> late{0};
        std::atomic<int> frames{0};
        const Uuid id = Uuid::random();
        registry->subscribe(
            sender, id, maxPixels, {},
            [&](const PixelBufferRef&, double) {
                if (gone.load()) ++late;
                ++frames;
            },
            {});
        const bool flowing = test::waitUntil([&] { return frames.load() > 0; });
        // An expectation rather than an assertion: returning here would destroy a std::thread that
        // is still joinable, which terminates the program.
        EXPECT_TRUE(flowing) << test::waitBoundText();
        if (!flowing) break;  // the delivery thread is still to be joined
        // Alternates the two ways to leave. The limit of 1e9 seconds means the drop never finds
        // the source silent, so it stays open for the keeper.
        if (round % 2) {
            registry->unsubscribe(sender, id);
        } else {
            registry->dropForReconnect(sender, id, 1e9);
        }
        // Set only after the call has returned, so any handler run that sees it is a late one.
        gone = true;
        const int seen = frames.load();
        EXPECT_TRUE(test::waitUntil([&] { return keeper.frames.load() >= seen + 3; })) << test::waitBoundText();
        EXPECT_EQ(late.load(), 0);
    }
    pumping = false;
    delivery.join();
}

TEST_F(SharedSourceRegistry, ConcurrentFormatRequestsRestartOneAtATime) {
    Channel first;
    // Stays subscribed throughout, so the count never falls to zero while the threads come and go,
    // and one source serves them all.
    join(first, camera, hd);
    const std::vector<FormatPreference> asks{fullHd, hd, {640, 480, {}, 30.0}, {1920, 1080, {}, 30.0}};
    std::vector<std::thread> channels;
    for (const FormatPreference& ask : asks) {
        // Copies the preference into the thread. Four threads with ten rounds each make forty
        // competing requests.
        channels.emplace_back([&, ask] {
            for (int i = 0; i < 10; ++i) {
                const Uuid id = Uuid::random();
                // Empty handlers will do, as no frame is emitted in this test.
                registry->subscribe(camera, id, maxPixels, ask, {}, {});
                registry->unsubscribe(camera, id);
            }
        });
    }
    for (auto& channel : channels) channel.join();
    EXPECT_FALSE(made(0)->overlapped.load());
    EXPECT_TRUE(made(0)->isRunning());
    // Which request wins depends on scheduling, so the check is only that the source and the
    // registry agree on the result.
    EXPECT_EQ(made(0)->preference(), registry->runningPreference(camera));
    EXPECT_EQ(madeCount(), 1u);
}
