/*
 * Drives a V4L2 camera source through starting, streaming, failing and stopping, mostly against a
 * scripted fake driver. The fixture hands the fake device and a hand-moved clock to each source it
 * makes, and handlers gather frames and failures in a locked record. A typical test scripts the
 * node, starts the source, waits until the stream runs with four buffers queued, pushes bytes,
 * then compares the driver's state, the log and the record. Starting returns before the stream is
 * known to run, so tests wait for a log line, a driver state or a count before they check anything
 * that follows from it.
 */
#include "video/AVFoundationSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "i18n/Localization.h"
#include "support/FakeV4l2Device.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"
#include "video/SourceError.h"
#include "video/SourceRegistry.h"

// The fixture carries the type's name, so the camera source itself is spelled
// veltrin::AVFoundationSource here.
using veltrin::ActiveFormat;
using veltrin::FormatPreference;
using veltrin::FrameRateRange;
using veltrin::Localization;
using veltrin::ManualClock;
using veltrin::PixelBuffer;
using veltrin::PixelBufferRef;
using veltrin::PixelFormat;
using veltrin::SourceCapabilities::fourCCString;
using veltrin::SourceDescriptor;
using veltrin::SourceError;
using veltrin::SourceKind;
using veltrin::SourceRegistry;
using veltrin::VideoSource;
using veltrin::sourceError;
using veltrin::test::FakeV4l2Device;

namespace {

// The fake is scripted and observed by the node path, while most sources are given the link, so
// the link has to be registered on a device before a source can find its camera there.
const std::string kNode = "/dev/video0";
const std::string kLink = "/dev/v4l/by-id/usb-Maker_Cam_1234-video-index0";

// What a source hands out, waited on.
struct Received {
    std::mutex lock;
    // Both waits share this one condition. Each waiter tests its own vector again after a wake-up,
    // so a failure arriving does not end a wait for frames.
    std::condition_variable changed;
    std::vector<std::pair<PixelBufferRef, double>> frames;
    std::vector<std::exception_ptr> failures;

    // The handlers keep a pointer to this object, so it must outlive the source's deliveries:
    // declare it before the source, as the fixture and the per-row record further down do.
    void attach(VideoSource& source) {
        source.setOnFrame([this](const PixelBufferRef& frame, double time) {
            std::lock_guard guard(lock);
            frames.emplace_back(frame, time);
            changed.notify_all();
        });
        source.setOnFailure([this](const std::exception_ptr& error) {
            std::lock_guard guard(lock);
            failures.push_back(error);
            changed.notify_all();
        });
    }
    // Counts what the vector holds, not what is new: after one frame the next is awaited with 2,
    // unless the vector was cleared in between.
    void waitForFrames(size_t n) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return frames.size() >= n; });
    }
    void waitForFailures(size_t n) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return failures.size() >= n; });
    }
};

// A camera with five pixel format and size pairs, four of them convertible. The order matters: the
// fake begins in the first size of the first format, so an untouched camera delivers YUYV at
// 640x480.
FakeV4l2Device::NodeSpec webcam() {
    FakeV4l2Device::NodeSpec spec;
    spec.path = kNode;
    spec.card = "USB Cam";
    // Intervals are seconds per frame as fractions. The NV12 entry spells them out because
    // 1001/30000 s, that is 29.97 Hz, is no whole rate.
    spec.formats = {
        {V4L2_PIX_FMT_YUYV,
         {{640, 480, FakeV4l2Device::rates({30, 60}), {}}, {320, 240, FakeV4l2Device::rates({30}), {}}}},
        {V4L2_PIX_FMT_MJPEG, {{1920, 1080, FakeV4l2Device::rates({30, 15}), {}}}},
        {V4L2_PIX_FMT_NV12, {{1280, 720, {{1, 60}, {1001, 30000}}, {}}}},
        {V4L2_PIX_FMT_H264, {{3840, 2160, FakeV4l2Device::rates({30}), {}}}},  // nothing we can convert
    };
    return spec;
}

// YUYV stores two bytes per pixel, luma on the even ones and chroma on the odd ones; chroma 128 is
// neutral and leaves pure grey. A 640x480 frame takes 614,400 bytes, without row padding.
std::vector<uint8_t> greyYuyv(int width, int height, uint8_t luma) {
    std::vector<uint8_t> bytes(size_t(width) * size_t(height) * 2);
    for (size_t i = 0; i < bytes.size(); i += 2) {
        bytes[i] = luma;
        bytes[i + 1] = 128;
    }
    return bytes;
}

