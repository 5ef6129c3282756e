/*
 * Runs a SyphonSource against a fake frame-sharing table and a clock moved by hand, and checks the
 * frames, failures and log lines that come out. A test fills the fake's directory, starts a
 * source, pushes frames or changes the server's state, then runs the source's queue itself. Frames
 * and failure kinds reach the fixture's vectors through the handlers set in makeSource. The fake,
 * the installed table and the list of dead identifiers belong to the process, so the fixture
 * resets them around each test.
 */
#include "video/SyphonSource.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/Paths.h"
#include "diagnostics/DiagnosticsLog.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "video/framesharing/FakeFrameSharing.h"
#include "video/framesharing/SYBSyphon.h"

using namespace veltrin;
using test::FakeFrameSharing;

namespace {

class SyphonSourceTest : public testing::Test {
protected:
    void SetUp() override {
        fake().reset();
        SYBSyphon::installForTesting(FakeFrameSharing::table());
        // The dead list outlives the sources. Several tests share the identifier "u1", and one of
        // them marks it dead, which would make a later start() fail.
        SyphonSource::forgetDeadForTesting();
    }
    void TearDown() override {
        // Flushed while m_paths still exists: the fixture's members are destroyed only after
        // TearDown.
        DiagnosticsLog::shared().flush();
        fake().reset();
        SYBSyphon::resetForTesting();
        SyphonSource::forgetDeadForTesting();
    }

    static FakeFrameSharing& fake() { return FakeFrameSharing::shared(); }

    // The queue is in manual mode, so handlers run inside the test's own runUntilIdle calls and
    // can fill the vectors without a lock. They capture the fixture, so the source must not
    // outlive it.
    std::unique_ptr<SyphonSource> makeSource(const std::string& uuid, const std::string& label) {
        auto source = std::make_unique<SyphonSource>(SourceDescriptor{SourceKind::syphon, uuid, label}, m_clock,
                                                     SerialQueue::Threading::manual);
        source->setOnFrame([this](const PixelBufferRef& frame, double) { m_frames.push_back(frame); });
        source->setOnFailure([this](const std::exception_ptr& error) {
            const auto kind = sourceError(error);
            // An error that is no SourceError is recorded as explained, so it still counts and
            // fails a comparison with the kind a test expects.
            m_failures.push_back(kind ? kind->kind() : SourceError::Kind::explained);
        });
        return source;
    }

