/*
 * Follows a keyed picture from NDIOutput through the fake runtime to an NDISource, and checks when
 * frames are sent, skipped or held back. sendAsync lets one send be in flight at a time and does
 * its work on a queue. hasReceivers() answers false during that time, so the tests also use it to
 * tell when the output is idle. Stopping or restarting drains the queue and flushes the last frame
 * before the sender is destroyed.
 */
#include "video/NDIOutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "FakeNDI.h"
#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "support/LanguageScope.h"
#include "support/LogCapture.h"
#include "video/NDISource.h"
#include "support/WaitUntil.h"

using namespace veltrin;
using veltrin::test::FakeNDI;

namespace {

constexpr int outputWaitLimitMs = 20000;  // a safety net only

std::string outputTr(std::string_view key) { return Localization::shared().string(key); }

// A premultiplied BGRA picture with every alpha from 0 to 255 along its pixels.
PixelBufferRef premultipliedPicture(int width, int height) {
    auto buffer = PixelBuffer::create(width, height, PixelFormat::bgra);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int alpha = (y * width + x) % 256;
            uint8_t* p = buffer->row(y) + size_t(x) * 4;
            // Blue is at most 200/255 of alpha, green goes through seven steps with x, and red
            // equals alpha. No colour exceeds its alpha, as premultiplied pixels require.
            p[0] = uint8_t(alpha * 200 / 255), p[1] = uint8_t(alpha * (x % 7) / 6), p[2] = uint8_t(alpha);
            p[3] = uint8_t(alpha);
        }
    }
    return buffer;
}

// Straight colour as a receiver should see it: c × 255 / a, capped, for partial alpha.
uint8_t straight(uint8_t colour, uint8_t alpha) {
    // The result is cut like the bridge's own: 100 at alpha 128 gives 199. Transparent and opaque
    // pixels are returned unchanged.
    if (alpha == 0 || alpha == 255) return colour;
    return uint8_t(std::min(255, colour * 255 / alpha));
}

// Collects the frames a source delivers, so the test thread can wait for one by its position. The
// lock guards the list, because frames may arrive on another thread.
class FrameCatcher {
public:
    // The callback holds a pointer to this object, so the source must be stopped before the
    // catcher goes away.
    explicit FrameCatcher(NDISource& source) {
        source.setOnFrame([this](const PixelBufferRef& frame, double) {
            std::lock_guard guard(m_lock);
            m_frames.push_back(frame);
            m_changed.notify_all();
        });
    }
    PixelBufferRef wait(size_t index) {
        std::unique_lock guard(m_lock);
        // The condition is checked before sleeping, so a frame that came before the call is found
        // at once. After the time limit the result is null and the test fails instead of hanging.
        m_changed.wait_for(guard, std::chrono::milliseconds(outputWaitLimitMs), [&] { return m_frames.size() > index; });
        return m_frames.size() > index ? m_frames[index] : nullptr;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<PixelBufferRef> m_frames;
};

// Waits until the output has no send in flight.
void waitIdle(const NDIOutput& output) {
    while (!output.hasReceivers()) std::this_thread::yield();
}

}  // namespace

TEST(NDIOutput, FrameRatesBecomeRuntimeRationals) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 29.98 is close enough to 30000/1001 to become it, but 59.9 is too far from 59.94 and is kept
    // in thousandths. 12.5005 gives 12500.5 and rounds up to 12501. 0.0001 rounds to zero
    // thousandths and 1e12 does not fit 32 bits, so both fall back to 60000/1001, while
    // 2147483.647 gives exactly the largest value that fits.
    const struct {
        double fps;
        int32_t n, d;
    } rows[] = {{29.97, 30000, 1001}, {29.98, 30000, 1001}, {23.976, 24000, 1001}, {59.94, 60000, 1001},
                {119.88, 120000, 1001}, {25, 25000, 1000}, {30, 30000, 1000}, {59.9, 59900, 1000},
                {12.5005, 12501, 1000}, {0, 60000, 1001}, {-30, 60000, 1001}, {nan, 60000, 1001},
                {inf, 60000, 1001}, {1e12, 60000, 1001}, {0.0001, 60000, 1001}, {2147483.647, 2147483647, 1000}};
    for (const auto& row : rows) {
        EXPECT_EQ(NDIOutput::rational(row.fps), std::make_pair(row.n, row.d)) << row.fps;
    }
}