// Members live longer than the sources, which are locals of the test bodies, so handlers writing
// to `received` stay valid while a source is torn down. A test needing another camera replaces
// `device` first and makes its source afterwards, because the source takes its share of the device
// when it is constructed.
class AVFoundationSource : public ::testing::Test {
protected:
    // Also called by hand in tests that loop over rows: each fresh device starts without nodes and
    // needs the webcam and its link again.
    void SetUp() override {
        device->addNode(webcam());
        device->addLink(kLink, kNode);
    }

    // The name is more than a label: it appears in the log lines, and capture cards are told apart
    // by it. The record is attached before the source is returned, so no early frame or failure is
    // missed.
    std::unique_ptr<veltrin::AVFoundationSource> makeSource(const std::string& name = "USB Cam") {
        auto source = std::make_unique<veltrin::AVFoundationSource>(SourceDescriptor{SourceKind::avfoundation, kLink, name},
                                                           device, clock);
        received.attach(*source);
        return source;
    }

    // Starts the source and waits until its stream runs with every buffer queued.
    void startStreaming(veltrin::AVFoundationSource& source) {
        source.start();
        // Both conditions are needed: start() can return while the stream is still refused, and a
        // push needs a queued buffer to fill. Four is the number of buffers the source keeps with
        // the driver.
        device->waitFor(kNode, [](const auto& seen) { return seen.streaming && seen.queued == 4; });
    }

    // Pushes one frame and waits until the source has given the driver its buffer back.
    void pushAndSettle(const std::vector<uint8_t>& bytes, std::optional<uint32_t> bytesUsed = std::nullopt) {
        // A failed assertion here leaves only this helper, not the test that called it.
        ASSERT_TRUE(device->pushFrame(kNode, bytes.data(), bytes.size(), bytesUsed));
        // The pushed frame takes one buffer out of the queue, so a count back at 4 means it was
        // returned. The handler runs after that return, which is why callers still wait for the
        // frame itself.
        device->waitForQueued(kNode, 4);
    }

    std::shared_ptr<FakeV4l2Device> device = std::make_shared<FakeV4l2Device>();
    // Time stands at 100 s until a test moves it, so retry pauses and log intervals end exactly
    // where the test says.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(100.0);
    veltrin::test::LogCapture log;
    Received received;
};

}  // namespace

// With no preference the source must not set a format at all; it only asks for an interval, 1/60 s
// here, because 60 is the higher of the two rates listed for 640x480.
TEST_F(AVFoundationSource, AutomaticKeepsTheDriverFormatAndPinsItsHighestRate) {
    auto source = makeSource();
    source->start();
    EXPECT_TRUE(source->isRunning());
    device->waitForQueued(kNode, 4);
    // The line says that holding the frame rate fixed was set. Waiting for it makes sure the
    // exposure control was written before the driver's state is read below.
    log.waitForLines("giữ tần số cố định (UVC): đã đặt");

    const auto seen = device->observed(kNode);
    EXPECT_EQ(seen.sFmtCount, 0);
    EXPECT_EQ(seen.format.pixelformat, uint32_t(V4L2_PIX_FMT_YUYV));
    ASSERT_FALSE(seen.requestedIntervals.empty());
    EXPECT_EQ(seen.requestedIntervals.front().numerator, 1u);
    EXPECT_EQ(seen.requestedIntervals.front().denominator, 60u);
    // Zero in this V4L2 control forbids the camera to lower its frame rate for a longer exposure.
    EXPECT_EQ(seen.exposurePriority, 0);
    EXPECT_EQ(log.linesContaining("USB Cam — Tự động: giữ định dạng driver, khoá 60.00 Hz."), 1u);
    const ActiveFormat active = *source->activeFormat();
    EXPECT_EQ(active.width, 640);
    EXPECT_EQ(active.height, 480);
    // Formats are reported with Apple's codes, not V4L2's: YUYV is "yuvs", Motion-JPEG "dmb1" and
    // NV12 "420v".
    EXPECT_EQ(active.fourCC, "yuvs");
    EXPECT_DOUBLE_EQ(active.frameRate, 60.0);
    EXPECT_TRUE(active.matchedPreference);

    // A preference naming only a pixel code is still automatic.
    source->stop();
    // The fields are width, height, pixel code and rate. Although "dmb1" would fit the camera's
    // 1080p mode, the count of format changes stays 0 over both starts.
    source->setCaptureFormat({std::nullopt, std::nullopt, "dmb1", std::nullopt}, veltrin::AVFoundationSource::defaultMaxPixels);
    source->start();
    EXPECT_EQ(device->observed(kNode).sFmtCount, 0);
    // The log is not cleared between the starts, so the second one raises the count to 2.
    EXPECT_EQ(log.linesContaining("khoá 60.00 Hz."), 2u);
}

