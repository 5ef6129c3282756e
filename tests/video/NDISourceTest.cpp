#include "video/NDISource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "FakeNDI.h"
#include "base/Clock.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"
#include "video/NDIRuntimeInterface.h"

using namespace veltrin;
using veltrin::test::FakeNDI;

namespace {

constexpr int waitLimitMs = 20000;  // a safety net only: the fake's steps take about 1 ms

// What a source delivered, for the test thread to wait on.
class Deliveries {
public:
    void attach(NDISource& source) {
        source.setOnFrame([this](const PixelBufferRef& frame, double time) {
            std::lock_guard guard(m_lock);
            m_frames.push_back(frame);
            m_times.push_back(time);
            m_changed.notify_all();
        });
        source.setOnFailure([this](const std::exception_ptr& error) {
            std::lock_guard guard(m_lock);
            m_failures.push_back(error);
            m_changed.notify_all();
        });
    }
    bool waitFrames(size_t count) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(waitLimitMs),
                                  [&] { return m_frames.size() >= count; });
    }
    size_t frameCount() {
        std::lock_guard guard(m_lock);
        return m_frames.size();
    }
    PixelBufferRef frame(size_t index) {
        std::lock_guard guard(m_lock);
        return m_frames.at(index);
    }
    void dropFrames() {
        std::lock_guard guard(m_lock);
        m_frames.clear();
    }
    std::vector<std::exception_ptr> failures() {
        std::lock_guard guard(m_lock);
        return m_failures;
    }
    std::vector<double> times() {
        std::lock_guard guard(m_lock);
        return m_times;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<PixelBufferRef> m_frames;
    std::vector<double> m_times;
    std::vector<std::exception_ptr> m_failures;
};

SourceDescriptor ndiSource(const std::string& name) { return {SourceKind::ndi, name, name}; }

}  // namespace

TEST(NDISource, SilenceIsReportedOnceAfter50StepsAndAgainOnlyAfterAFrame) {
    FakeNDI& fake = FakeNDI::load();
    const std::string name = "HOST (silent)";
    NDISource source(ndiSource(name));
    Deliveries seen;
    seen.attach(source);
    std::vector<int> reportedAtStep;  // the receive thread is inside its step while it reports
    source.setOnFailure([&](const std::exception_ptr& error) {
        reportedAtStep.push_back(fake.captures(name.c_str()));
        EXPECT_EQ(sourceError(error), SourceError(SourceError::Kind::serverNotFound, name));
    });
    source.start();
    EXPECT_TRUE(source.isRunning());

    ASSERT_TRUE(fake.wait_captures(name.c_str(), 150, waitLimitMs));
    EXPECT_EQ(fake.last_capture_timeout(), 100u);
    source.setOnFailure(nullptr);  // the thread is in a capture, not in the handler: reading is safe
    EXPECT_EQ(reportedAtStep, std::vector<int>{50});
    seen.attach(source);

    // A frame ends the silence; the next one is reported again, once.
    const std::vector<uint8_t> bytes(4 * 4 * 4, 200);
    fake.inject_frame(name.c_str(), bytes.data(), int(bytes.size()), 4, 4, 16);
    ASSERT_TRUE(seen.waitFrames(1));
    const int after = fake.captures(name.c_str());
    ASSERT_TRUE(fake.wait_captures(name.c_str(), after + 150, waitLimitMs));
    EXPECT_EQ(seen.failures().size(), 1u);

    source.stop();
    EXPECT_FALSE(source.isRunning());
    EXPECT_EQ(fake.live_receivers(), 0);  // the loop destroyed its receiver before stop returned
    EXPECT_EQ(fake.outstanding_frames(), 0);
}