TEST(NDIOutput, KeyedFramesReachASourceAsStraightAlphaThroughTheLoopback) {
    FakeNDI& fake = FakeNDI::load();
    NDIOutput output;
    EXPECT_FALSE(output.isRunning());
    test::LogCapture log;
    output.start("Kênh 1");
    EXPECT_TRUE(output.isRunning());
    EXPECT_EQ(log.linesContaining("Veltrin: nguồn NDI 'Kênh 1' đã lên"), 1u);
    output.setFrameRate(29.97);

    NDISource source({SourceKind::ndi, "VELTRIN-TEST (Kênh 1)", "Kênh 1"});
    FrameCatcher caught(source);
    source.start();
    // The receiver has connected.
    ASSERT_TRUE(test::waitUntil([&] { return output.hasReceivers(); })) << test::waitBoundText();

    const PixelBufferRef keyed = premultipliedPicture(64, 8);
    output.sendAsync(keyed);
    // Waits for the first send to finish, since a frame offered while it is in flight would be
    // skipped. The receiver is connected by now, so false can only mean a busy output.
    waitIdle(output);
    // The first frame went out with the division switched on, which is the default. The second is
    // the same picture untouched.
    output.setUnpremultiply(false);
    output.sendAsync(keyed);
    waitIdle(output);
    output.stop();  // the runtime lets go of the last frame: it reaches the receiver too
    EXPECT_FALSE(output.isRunning());

    const PixelBufferRef straightFrame = caught.wait(0);
    const PixelBufferRef asItWas = caught.wait(1);
    ASSERT_TRUE(straightFrame && asItWas);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 64; ++x) {
            const uint8_t* in = keyed->row(y) + x * 4;
            const uint8_t* out = straightFrame->row(y) + x * 4;
            const uint8_t* same = asItWas->row(y) + x * 4;
            ASSERT_EQ(out[3], in[3]) << x << "," << y;  // alpha crosses byte for byte
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(out[c], straight(in[c], in[3])) << x << "," << y << " channel " << c;
                ASSERT_EQ(same[c], in[c]);
            }
            ASSERT_EQ(same[3], in[3]);
        }
    }
    const FakeNDISend first = fake.send(0);
    EXPECT_EQ(first.frame.frameRateN, 30000);
    EXPECT_EQ(first.frame.frameRateD, 1001);
    EXPECT_EQ(first.frame.lineStrideInBytes, int(keyed->bytesPerRow()));
    source.stop();
}

TEST(NDIOutput, SkipsWhileNobodyReceivesButSendsWhenTheCountIsUnknown) {
    FakeNDI& fake = FakeNDI::load();
    NDIOutput output;
    output.sendAsync(premultipliedPicture(4, 4));  // no sender: nothing happens
    EXPECT_FALSE(output.hasReceivers());
    output.start("nobody");
    fake.override_connections(true, 0);
    // The fake now reports that nobody receives, so the next frame is not sent at all. With -1 the
    // count is unknown, and the output would rather send for nobody than leave a receiver without
    // a picture.
    EXPECT_FALSE(output.hasReceivers());
    output.sendAsync(premultipliedPicture(4, 4));
    fake.override_connections(true, -1);
    EXPECT_TRUE(output.hasReceivers());
    output.sendAsync(premultipliedPicture(4, 4));
    waitIdle(output);
    output.sendAsync(PixelBuffer::create(4, 4, PixelFormat::oneComponent8));  // not BGRA: dropped on the queue
    waitIdle(output);
    output.sendAsync(nullptr);
    waitIdle(output);
    output.stop();
    ASSERT_EQ(fake.send_count(), 2);  // the one frame, then the flush before destroying
    EXPECT_FALSE(fake.send(0).flush);
    EXPECT_TRUE(fake.send(1).flush);
    // Frames left out because nobody receives, or because they have no usable picture, are not
    // counted here. The count is for frames that found another send in flight.
    EXPECT_EQ(output.skippedFrames(), 0);
    output.stop();
}