TEST_F(AVFoundationSource, AutomaticLeavesADriverFormatItCannotConvert) {
    device = std::make_shared<FakeV4l2Device>();
    auto spec = webcam();
    // Moves the last entry to the front and shifts the others back by one, so the fake now begins
    // in H.264.
    std::rotate(spec.formats.begin(), spec.formats.end() - 1, spec.formats.end());  // H.264 first
    device->addNode(spec);
    device->addLink(kLink, kNode);
    // Guards the premise: if the fake did not begin in H.264, the change of format expected below
    // would prove nothing.
    ASSERT_EQ(device->observed(kNode).format.pixelformat, uint32_t(V4L2_PIX_FMT_H264));
    auto source = makeSource();
    startStreaming(*source);
    // The best of the convertible modes within 1080p: the Motion-JPEG 1080p one.
    EXPECT_EQ(device->observed(kNode).format.pixelformat, uint32_t(V4L2_PIX_FMT_MJPEG));
    EXPECT_EQ(source->activeFormat()->fourCC, "dmb1");
    source->stop();
}

// Each row gives a preference and the mode the driver must end up in. Falling short is no error:
// the source streams the nearest mode, and both the active format and the log say that it differs.
TEST_F(AVFoundationSource, ExplicitPreferencesTakeTheBestMatchAndSayWhenItFallsShort) {
    // Looked up like the program's own text, so the expected log line follows the language in
    // force.
    const std::string differs = Localization::shared().string(" (KHÁC yêu cầu)");
    struct Row {
        FormatPreference preference;
        uint32_t pixelFormat, width, height;
        v4l2_fract interval;
        bool matched;
    };
    const Row rows[] = {
        // 1080p at 50 on a camera whose 1080p stops at 30: clamped to 30, and not what was asked.
        {{1920, 1080, std::nullopt, 50.0}, V4L2_PIX_FMT_MJPEG, 1920, 1080, {1, 30}, false},
        // The driver's own interval, exactly, for a rate it lists.
        {{1280, 720, std::nullopt, 29.97}, V4L2_PIX_FMT_NV12, 1280, 720, {1001, 30000}, true},
        // A size alone: the highest rate, no more than 60.
        {{640, 480, std::nullopt, std::nullopt}, V4L2_PIX_FMT_YUYV, 640, 480, {1, 60}, true},
    };
    // One log serves all rows, so each row waits for one more line than the last. Waiting for a
    // single line would be satisfied at once by the line of an earlier row.
    size_t started = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        device = std::make_shared<FakeV4l2Device>();
        SetUp();
        auto source = makeSource();
        source->setCaptureFormat(row.preference, veltrin::AVFoundationSource::defaultMaxPixels);
        startStreaming(*source);
        log.waitForLines("giữ tần số cố định (UVC): đã đặt", ++started);
        const auto seen = device->observed(kNode);
        EXPECT_EQ(seen.format.pixelformat, row.pixelFormat);
        EXPECT_EQ(seen.format.width, row.width);
        EXPECT_EQ(seen.format.height, row.height);
        ASSERT_FALSE(seen.requestedIntervals.empty());
        EXPECT_EQ(seen.requestedIntervals.front().numerator, row.interval.numerator);
        EXPECT_EQ(seen.requestedIntervals.front().denominator, row.interval.denominator);
        const ActiveFormat active = *source->activeFormat();
        EXPECT_EQ(active.matchedPreference, row.matched);
        // Compared with the driver's fraction rather than the rate asked for: 30000/1001 is
        // 29.97003, which still counts as a match for 29.97.
        EXPECT_NEAR(active.frameRate, double(row.interval.denominator) / row.interval.numerator, 1e-9);
        source->stop();
    }
    EXPECT_EQ(log.linesContaining("USB Cam -> "), 3u * 2u);  // read back after choosing and after streaming
    // Only the 1080p row at 50 Hz falls short, and its mode is logged twice, as above.
    EXPECT_EQ(log.linesContaining("[dmb1]" + differs), 2u);
}