    // Returns the log written so far, or an empty string if the file does not exist yet.
    std::string diagnostics() {
        DiagnosticsLog::shared().flush();
        std::ifstream file(Paths::logFolder() / "diag.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Runs the source's queue after the clock has moved on `seconds`, one second at a time.
    void runFor(SyphonSource& source, double seconds) {
        // Small steps let the source's checks run at the times between, not just at the end. A
        // fraction rounds up: 2.5 gives three steps.
        for (double t = 0; t < seconds; t += 1.0) {
            m_clock->advance(1.0);
            source.frameQueue().runUntilIdle();
        }
    }

    test::PathsRedirect m_paths;
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>(100.0);
    std::vector<PixelBufferRef> m_frames;
    std::vector<SourceError::Kind> m_failures;
};

}  // namespace

TEST_F(SyphonSourceTest, DeliversFramesExactlyAndTheRightWayUp) {
    fake().directory = {{"AAAA1111-2222", "Main", "Mixer"}};
    auto source = makeSource("AAAA1111-2222", "Mixer — Main");
    source->start();
    EXPECT_TRUE(source->isRunning());
    // The log carries the first eight characters of the identifier.
    EXPECT_NE(diagnostics().find("[Syphon] connected \"Mixer — Main\" (uuid AAAA1111)"), std::string::npos);

    struct Case {
        bool flipped;
        int stride;
    };
    // Rows packed top down, packed bottom up, and bottom up with 8 bytes of padding after each
    // 16-byte row.
    for (const Case c : {Case{false, 16}, Case{true, 16}, Case{true, 24}}) {
        m_frames.clear();
        fake().push("AAAA1111-2222", 4, 3, c.stride, c.flipped, 9);
        source->frameQueue().runUntilIdle();
        ASSERT_EQ(m_frames.size(), 1u);
        const PixelBuffer& frame = *m_frames[0];
        ASSERT_EQ(frame.width(), 4);
        ASSERT_EQ(frame.height(), 3);
        for (int y = 0; y < 3; ++y) {
            // In a flipped frame, output row 0 is the last stored row. With stride 24 its first
            // byte is 9 + 48 * 7 = 345, which wraps to 89. Padding is left out of the comparison.
            const int stored = c.flipped ? 2 - y : y;
            for (int i = 0; i < 16; ++i)
                ASSERT_EQ(frame.row(y)[i], uint8_t(9 + (stored * c.stride + i) * 7)) << "row " << y;
        }
    }
    EXPECT_NE(diagnostics().find("[Syphon] first frame 4x3 format BGRA, row copy"), std::string::npos);
}

TEST_F(SyphonSourceTest, UnsoundFramesAreDropped) {
    fake().directory = {{"u1", "Main", "Mixer"}};
    auto source = makeSource("u1", "Mixer — Main");
    source->start();
    // Four BGRA pixels need 16 bytes a row, so 12 is one pixel short. The next two have a
    // sufficient stride, which leaves the size as the reason to drop them.
    fake().push("u1", 4, 3, 12, false, 1);     // stride shorter than a row
    fake().push("u1", 9000, 1, 36000, false, 1);  // past the size cap
    fake().push("u1", 0, 3, 16, false, 1);
    source->frameQueue().runUntilIdle();
    EXPECT_TRUE(m_frames.empty());
}

TEST_F(SyphonSourceTest, RestartedPublisherIsFoundAgainByItsLabel) {
    // A label joins the third and second directory fields, as in "Mixer — Main". "Side" shares
    // just the first half of it and must not be picked.
    fake().directory = {{"other", "Side", "Mixer"}, {"new-id", "Main", "Mixer"}};
    auto source = makeSource("old-id", "Mixer — Main");
    test::LogCapture log;
    source->start();
    EXPECT_EQ(log.linesContaining("Veltrin: Syphon \"Mixer — Main\" đã khởi động lại — nối vào máy chủ mới."), 1u);
    EXPECT_NE(diagnostics().find("(uuid new-id, re-found by name)"), std::string::npos);
    fake().push("new-id", 2, 2, 8, false, 3);
    source->frameQueue().runUntilIdle();
    EXPECT_EQ(m_frames.size(), 1u);
}

TEST_F(SyphonSourceTest, DeadIdentifierIsNotReusedWhileStillListed) {
    // Both entries carry the same label and the dead one comes first, so the source has to pass
    // over it and take the second.
    fake().directory = {{"old-id", "Main", "Mixer"}, {"new-id", "Main", "Mixer"}};
    SyphonSource::markDead("old-id");
    auto source = makeSource("old-id", "Mixer — Main");
    source->start();
    fake().push("old-id", 2, 2, 8, false, 3);
    source->frameQueue().runUntilIdle();
    EXPECT_TRUE(m_frames.empty());
    fake().push("new-id", 2, 2, 8, false, 3);
    source->frameQueue().runUntilIdle();
    EXPECT_EQ(m_frames.size(), 1u);
}

TEST_F(SyphonSourceTest, StartFailures) {
    fake().directory = {{"dead-id", "Main", "Mixer"}};
    SyphonSource::markDead("dead-id");
    struct Case {
        std::string uuid, label;
        bool refuse;
    };
    for (const Case& c : {Case{"dead-id", "Mixer — Other", false},  // dead, no other server with the label
                          Case{"missing", "Nobody", false},          // not listed: no client is even tried
                          Case{"dead-id", "Mixer — Main", true}}) {  // listed but dead; the label matches only it
        fake().refuseClients = c.refuse;
        auto source = makeSource(c.uuid, c.label);
        try {
            source->start();
            // Reached only if start() returns. An exception of another type leaves the test body,
            // and gtest reports it as a failure.
            ADD_FAILURE() << c.uuid;
        } catch (const SourceError& error) {
            EXPECT_EQ(error.kind(), SourceError::Kind::serverNotFound);
            EXPECT_EQ(error.payload(), c.label);
        }
        EXPECT_FALSE(source->isRunning());
    }
    EXPECT_EQ(fake().clientsCreated, 0);
    EXPECT_NE(diagnostics().find("[Syphon] cannot connect \"Nobody\" (uuid missing)"), std::string::npos);

    // Without a table start() fails with a kind of its own, whatever the identifier. SetUp
    // installs the table again for the next test.
    SYBSyphon::installForTesting(nullptr);
    auto source = makeSource("x", "y");
    try {
        source->start();
        ADD_FAILURE();
    } catch (const SourceError& error) {
        EXPECT_EQ(error.kind(), SourceError::Kind::syphonUnavailable);
    }
}

TEST_F(SyphonSourceTest, SilenceIsReportedOncePerSilence) {
    fake().directory = {{"u1", "Main", "Mixer"}};
    auto source = makeSource("u1", "Mixer — Main");
    source->start();
    fake().push("u1", 2, 2, 8, false, 1);
    // The clock goes from 100 to 105, so at most five seconds have passed since the push and
    // nothing is reported yet. The next run ends at 109 and must add exactly one report, though it
    // spans several steps.
    runFor(*source, 5);
    EXPECT_TRUE(m_failures.empty());
    runFor(*source, 4);  // 6 s and more without a frame
    EXPECT_EQ(m_failures, std::vector{SourceError::Kind::serverNotFound});
    EXPECT_NE(diagnostics().find("[Syphon] \"Mixer — Main\" silent 5 s, asking channel to reconnect"),
              std::string::npos);

    fake().push("u1", 2, 2, 8, false, 2);  // frames resume, then stop again
    source->frameQueue().runUntilIdle();
    runFor(*source, 7);
    EXPECT_EQ(m_failures.size(), 2u);
    // Silence does not mark the server dead, so a reconnect may use the same identifier.
    EXPECT_FALSE(SyphonSource::isDead("u1"));
}

TEST_F(SyphonSourceTest, GoneServerIsReportedOnceAndMarkedDead) {
    fake().directory = {{"u1", "Main", "Mixer"}};
    auto source = makeSource("u1", "Mixer — Main");
    source->start();
    // The server stays in the directory but is no longer valid. Marking it dead is what keeps a
    // later start() from choosing the stale entry.
    fake().setValid("u1", false);
    runFor(*source, 3);
    EXPECT_EQ(m_failures, std::vector{SourceError::Kind::serverNotFound});
    EXPECT_TRUE(SyphonSource::isDead("u1"));
    EXPECT_NE(diagnostics().find("[Syphon] \"Mixer — Main\" server gone, asking channel to reconnect"),
              std::string::npos);
}

// A server that offers only formats we cannot read stays listed and silent: the source says
// so within a check, once, and does not take the server for gone.
TEST_F(SyphonSourceTest, UnreadableFormatIsReportedOnceAsNotSupported) {
    fake().directory = {{"u1", "Main", "Mixer"}};
    auto source = makeSource("u1", "Mixer — Main");
    source->start();
    fake().setUnreadable("u1");
    runFor(*source, 1);
    EXPECT_EQ(m_failures, std::vector{SourceError::Kind::formatNotSupported});
    runFor(*source, 9);  // no second report, and no silence on top of it
    EXPECT_EQ(m_failures.size(), 1u);
    EXPECT_FALSE(SyphonSource::isDead("u1"));
    EXPECT_NE(diagnostics().find("[Syphon] \"Mixer — Main\" offers no format we read"), std::string::npos);
}

TEST_F(SyphonSourceTest, AtMost64DeadIdentifiersOldestForgottenFirst) {
    // The 65th mark, id64, pushes out id0, which leaves id1 to id64.
    for (int i = 0; i < 65; ++i) SyphonSource::markDead("id" + std::to_string(i));
    SyphonSource::markDead("id1");  // already listed: no change
    EXPECT_FALSE(SyphonSource::isDead("id0"));
    EXPECT_TRUE(SyphonSource::isDead("id1"));
    EXPECT_TRUE(SyphonSource::isDead("id64"));
}

TEST_F(SyphonSourceTest, NothingQueuedBeforeStopArrivesAfterIt) {
    fake().directory = {{"u1", "Main", "Mixer"}};
    auto source = makeSource("u1", "Mixer — Main");
    source->start();
    // Empties the queue of what start() put there, so the pull from the push below is what stop()
    // has to make stale.
    source->frameQueue().runUntilIdle();
    fake().push("u1", 2, 2, 8, false, 1);  // a pull is queued ...
    source->stop();                        // ... and goes stale
    EXPECT_EQ(fake().liveClients(), 0);
    // Ten seconds is past the silence limit, so this also shows that a stopped source no longer
    // reports silence.
    runFor(*source, 10);
    EXPECT_TRUE(m_frames.empty());
    EXPECT_TRUE(m_failures.empty());
    source->stop();  // again: nothing
}

TEST_F(SyphonSourceTest, FrameHandlerMayStopItsOwnSource) {
    fake().directory = {{"u1", "Main", "Mixer"}};
    auto source = makeSource("u1", "Mixer — Main");
    int frames = 0;
    // Replaces the handler from makeSource, so m_frames stays empty here. The handler runs from
    // the source's own queue, where a stop() that waited for that queue would wait for itself.
    source->setOnFrame([&](const PixelBufferRef&, double) {
        ++frames;
        source->stop();  // must neither deadlock nor be called again
    });
    source->start();
    fake().push("u1", 2, 2, 8, false, 1);
    source->frameQueue().runUntilIdle();
    fake().push("u1", 2, 2, 8, false, 2);
    source->frameQueue().runUntilIdle();
    EXPECT_EQ(frames, 1);
    EXPECT_FALSE(source->isRunning());
}
