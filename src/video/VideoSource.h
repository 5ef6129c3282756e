#pragma once
// The contract of every video source: a camera or capture card, an NDI sender, a frame-sharing
// server, an image or video file.
//
// Who calls what: the shared source registry is the only code that creates sources, sets
// their callbacks and calls start() and stop(); channels never hold a source.
//
// Frames: onFrame receives every delivered frame as an 8-bit BGRA PixelBuffer with its
// presentation time (seconds of the source's own timeline: the host clock for live sources,
// the file's timestamps for media), on the source's own delivery thread, never the main
// thread. The buffer passes to the receiver; the source never writes it again.
//
// Failures: start() throws a SourceError, or a SourceFailure with a platform error as it came.
// onFailure receives the same kinds of error, on whatever thread noticed it, when a running
// source fails for good; a source reports nothing after its stop() has returned.
//
// Threads: the callbacks may be set at any time, also while frames flow; a delivery reads the
// handler once and runs it outside every lock, so a handler may call stop() or swap the
// handlers. stop() is idempotent and, once it returns, no callback of the source runs any
// more, except the one that called it (a handler that stops its own source).

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/PixelBuffer.h"
#include "video/SourceError.h"
#include "video/model/ActiveFormat.h"
#include "video/model/FormatPreference.h"
#include "video/model/SourceDescriptor.h"

namespace veltrin {

class VideoSource {
public:
    using FrameHandler = std::function<void(const PixelBufferRef& frame, double presentationTime)>;
    using FailureHandler = std::function<void(const std::exception_ptr& error)>;

    explicit VideoSource(SourceDescriptor descriptor) : m_descriptor(std::move(descriptor)) {}
    virtual ~VideoSource() = default;
    VideoSource(const VideoSource&) = delete;
    VideoSource& operator=(const VideoSource&) = delete;

    const SourceDescriptor& descriptor() const { return m_descriptor; }

    /// True between a successful start() and the next stop(). [[thread_safe]]
    virtual bool isRunning() const = 0;

    /// Opens the device, stream or file and begins delivery. Throws SourceError or
    /// SourceFailure; a failed start leaves the source stopped.
    virtual void start() = 0;
    /// Ends delivery and releases the device; nothing on a stopped source. Returns once no
    /// callback of this source runs any more (other than the caller's own).
    virtual void stop() = 0;

    /// What the source really delivers, where it knows it: a camera its running format, a
    /// media file its frame rate. Nothing by default. [[thread_safe]]
    virtual std::optional<ActiveFormat> activeFormat() const { return std::nullopt; }
    /// The capture format the next start() chooses (cameras); other sources ignore it. Called
    /// only while the source is stopped or about to be restarted.
    virtual void setCaptureFormat(const FormatPreference& /*preference*/, int64_t /*maxPixels*/) {}

    /// [[thread_safe]]
    void setOnFrame(FrameHandler handler);
    /// [[thread_safe]]
    void setOnFailure(FailureHandler handler);

protected:
    /// Hands one frame to the current frame handler. Source threads only.
    void deliverFrame(const PixelBufferRef& frame, double presentationTime);
    /// Hands a failure to the current failure handler, unless delivery is closed.
    void deliverFailure(const std::exception_ptr& error);

    /// Lets deliveries through again (start() calls it before its threads run).
    void openDelivery();
    /// Refuses further deliveries and waits for those under way to return; a delivery on the
    /// calling thread (a handler that stops its own source) is not waited for. stop() calls it
    /// after its threads have been told to end.
    void closeDelivery();

private:
    class DeliveryScope;

    const SourceDescriptor m_descriptor;

    mutable std::mutex m_handlerLock;  // guards the two handlers and the delivery count
    std::condition_variable m_deliveriesDone;
    std::shared_ptr<const FrameHandler> m_onFrame;
    std::shared_ptr<const FailureHandler> m_onFailure;
    bool m_deliveryOpen = true;
    int m_deliveriesUnderWay = 0;
};

}  // namespace veltrin