TEST_F(AVFoundationSource, FrameRateControlRefusalsAreLoggedAndPassedOver) {
    // The interval does not take before streaming, and the driver refuses it while streaming.
    device = std::make_shared<FakeV4l2Device>();
    auto spec = webcam();
    // Two refusals are set up for two attempts: the interval fails once with EINVAL before
    // streaming, and the attempt made while streaming is answered with EBUSY. The counts below
    // expect one log line for each.
    spec.busyParmWhileStreaming = true;
    spec.exposurePriorityControl = false;
    device->addNode(spec);
    device->addLink(kLink, kNode);
    device->failNext(kNode, VIDIOC_S_PARM, EINVAL);
    auto source = makeSource();
    startStreaming(*source);
    // The missing control shows as -22, the negated EINVAL. Waiting for this line means the
    // attempts at holding the rate are over before frames are pushed.
    log.waitForLines("giữ tần số cố định (UVC): không hỗ trợ (-22)");
    const auto frame = greyYuyv(640, 480, 100);
    pushAndSettle(frame);
    received.waitForFrames(1);  // streaming goes on
    EXPECT_EQ(log.linesContaining("thiết bị từ chối (Invalid argument)"), 1u);
    EXPECT_EQ(log.linesContaining("thiết bị từ chối (Device or resource busy)"), 1u);
    EXPECT_TRUE(received.failures.empty());

    // A control that is missing is said once per source, however often it starts.
    source->stop();
    startStreaming(*source);
    pushAndSettle(frame);
    received.waitForFrames(2);
    source->stop();
    EXPECT_EQ(log.linesContaining("không hỗ trợ (-22)"), 1u);
}

// Only the name differs from the webcam of the other tests. It is enough to leave the driver
// alone: no interval requested, no exposure control written.
TEST_F(AVFoundationSource, CaptureCardsInAutomaticModeKeepTheDriverFormatAndRate) {
    auto source = makeSource("DeckLink Mini Recorder 4K");
    startStreaming(*source);
    const auto frame = greyYuyv(640, 480, 16);
    pushAndSettle(frame);
    received.waitForFrames(1);  // streaming runs, so the start-running step is over

    const auto seen = device->observed(kNode);
    EXPECT_TRUE(seen.requestedIntervals.empty());
    EXPECT_FALSE(seen.exposurePriority.has_value());
    EXPECT_EQ(log.linesContaining("DeckLink Mini Recorder 4K — Tự động, giữ nguyên định dạng của driver."), 1u);
    // This wording begins both the success and the refusal line, so a count of 0 shows that the
    // step was not even tried.
    EXPECT_EQ(log.linesContaining("giữ tần số cố định"), 0u);
    // The name is in lower case and does not start with the product word, yet it counts as a
    // capture card.
    EXPECT_TRUE(veltrin::AVFoundationSource::isCaptureCard({SourceKind::avfoundation, "x", "my ultrastudio recorder"}));
    EXPECT_FALSE(veltrin::AVFoundationSource::isCaptureCard({SourceKind::avfoundation, "x", "FaceTime HD"}));
}