TEST(NDISource, CopiesFramesRowByRowIntoPooledBuffersRemadeOnlyWhenTheSizeChanges) {
    FakeNDI& fake = FakeNDI::load();
    const std::string name = "HOST (rows)";
    auto clock = std::make_shared<ManualClock>(42.5);
    NDISource source(ndiSource(name), clock);
    Deliveries seen;
    seen.attach(source);
    source.start();

    // Rows 40 bytes apart, 3 pixels of picture each: only width × 4 bytes are copied.
    std::vector<uint8_t> wide(40 * 2, 0xAB);
    for (int y = 0; y < 2; ++y) {
        for (int i = 0; i < 12; ++i) wide[size_t(y) * 40 + size_t(i)] = uint8_t(y * 16 + i);
    }
    fake.inject_frame(name.c_str(), wide.data(), int(wide.size()), 3, 2, 40);
    ASSERT_TRUE(seen.waitFrames(1));
    const PixelBufferRef first = seen.frame(0);
    ASSERT_EQ(first->width(), 3);
    ASSERT_EQ(first->height(), 2);
    EXPECT_EQ(first->format(), PixelFormat::bgra);
    for (int y = 0; y < 2; ++y) {
        for (int i = 0; i < 12; ++i) EXPECT_EQ(first->row(y)[i], uint8_t(y * 16 + i));
        for (size_t i = 12; i < first->bytesPerRow(); ++i) EXPECT_EQ(first->row(y)[i], 0) << "padding was written";
    }
    EXPECT_EQ(seen.times().at(0), 42.5);

    // Same size again, each frame let go before the next: the pool's three buffers take turns.
    std::set<const PixelBuffer*> identities{first.get()};
    for (int i = 0; i < 6; ++i) {
        seen.dropFrames();
        fake.inject_frame(name.c_str(), wide.data(), int(wide.size()), 3, 2, 40);
        ASSERT_TRUE(seen.waitFrames(1));
        identities.insert(seen.frame(0).get());
    }
    EXPECT_LE(identities.size(), 3u);

    // A new size makes a new pool.
    const std::vector<uint8_t> other(5 * 4 * 4, 9);
    fake.inject_frame(name.c_str(), other.data(), int(other.size()), 5, 4, 20);
    ASSERT_TRUE(seen.waitFrames(2));
    EXPECT_EQ(seen.frame(1)->width(), 5);
    EXPECT_EQ(seen.frame(1)->row(3)[19], 9);
    source.stop();
    EXPECT_EQ(fake.outstanding_frames(), 0);
    EXPECT_EQ(fake.bad_frees(), 0);
}

TEST(NDISource, StartFailsCleanlyAndStopWithoutStartReturnsAtOnce) {
    FakeNDI& fake = FakeNDI::load();
    NDISource idle(ndiSource("HOST (idle)"));
    idle.stop();
    idle.stop();
    EXPECT_FALSE(idle.isRunning());

    fake.refuse_creates(true);
    NDISource refused(ndiSource("HOST (refused)"));
    try {
        refused.start();
        ADD_FAILURE() << "start succeeded";
    } catch (const SourceError& error) {
        EXPECT_EQ(error, SourceError(SourceError::Kind::serverNotFound, "HOST (refused)"));
    }
    EXPECT_FALSE(refused.isRunning());
}

TEST(NDISource, NothingIsDeliveredAfterStopAndARestartReceivesAgain) {
    FakeNDI& fake = FakeNDI::load();
    const std::string name = "HOST (restart)";
    NDISource source(ndiSource(name));
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    std::atomic<int> frames{0};
    source.setOnFrame([&](const PixelBufferRef&, double) {
        if (stopped.load()) ++late;
        ++frames;
    });
    source.setOnFailure([&](const std::exception_ptr&) {
        if (stopped.load()) ++late;
    });
    const std::vector<uint8_t> bytes(16, 1);
    for (int round = 0; round < 5; ++round) {
        stopped = false;
        source.start();
        const int before = frames.load();
        for (int i = 0; i < 20; ++i) fake.inject_frame(name.c_str(), bytes.data(), 16, 2, 2, 8);
        EXPECT_TRUE(test::waitUntil([&] { return frames.load() != before; })) << test::waitBoundText();
        for (int i = 0; i < 20; ++i) fake.inject_frame(name.c_str(), bytes.data(), 16, 2, 2, 8);
        source.stop();
        stopped = true;
        EXPECT_EQ(fake.live_receivers(), 0);
    }
    // Silent runs stopped about when their silence would be reported: a report either comes
    // before stop() returns or never.
    for (int round = 0; round < 5; ++round) {
        stopped = false;
        const int before = fake.captures(name.c_str());
        source.start();
        ASSERT_TRUE(fake.wait_captures(name.c_str(), before + 48 + round, waitLimitMs));
        source.stop();
        stopped = true;
    }
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(fake.outstanding_frames(), 0);
}

