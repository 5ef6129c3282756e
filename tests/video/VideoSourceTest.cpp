/*
 * Exercises the delivery rules of VideoSource through a small subclass that sends frames from its
 * own thread. The tests stop it from another thread, swap its handler while frames flow, and stop
 * it from inside the handler. Handlers run on the delivery thread, so what they share with the
 * test is atomic and the test polls for progress.
 */
#include "video/VideoSource.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace veltrin;

namespace {

// A source whose delivery thread sends one small frame after another until stopped.
class PumpingSource final : public VideoSource {
public:
    PumpingSource() : VideoSource({SourceKind::media, "/tmp/x.png", "x.png"}) {}
    // The thread uses this object's members, so it must be joined before they are destroyed.
    ~PumpingSource() override { stop(); }

    bool isRunning() const override { return m_running.load(); }

    void start() override {
        // Joins a thread left from an earlier run; assigning to a std::thread that is still
        // joinable would end the process.
        stop();
        openDelivery();
        // Set before the thread exists, or its loop could see false and end without a frame.
        m_running = true;
        m_thread = std::thread([this] {
            t_pumping = this;
            const auto frame = PixelBuffer::create(4, 4, PixelFormat::bgra);
            double time = 0;
            while (m_running.load()) deliverFrame(frame, time += 1.0 / 30);
        });
    }

    void stop() override {
        m_running = false;
        // The delivery thread must not read m_thread: start() may still be assigning it.
        if (t_pumping != this && m_thread.joinable()) m_thread.join();
        // A stop from inside a handler gets here without a join, so the thread stays joinable
        // until a later stop or the destructor.
        closeDelivery();
    }

    void fail() { deliverFailure(std::make_exception_ptr(SourceError(SourceError::Kind::disconnected))); }

private:
    // Each thread has its own copy, null except on a delivery thread, which is how stop() knows it
    // must not join itself.
    static thread_local const PumpingSource* t_pumping;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};

thread_local const PumpingSource* PumpingSource::t_pumping = nullptr;

}  // namespace

TEST(VideoSource, NoFrameArrivesAfterStopReturnsFromAnotherThread) {
    // Repeated because a late frame would depend on how the two threads happen to interleave.
    for (int round = 0; round < 20; ++round) {
        PumpingSource source;
        std::atomic<bool> stopped{false};
        std::atomic<int> lateFrames{0};
        std::atomic<int> frames{0};
        source.setOnFrame([&](const PixelBufferRef&, double) {
            if (stopped.load()) ++lateFrames;
            ++frames;
        });
        source.start();
        ASSERT_TRUE(test::waitUntil([&] { return frames.load() >= 3; })) << test::waitBoundText();
        std::thread stopper([&] {
            source.stop();
            // Set only once stop() has returned, so a handler that reads true is running too late.
            stopped = true;
        });
        stopper.join();
        source.fail();  // a stopped source reports nothing
        EXPECT_EQ(lateFrames.load(), 0);
        EXPECT_FALSE(source.isRunning());
    }
}

TEST(VideoSource, HandlersSwappedWhileFramesFlowEachSeeWholeFrames) {
    PumpingSource source;
    std::atomic<int> first{0}, second{0};
    source.setOnFrame([&](const PixelBufferRef& frame, double) { first += frame ? 1 : 0; });
    source.start();
    ASSERT_TRUE(test::waitUntil([&] { return first.load() >= 3; })) << test::waitBoundText();
    source.setOnFrame([&](const PixelBufferRef& frame, double) { second += frame ? 1 : 0; });
    EXPECT_TRUE(test::waitUntil([&] { return second.load() >= 3; })) << test::waitBoundText();
    source.setOnFrame(nullptr);
    source.stop();
    EXPECT_GE(first.load(), 3);
}

TEST(VideoSource, AHandlerMayStopItsOwnSource) {
    PumpingSource source;
    std::atomic<int> frames{0};
    source.setOnFrame([&](const PixelBufferRef&, double) {
        if (++frames == 2) source.stop();
    });
    source.start();
    EXPECT_TRUE(test::waitUntil([&] { return !source.isRunning(); })) << test::waitBoundText();
    // The handler's own stop could not join; this one does, so no handler still uses the counter
    // when it goes out of scope.
    source.stop();
    EXPECT_GE(frames.load(), 2);
}