TEST_F(AVFoundationSource, DeliversConvertedCopiesAfterGivingTheDriverItsBufferBack) {
    auto source = makeSource();
    size_t queuedDuringDelivery = 0;
    // Takes the place of the handler attached by makeSource(), but still fills the same record so
    // that waitForFrames() works. The queue count is stored before the lock is taken, so the test
    // sees it once its wait has returned.
    source->setOnFrame([&](const PixelBufferRef& frame, double time) {
        queuedDuringDelivery = device->observed(kNode).queued;
        std::lock_guard guard(received.lock);
        received.frames.emplace_back(frame, time);
        received.changed.notify_all();
    });
    startStreaming(*source);
    // Set before the push, so the delivered time can be checked: the frame must carry this clock
    // reading, 250.5.
    clock->set(250.5);
    const auto white = greyYuyv(640, 480, 235);
    ASSERT_TRUE(device->pushFrame(kNode, white.data(), white.size()));
    received.waitForFrames(1);

    EXPECT_EQ(queuedDuringDelivery, 4u);  // every driver buffer was queued again before the handler ran
    const auto& [frame, time] = received.frames.front();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->format(), PixelFormat::bgra);
    EXPECT_EQ(frame->width(), 640);
    EXPECT_EQ(frame->height(), 480);
    // Looks at the pixel in column 320 of row 240, at four bytes per pixel. Luma 235 is white in
    // video range, so blue must come out as 255, and alpha must be opaque.
    EXPECT_EQ(frame->row(240)[4 * 320], 255);
    EXPECT_EQ(frame->row(240)[4 * 320 + 3], 255);
    EXPECT_DOUBLE_EQ(time, 250.5);
    source->stop();
    const auto seen = device->observed(kNode);
    // Read straight after stop() without a wait: by the time it returns, buffers are unmapped and
    // the node is closed.
    EXPECT_EQ(seen.openDescriptors, 0);
    EXPECT_EQ(seen.mappings, 0);
    EXPECT_FALSE(seen.streaming);
}