TEST(NDISource, AHandlerMayStopItsOwnSourceAndTheDestructorJoinsTheLoop) {
    FakeNDI& fake = FakeNDI::load();
    const std::string name = "HOST (self stop)";
    auto source = std::make_unique<NDISource>(ndiSource(name));
    std::atomic<int> frames{0};
    NDISource* raw = source.get();
    source->setOnFrame([&frames, raw](const PixelBufferRef&, double) {
        raw->stop();
        ++frames;
    });
    source->start();
    const std::vector<uint8_t> bytes(16, 1);
    fake.inject_frame(name.c_str(), bytes.data(), 16, 2, 2, 8);
    EXPECT_TRUE(test::waitUntil([&] { return frames.load() > 0; })) << test::waitBoundText();
    source.reset();
    EXPECT_EQ(frames.load(), 1);
    EXPECT_EQ(fake.live_receivers(), 0);
}

// A runtime may send other formats than the receiver asked for. Each test frame holds exactly
// the bytes its format needs, so a copy by another format's row length reads past it.
TEST(NDISource, OtherFormatsAreConvertedOrRefusedAndNeverReadPastTheFrame) {
    FakeNDI& fake = FakeNDI::load();
    test::LogCapture log;
    const std::string name = "HOST (formats)";
    NDISource source(ndiSource(name));
    Deliveries seen;
    seen.attach(source);
    source.start();

    // UYVY, stride 0: white on the left pair of pixels, black on the right (video range).
    const std::vector<uint8_t> uyvy = {128, 235, 128, 235, 128, 16, 128, 16, 128, 235, 128, 235, 128, 16, 128, 16};
    fake.inject_frame_fourcc(name.c_str(), uyvy.data(), int(uyvy.size()), 4, 2, 0, ndi::fourCCUYVY);
    ASSERT_TRUE(seen.waitFrames(1));
    // NV12, stride 0: a luma plane of 4 × 2 and one row of UV pairs after it.
    const std::vector<uint8_t> nv12 = {235, 235, 16, 16, 235, 235, 16, 16, 128, 128, 128, 128};
    fake.inject_frame_fourcc(name.c_str(), nv12.data(), int(nv12.size()), 4, 2, 0, ndi::fourCCNV12);
    ASSERT_TRUE(seen.waitFrames(2));
    for (size_t i = 0; i < 2; ++i) {
        const PixelBufferRef frame = seen.frame(i);
        ASSERT_EQ(frame->width(), 4);
        ASSERT_EQ(frame->height(), 2);
        for (int y = 0; y < 2; ++y) {
            EXPECT_GT(frame->row(y)[1], 240) << i;          // green of the white pixel
            EXPECT_LT(frame->row(y)[3 * 4 + 1], 15) << i;   // green of the black one
            EXPECT_EQ(frame->row(y)[3 * 4 + 3], 255) << i;  // opaque
        }
    }

    // BGRX carries no alpha: the copy is opaque whatever the fourth byte held.
    const std::vector<uint8_t> bgrx(4 * 2 * 4, 0);
    fake.inject_frame_fourcc(name.c_str(), bgrx.data(), int(bgrx.size()), 4, 2, 0, ndi::fourCCBGRX);
    ASSERT_TRUE(seen.waitFrames(3));
    EXPECT_EQ(seen.frame(2)->row(1)[7], 255);

    // Formats it cannot read, a stride running backwards, and a size the converter refuses
    // (an odd width of UYVY) are dropped; the next good frame is the next one delivered.
    const std::vector<uint8_t> bytes(64, 50);
    fake.inject_frame_fourcc(name.c_str(), bytes.data(), 64, 4, 2, 0, ndi::fourCC('I', '4', '2', '0'));
    fake.inject_frame_fourcc(name.c_str(), bytes.data(), 64, 4, 2, -16, ndi::fourCCBGRA);
    fake.inject_frame_fourcc(name.c_str(), bytes.data(), 64, 3, 2, 0, ndi::fourCCUYVY);
    const std::vector<uint8_t> last(4 * 2 * 4, 99);
    fake.inject_frame(name.c_str(), last.data(), int(last.size()), 4, 2, 16);
    ASSERT_TRUE(seen.waitFrames(4));
    EXPECT_EQ(seen.frame(3)->row(1)[5], 99);
    EXPECT_EQ(seen.frameCount(), 4u);
    EXPECT_EQ(log.linesContaining("'I420'"), 1u);
    EXPECT_EQ(log.linesContaining("cannot be converted"), 1u);
    source.stop();
    EXPECT_EQ(fake.outstanding_frames(), 0);
    EXPECT_EQ(fake.bad_frees(), 0);
}

