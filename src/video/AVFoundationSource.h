#pragma once
// The video source of cameras and capture cards (descriptors of kind "avfoundation"), on V4L2.
//
// What it does: start() finds the capture node whose key is the descriptor's identifier
// (see V4l2Modes.h), opens it, picks its format (the driver's own at its highest rate when the
// preference is automatic, else the best match of the device's modes), pins the frame rate,
// maps the driver's buffers and starts a capture thread. The thread turns each captured
// frame into a BGRA buffer of the source's own FrameCopier (CameraFrameConverter), gives the
// driver its buffer back at once and only then delivers the copy; a frame that cannot be had
// whole (short or oversized buffer, failed conversion, no free pool buffer, lost by the
// driver) is dropped and counted, with at most one log line per 5 seconds.
//
// Frame rate: the wanted frame interval (a rational, as V4L2 takes it) is set with S_PARM
// before streaming and again once streaming runs, and the camera is asked to keep its rate
// constant (V4L2_CID_EXPOSURE_AUTO_PRIORITY = 0). Capture cards (names with DeckLink,
// Blackmagic, UltraStudio or Intensity) in automatic mode keep the driver's format and rate.
//
// Errors: start() throws what V4l2Error.h maps a failed call to (missing device, no
// permission, device busy, else the errno as it came), SourceError::cannotAddInput for a node
// that cannot capture and cannotAddOutput when its frames cannot be converted or mapped. While
// running, an unplugged camera (ENODEV, EIO, POLLERR) is reported once as
// SourceError::disconnected, and a stream that cannot be started twice as runtimeFailure; the
// thread then ends and the source keeps its state until stop().
//
// Threads and lifecycle
// - start(), stop() and the setters are [[thread_safe]]. start() does its device work on the
//   calling thread; stop() may come from any thread, during start() (it waits for start() to
//   finish), or from inside a frame or failure handler of this source.
// - Each start() makes a new run (its descriptor, buffers, thread); a run that is stopped
//   never delivers again, so a late frame of an old run never reaches a new one.
// - Frames are delivered on the run's capture thread, one at a time.
// - Time (presentation times, the drop-log interval, the 0.3 s pause before retrying to
//   start the stream) comes from the injected clock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "pipeline/FrameCopier.h"
#include "video/SourceCapabilities.h"
#include "video/V4l2Device.h"
#include "video/V4l2Error.h"
#include "video/VideoSource.h"
#include "video/model/ActiveFormat.h"
#include "video/model/FormatPreference.h"


namespace veltrin {

class AVFoundationSource final : public VideoSource {
public:
    static constexpr int64_t defaultMaxPixels = 1920 * 1080;
    static constexpr double dropLogInterval = 5.0;
    static constexpr double startRetryPause = 0.3;

    /// Frames dropped since creation, by why.
    struct Drops {
        uint64_t lost = 0;         ///< the driver had no buffer for them (sequence gaps)
        uint64_t shortBuffer = 0;  ///< fewer bytes than the picture needs
        uint64_t oversized = 0;    ///< more bytes claimed than the buffer has
        uint64_t undecodable = 0;  ///< conversion failed, or the driver flagged the buffer
        uint64_t noBuffer = 0;     ///< every pooled frame still held downstream
        uint64_t total() const { return lost + shortBuffer + oversized + undecodable + noBuffer; }
    };

    explicit AVFoundationSource(SourceDescriptor descriptor,
                                std::shared_ptr<V4l2Device> device = V4l2Device::system(),
                                std::shared_ptr<Clock> clock = Clock::system());
    ~AVFoundationSource() override;

    bool isRunning() const override { return m_running.load(std::memory_order_acquire); }
    void start() override;
    void stop() override;

    /// The preference and pixel limit of the next start(); the registry sets them. [[thread_safe]]
    void setCaptureFormat(const FormatPreference& preference, int64_t maxPixels) override;

    /// The format the device runs, as last read back; nothing before. [[thread_safe]]
    std::optional<ActiveFormat> activeFormat() const override;
    /// [[thread_safe]]
    Drops drops() const;

    /// True for descriptors whose display name names a capture card (any case).
    static bool isCaptureCard(const SourceDescriptor& descriptor);
    /// Camera access is membership of the `video` group here, so there is no prompt to raise;
    /// a node that refuses to open reports cameraNotAuthorized instead.
    static void requestAccessIfNeeded() {}

    /// The modes of the camera whose key is `identifier`, for the format picker; empty when no
    /// such camera is attached or it cannot be opened. Installed into SourceFormatCache.
    static std::vector<DeviceFormat> deviceFormats(const std::string& identifier,
                                                   V4l2Device& device = *V4l2Device::system());

    struct Run;

private:
    struct FrameInterval {
        uint32_t numerator = 0;
        uint32_t denominator = 0;
    };

    enum class DropKind { lost, shortBuffer, oversized, undecodable, noBuffer };

    void startLocked(Run& run);
    void selectFormat(Run& run);
    void readBackActiveFormat(Run& run);
    void lockFrameRate(Run& run);
    /// Logs and skips a device step that `result` says was refused (EBUSY while configuring is
    /// thrown: another application streams from the node). True when it succeeded.
    bool runCatching(const std::string& label, int result, CameraStep step);
    void captureLoop(const std::shared_ptr<Run>& run);
    bool startStreaming(Run& run);
    void countDrop(DropKind kind, uint64_t count, const char* reason);
    void logLine(const std::string& text) const;

    const std::shared_ptr<V4l2Device> m_device;
    const std::shared_ptr<Clock> m_clock;

    // Lifecycle: guarded by m_lifecycleLock; held through the whole of start().
    std::mutex m_lifecycleLock;
    std::condition_variable m_stopsDone;
    std::shared_ptr<Run> m_run;
    int m_stopsUnderWay = 0;
    std::atomic<bool> m_running{false};

    // Settings and read-back: guarded by m_stateLock (taken only for copies).
    mutable std::mutex m_stateLock;
    FormatPreference m_formatPreference;
    int64_t m_maxPixels = defaultMaxPixels;
    ActiveFormat m_activeFormat;
    std::optional<FrameInterval> m_wantedFrameInterval;  // kept from one start to the next

    // Capture thread only (one run at a time), plus atomics that others read.
    FrameCopier m_ownCopier;  // its pool follows the size from one start to the next
    std::optional<double> m_lastDropLog;
    uint64_t m_dropsSinceLog = 0;
    std::atomic<uint64_t> m_lost{0}, m_shortBuffer{0}, m_oversized{0}, m_undecodable{0}, m_noBuffer{0};
    bool m_loggedPriorityAbsent = false;   // written under m_lifecycleLock or on the capture thread,
    bool m_loggedPriorityRefused = false;  // never both at once
};

}  // namespace veltrin