TEST_F(AVFoundationSource, StartFailuresThrowTheirErrorAndLeaveNothingOpen) {
    using Kind = SourceError::Kind;
    struct Row {
        const char* what;
        // The scripts capture by reference and look up `device` when they run, so each acts on its
        // own row's fresh device although the table is built before those devices exist.
        std::function<void()> script;
        std::optional<Kind> expected;  // nothing: a SourceFailure
    };
    const Row rows[] = {
        {"no node", [&] { device->unplug(kNode); }, Kind::deviceNotFound},
        {"no permission", [&] { device->failOpen(kNode, EACCES); }, Kind::cameraNotAuthorized},
        {"held by another application", [&] { device->refuse(kNode, VIDIOC_REQBUFS, EBUSY); }, Kind::inUseByAnotherApp},
        {"node vanished while configuring", [&] { device->refuse(kNode, VIDIOC_G_FMT, ENODEV); }, Kind::deviceNotFound},
        {"mapping refused", [&] { device->refuse(kNode, VIDIOC_QUERYBUF, ENOMEM); }, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        device = std::make_shared<FakeV4l2Device>();
        SetUp();
        // Runs after SetUp(), which adds the node the script spoils, and before start(), which has
        // to meet the fault.
        row.script();
        auto source = makeSource();
        std::exception_ptr error;
        try {
            source->start();
        } catch (...) {
            error = std::current_exception();
        }
        ASSERT_TRUE(error);
        // Errors with no kind of their own arrive as another exception type, for which
        // sourceError() gives nothing; the refused mapping, ENOMEM, is such a case.
        EXPECT_EQ(sourceError(error).has_value(), row.expected.has_value());
        if (row.expected) {
            EXPECT_EQ(sourceError(error)->kind(), *row.expected);
        }
        EXPECT_FALSE(source->isRunning());
        const auto seen = device->observed(kNode);
        // Most rows fail after the node was opened, so start() itself must close it before
        // throwing; no stop() is called here.
        EXPECT_EQ(seen.openDescriptors, 0);
        EXPECT_EQ(seen.mappings, 0);
    }
}

TEST_F(AVFoundationSource, NodesThatCannotCaptureAreNotCameras) {
    auto spec = webcam();
    spec.path = "/dev/video1";
    // Offers metadata capture and streaming but no video capture, like the second node many USB
    // cameras expose. It opens, yet must be treated as if no camera were there.
    spec.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    device->addNode(spec);
    auto source = std::make_unique<veltrin::AVFoundationSource>(
        SourceDescriptor{SourceKind::avfoundation, "/dev/video1", "Meta"}, device, clock);
    try {
        source->start();
        FAIL() << "started";
    } catch (const SourceError& error) {
        EXPECT_EQ(error.kind(), SourceError::Kind::deviceNotFound);
    }
}

TEST_F(AVFoundationSource, StreamRefusedOnceIsRetriedAfterThePause) {
    // One refusal is armed, so the first attempt fails and the retry succeeds. start() does not
    // throw for it, since the stream is started apart from the configuration.
    device->failNext(kNode, VIDIOC_STREAMON, ENOSPC);
    auto source = makeSource();
    source->start();
    log.waitForLines("startRunning bị từ chối:");
    EXPECT_FALSE(device->observed(kNode).streaming);
    // Moved only after the refusal is in the log; a jump made earlier would not count towards the
    // pause.
    clock->advance(veltrin::AVFoundationSource::startRetryPause);
    device->waitFor(kNode, [](const auto& seen) { return seen.streaming; });
    const auto frame = greyYuyv(640, 480, 100);
    pushAndSettle(frame);
    received.waitForFrames(1);
    EXPECT_EQ(log.linesContaining("startRunning bị từ chối:"), 1u);
    // The second refusal has its own wording, "still refused", and neither text contains the
    // other, so the two counts cannot mix.
    EXPECT_EQ(log.linesContaining("vẫn bị từ chối"), 0u);
    EXPECT_TRUE(received.failures.empty());
}

TEST_F(AVFoundationSource, StreamRefusedTwiceFailsWithRuntimeFailure) {
    // Covers both the first attempt and the retry. The error then reaches the failure handler, as
    // start() has already returned.
    device->failNext(kNode, VIDIOC_STREAMON, ENOSPC, 2);
    auto source = makeSource();
    source->start();
    log.waitForLines("startRunning bị từ chối:");
    clock->advance(veltrin::AVFoundationSource::startRetryPause);
    received.waitForFailures(1);
    EXPECT_EQ(sourceError(received.failures.front())->kind(), SourceError::Kind::runtimeFailure);
    EXPECT_EQ(log.linesContaining("startRunning vẫn bị từ chối:"), 1u);
    source->stop();
    EXPECT_EQ(device->observed(kNode).openDescriptors, 0);
}

TEST_F(AVFoundationSource, StopDuringThePauseEndsTheRunWithoutAFailure) {
    // Two refusals are armed so that a retry let through by the stop would be refused too, and
    // could show up as a failure.
    device->failNext(kNode, VIDIOC_STREAMON, ENOSPC, 2);
    auto source = makeSource();
    source->start();
    log.waitForLines("startRunning bị từ chối:");
    source->stop();  // the manual clock never moves: only the stop can end the pause
    EXPECT_TRUE(received.failures.empty());
    EXPECT_EQ(device->observed(kNode).openDescriptors, 0);
}

// Traced with 614,400-byte frames: half a frame at 100 s is logged at once; one byte too few at
// 101 s and four times the size at 102 s are only counted; a quarter at 107 s brings the next
// line, which reports those last three.
TEST_F(AVFoundationSource, BadBuffersAreDroppedCountedAndLoggedAtMostEveryFiveSeconds) {
    auto source = makeSource();
    startStreaming(*source);
    const auto frame = greyYuyv(640, 480, 100);
    const uint32_t full = uint32_t(frame.size());

    pushAndSettle(frame, full / 2);  // short: logged at once
    EXPECT_EQ(log.linesContaining("USB Cam bỏ 1 khung (lý do: ShortBuffer)"), 1u);
    clock->advance(1);
    pushAndSettle(frame, full - 1);
    clock->advance(1);
    pushAndSettle(frame, full * 4);  // claims more than the buffer holds
    EXPECT_EQ(log.linesContaining(" bỏ "), 1u);
    clock->advance(5);
    pushAndSettle(frame, full / 4);  // 7 s after the line: the three since then
    EXPECT_EQ(log.linesContaining("USB Cam bỏ 3 khung (lý do: ShortBuffer)"), 1u);

    pushAndSettle(frame);
    received.waitForFrames(1);
    const auto drops = source->drops();
    // The totals cover the whole run and are not reset by logging: half, one byte less and a
    // quarter were short, and the fourfold claim was oversized.
    EXPECT_EQ(drops.shortBuffer, 3u);
    EXPECT_EQ(drops.oversized, 1u);
    EXPECT_EQ(drops.total(), 4u);
    EXPECT_EQ(received.frames.size(), 1u);  // nothing of the bad buffers went out
}

TEST_F(AVFoundationSource, UnpluggedCameraReportsDisconnectedOnceAndStopsAtOnce) {
    auto source = makeSource();
    startStreaming(*source);
    device->unplug(kNode);
    received.waitForFailures(1);
    EXPECT_EQ(sourceError(received.failures.front())->kind(), SourceError::Kind::disconnected);
    EXPECT_TRUE(source->isRunning());  // the registry decides what happens next
    // Must release what the unplugged node left open, and must not report a second failure.
    source->stop();
    EXPECT_EQ(received.failures.size(), 1u);
    EXPECT_EQ(device->observed(kNode).openDescriptors, 0);
    EXPECT_EQ(device->observed(kNode).mappings, 0);
}

TEST_F(AVFoundationSource, AHandlerMayStopItsOwnSourceAndStartItAgainLater) {
    auto source = makeSource();
    veltrin::AVFoundationSource* raw = source.get();
    source->setOnFrame([&](const PixelBufferRef&, double) {
        // Called from within a delivery, so this stop() cannot wait for that delivery to finish.
        // The record's lock is taken only afterwards.
        raw->stop();
        std::lock_guard guard(received.lock);
        // A null frame serves as a mere marker that the handler ran.
        received.frames.emplace_back(nullptr, 0);
        received.changed.notify_all();
    });
    startStreaming(*source);
    const auto frame = greyYuyv(640, 480, 100);
    ASSERT_TRUE(device->pushFrame(kNode, frame.data(), frame.size()));
    received.waitForFrames(1);
    EXPECT_FALSE(source->isRunning());
    // Waited for rather than expected at once, because the node is closed only after the handler
    // has returned.
    device->waitFor(kNode, [](const auto& seen) { return seen.openDescriptors == 0; });
    EXPECT_EQ(device->observed(kNode).mappings, 0);

    // Replaces the handler that stops the source; with it, the second run would end at its first
    // frame.
    received.attach(*source);
    startStreaming(*source);
    pushAndSettle(frame);
    // The marker counts as the first entry, so the real frame is the second.
    received.waitForFrames(2);
    source->stop();
}

TEST_F(AVFoundationSource, StopDuringStartWaitsForItAndLeavesTheSourceStopped) {
    auto source = makeSource();
    // Freezes start() halfway, at the request for buffers. Waiting until it is held makes sure the
    // stopping thread begins while the start is in progress.
    device->holdNext(kNode, VIDIOC_REQBUFS);
    std::thread starter([&] { source->start(); });
    device->waitUntilHeld();
    std::thread stopper([&] { source->stop(); });
    device->releaseHeld();
    starter.join();
    stopper.join();
    // Either order is sound; what must hold is that the last word was the stop.
    EXPECT_FALSE(source->isRunning());
    const auto seen = device->observed(kNode);
    EXPECT_EQ(seen.openDescriptors, 0);
    EXPECT_EQ(seen.mappings, 0);
    EXPECT_TRUE(received.frames.empty());
}

// The list has one entry per format and size, in the driver's order: YUYV twice, Motion-JPEG, then
// NV12. Each listed rate becomes a range whose ends are equal, also unsorted: for NV12, 60 comes
// first and 29.97 second.
TEST_F(AVFoundationSource, DeviceFormatsListWhatTheCameraCanDeliver) {
    const auto formats = veltrin::AVFoundationSource::deviceFormats(kLink, *device);
    ASSERT_EQ(formats.size(), 4u);  // H.264 is not offered: its frames could not be converted
    EXPECT_EQ(fourCCString(formats[0].pixelFormat), "yuvs");
    EXPECT_EQ(formats[0].width, 640);
    EXPECT_EQ(formats[0].frameRateRanges, (std::vector<FrameRateRange>{{30, 30}, {60, 60}}));
    EXPECT_EQ(fourCCString(formats[2].pixelFormat), "dmb1");
    EXPECT_EQ(fourCCString(formats[3].pixelFormat), "420v");
    EXPECT_NEAR(formats[3].frameRateRanges[1].maximum, 29.97, 0.001);
    // An unknown camera gives an empty list, not an exception.
    EXPECT_TRUE(veltrin::AVFoundationSource::deviceFormats("usb-nothing-here", *device).empty());
    EXPECT_EQ(device->observed(kNode).openDescriptors, 0);
}

// Runs only where the machine has a camera; nothing here fakes the kernel.
TEST_F(AVFoundationSource, TheFirstRealCameraAttachedDeliversBgraFrames) {
    const auto cameras = SourceRegistry::discoverAVFoundation();
    if (cameras.empty()) GTEST_SKIP() << "no V4L2 capture node on this machine";
    veltrin::AVFoundationSource camera(cameras.front());
    std::mutex lock;
    std::condition_variable changed;
    PixelBufferRef first;
    camera.setOnFrame([&](const PixelBufferRef& frame, double) {
        std::lock_guard guard(lock);
        // Keeps only the first frame; later ones would otherwise replace it while the camera runs
        // on.
        if (!first) first = frame;
        changed.notify_all();
    });
    try {
        camera.start();
    } catch (const SourceError& error) {
        GTEST_SKIP() << "camera not usable here: " << error.description();
    }
    {
        // A real camera sends its first frame within a second or two.
        std::unique_lock guard(lock);
        changed.wait_for(guard, veltrin::test::waitBound, [&] { return first != nullptr; });
    }
    // Must come before the test ends: the lock, condition and frame used by the handler are
    // declared after `camera` and so are destroyed before it.
    camera.stop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->format(), PixelFormat::bgra);
    EXPECT_EQ(first->width(), camera.activeFormat()->width);
    EXPECT_EQ(first->height(), camera.activeFormat()->height);
}