TEST(NDIOutput, KeepsOneSendInFlightAndDrainsItBeforeReplacingTheSender) {
    FakeNDI& fake = FakeNDI::load();
    fake.override_connections(true, 1);
    NDIOutput output;
    output.start("same");
    // The buffer is committed but not complete, so the first send stays on the queue until the
    // test says the GPU is done.
    auto gpu = std::make_shared<CommandBuffer>();
    gpu->markCommitted();
    output.sendAsync(premultipliedPicture(4, 4), gpu);  // waits for the GPU on the send queue
    output.sendAsync(premultipliedPicture(4, 4));
    output.sendAsync(premultipliedPicture(4, 4));
    // The first frame still holds the only place, so both later ones are dropped at once and not
    // queued behind it.
    EXPECT_EQ(output.skippedFrames(), 2);
    EXPECT_FALSE(output.hasReceivers());  // a send is in flight

    // Restarting under the same name waits for the queued send before destroying its sender.
    std::thread gpuDone([&] { gpu->complete(0, 0); });
    output.start("same");
    gpuDone.join();
    EXPECT_TRUE(output.isRunning());
    EXPECT_EQ(fake.live_senders(), 1);
    ASSERT_EQ(fake.send_count(), 2);
    EXPECT_FALSE(fake.send(0).flush);  // the frame, read from the old sender's buffer
    EXPECT_TRUE(fake.send(1).flush);   // then the old sender let go and went
    EXPECT_TRUE(output.hasReceivers());
}

TEST(NDIOutput, ARefusedSenderLeavesTheOutputStopped) {
    FakeNDI& fake = FakeNDI::load();
    NDIOutput output;
    // This sender works. The next start destroys it before asking for a new one, so the refusal
    // leaves no sender at all, and live_senders() is 0 below.
    output.start("first");
    fake.refuse_creates(true);
    try {
        output.start("Kênh 2");
        ADD_FAILURE() << "start succeeded";
    } catch (const OutputError& error) {
        EXPECT_EQ(error.kind(), OutputError::Kind::createFailed);
        EXPECT_EQ(error.payload(), formatText(outputTr("nguồn NDI '%@'"), {"Kênh 2"}));
    }
    EXPECT_FALSE(output.isRunning());
    EXPECT_EQ(fake.live_senders(), 0);
}

TEST(NDIOutputLoad, WithoutARuntimeStartThrowsTheBridgesReason) {
    // With no runtime to load, start throws and passes on the bridge's text unchanged. The output
    // then behaves as if it had never been started: frames are ignored.
    EXPECT_IN_FRESH_PROCESS({
        ::setenv("NDI_RUNTIME_DIR_V6", "/nonexistent/ndi6", 1);
        ::unsetenv("NDI_RUNTIME_DIR_V5");
        NDIOutput output;
        try {
            output.start("x");
            ADD_FAILURE() << "start succeeded";
        } catch (const OutputError& error) {
            EXPECT_EQ(error.kind(), OutputError::Kind::ndiUnavailable);
            ASSERT_NE(ndb_last_error(), nullptr);
            EXPECT_EQ(error.payload(), ndb_last_error());
        }
        EXPECT_FALSE(output.isRunning());
        output.sendAsync(premultipliedPicture(4, 4));
        EXPECT_FALSE(output.hasReceivers());
    });
}

// The channel card shows the reason: in an English window it is English.
TEST(NDIOutputLoad, TheReasonIsInTheWindowsLanguage) {
    // The function missing here is the same one the bridge test sees reported in Vietnamese. The
    // sentence around it is translated, and the function's name stays as it is.
    EXPECT_IN_FRESH_PROCESS({
        test::LanguageScope english(AppLanguage::english);
        ::setenv("NDI_RUNTIME_DIR_V6", FakeNDI::folder("without-required").c_str(), 1);
        NDIOutput output;
        try {
            output.start("x");
            ADD_FAILURE() << "start succeeded";
        } catch (const OutputError& error) {
            EXPECT_EQ(error.payload(), "function NDIlib_recv_free_video_v2 missing");
        }
    });
}

TEST(NDIOutputLoad, WithoutAReceiverCountFramesAreSentAnyway) {
    // The count is -1 here, which the output treats as having receivers. Sends are synchronous
    // without the optional functions, so stop() adds no flush and one frame gives one record.
    EXPECT_IN_FRESH_PROCESS({
        ::setenv("NDI_RUNTIME_DIR_V6", FakeNDI::folder("without-optional").c_str(), 1);
        ASSERT_TRUE(ndb_load());
        FakeNDI fake(ndb_loaded_path());
        NDIOutput output;
        output.start("uncounted");
        EXPECT_TRUE(output.hasReceivers());
        output.sendAsync(premultipliedPicture(4, 4));
        waitIdle(output);
        output.stop();
        EXPECT_EQ(fake.send_count(), 1);
    });
}