namespace {

// Threads of this process named "ndi.recv".
int receiveThreadsInProcess() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "ndi.recv") ++count;
    }
    return count;
}

// Destroys the source on a thread of its own and waits for that, so a destructor that
// blocks fails the test instead of hanging it (the runtime is let go of then).
bool destroyedPromptly(std::unique_ptr<NDISource> source, FakeNDI& fake) {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::thread destroyer([&] {
        source.reset();
        std::lock_guard guard(lock);
        finished = true;
        done.notify_all();
    });
    bool prompt;
    {
        std::unique_lock guard(lock);
        prompt = done.wait_for(guard, std::chrono::milliseconds(waitLimitMs), [&] { return finished; });
    }
    if (!prompt) fake.hang_captures(false);
    destroyer.join();
    return prompt;
}

}  // namespace

// A runtime whose capture never returns: each reopen of the sender would leave one more
// thread in it, and waiting for one blocks for ever.
TEST(NDISource, AStuckRuntimeHoldsAtMostTwoThreadsAndNeverHoldsUpStopOrDestruction) {
    FakeNDI& fake = FakeNDI::load();
    const std::string name = "HOST (stuck)";
    auto clock = std::make_shared<ManualClock>(10.0);
    fake.hang_captures(true);

    // The registry's way: a new source object for every reopen, the old one destroyed.
    int refusedStarts = 0;
    for (int reopen = 0; reopen < 4; ++reopen) {
        auto source = std::make_unique<NDISource>(ndiSource(name), clock);
        try {
            source->start();
            ASSERT_TRUE(fake.wait_hanging(reopen + 1, waitLimitMs));
        } catch (const SourceError& error) {
            EXPECT_EQ(error.kind(), SourceError::Kind::serverNotFound);
            ++refusedStarts;
        }
        clock->advance(NDISource::stuckCaptureSeconds + 1.0);
        ASSERT_TRUE(destroyedPromptly(std::move(source), fake)) << "reopen " << reopen;
    }
    EXPECT_EQ(refusedStarts, 2);
    EXPECT_EQ(NDISource::receiveThreads(name), NDISource::maxReceiveThreads);
    EXPECT_LE(receiveThreadsInProcess(), NDISource::maxReceiveThreads);

    // Once the runtime lets go, the threads end without touching the sources they served,
    // and the sender opens again.
    fake.hang_captures(false);
    EXPECT_TRUE(test::waitUntil([&] { return NDISource::receiveThreads(name) == 0; },
                                std::chrono::milliseconds(waitLimitMs)))
        << test::waitBoundText(std::chrono::milliseconds(waitLimitMs)) << ": " << NDISource::receiveThreads(name)
        << " threads";
    NDISource source(ndiSource(name), clock);
    Deliveries seen;
    seen.attach(source);
    source.start();
    const std::vector<uint8_t> bytes(16, 1);
    fake.inject_frame(name.c_str(), bytes.data(), 16, 2, 2, 8);
    ASSERT_TRUE(seen.waitFrames(1));

    // A stop while the capture hangs does not wait for it either.
    fake.hang_captures(true);
    ASSERT_TRUE(fake.wait_hanging(1, waitLimitMs));
    clock->advance(NDISource::stuckCaptureSeconds + 1.0);
    source.stop();
    EXPECT_FALSE(source.isRunning());
    fake.hang_captures(false);
}

TEST(NDISourceLoad, WithoutARuntimeStartThrowsNDIUnavailable) {
    EXPECT_IN_FRESH_PROCESS({
        ::setenv("NDI_RUNTIME_DIR_V6", "/nonexistent/ndi6", 1);
        ::unsetenv("NDI_RUNTIME_DIR_V5");
        NDISource source(ndiSource("HOST (x)"));
        try {
            source.start();
            ADD_FAILURE() << "start succeeded";
        } catch (const SourceError& error) {
            EXPECT_EQ(error.kind(), SourceError::Kind::ndiUnavailable);
        }
        EXPECT_FALSE(source.isRunning());
    });
}