TEST_F(AVFoundationSource, StreamingFailuresAreReportedOnceAndEndTheRun) {
    using Kind = SourceError::Kind;
    const struct {
        unsigned long request;
        int error;
        std::optional<Kind> expected;  // nothing: a SourceFailure with the errno
    } rows[] = {
        {VIDIOC_DQBUF, EIO, Kind::disconnected},
        {VIDIOC_DQBUF, ENODEV, Kind::disconnected},
        {VIDIOC_DQBUF, EINVAL, std::nullopt},
        {VIDIOC_QBUF, ENOMEM, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        device = std::make_shared<FakeV4l2Device>();
        SetUp();
        // A record of its own for each row, so failures do not add up over the table. It is
        // declared before the source because the source's handlers point to it.
        Received local;
        auto source = std::make_unique<veltrin::AVFoundationSource>(SourceDescriptor{SourceKind::avfoundation, kLink, "Cam"},
                                                           device, clock);
        local.attach(*source);
        startStreaming(*source);
        // Armed once streaming runs, so the buffers queued during the start are not hit; a refused
        // QBUF then strikes when the used buffer is given back.
        device->failNext(kNode, row.request, row.error);
        const auto frame = greyYuyv(640, 480, 100);
        ASSERT_TRUE(device->pushFrame(kNode, frame.data(), frame.size()));
        local.waitForFailures(1);
        // The run has ended: a later frame is neither delivered nor reported again.
        device->pushFrame(kNode, frame.data(), frame.size());
        source->stop();
        ASSERT_EQ(local.failures.size(), 1u);
        // Holds for the QBUF row too: its frame was taken from the driver, but delivery comes only
        // after the buffer is returned.
        EXPECT_TRUE(local.frames.empty());
        const auto error = sourceError(local.failures.front());
        EXPECT_EQ(error ? std::optional<Kind>(error->kind()) : std::nullopt, row.expected);
        EXPECT_EQ(device->observed(kNode).openDescriptors, 0);
    }
}

TEST_F(AVFoundationSource, FramesHeldDownstreamExhaustThePoolAndFurtherFramesAreDropped) {
    auto source = makeSource();
    startStreaming(*source);
    const auto frame = greyYuyv(640, 480, 100);
    // The record holds on to each delivered frame, so the pool's 16 buffers are used up and the
    // seventeenth frame finds none.
    for (int i = 0; i < 17; ++i) pushAndSettle(frame);
    received.waitForFrames(16);  // the handler keeps every frame it got
    EXPECT_EQ(received.frames.size(), 16u);
    EXPECT_EQ(source->drops().noBuffer, 1u);
    EXPECT_EQ(log.linesContaining("bỏ 1 khung (lý do: OutOfBuffers)"), 1u);
    // The record held the last references, so clearing it frees the buffers. It also restarts the
    // count, hence the wait for 1 below.
    received.frames.clear();  // frames let go return to the pool
    pushAndSettle(frame);
    received.waitForFrames(1);
    source->stop();
}
