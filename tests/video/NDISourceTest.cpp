#include "video/NDISource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "FakeNDI.h"
#include "base/Clock.h"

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
        while (frames.load() == before) std::this_thread::yield();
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
    while (frames.load() == 0) std::this_thread::yield();
    source.reset();
    EXPECT_EQ(frames.load(), 1);
    EXPECT_EQ(fake.live_receivers(), 0);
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
