#pragma once
// A channel's picture on the network: one NDI sender fed with BGRA pixel buffers.
//
// Sending: sendAsync() hands a frame to the output's own send queue
// ("com.ordwell.veltrin.ndi.send") and returns at once; the render path never waits for the
// network or the GPU. At most one frame is queued or being sent: a frame offered while one is
// in flight is dropped and counted in skippedFrames(). Nothing is copied or sent while the
// runtime says nobody receives (a count it cannot give, -1, sends). The pixels leave as
// straight BGRA with their alpha when unpremultiply is on (the keyed picture keeps its
// transparency across the wire), as they are otherwise.
//
// Lifecycle: start(name) (re)publishes; stop() and the destructor clear the sender under the
// lock, drain the send queue and only then destroy the sender, so a sender is never
// destroyed while a send that uses it is queued or running.
//
// Threads: start, stop, sendAsync and the setters come from the channel's work queue; the
// send runs on the send queue. isRunning(), hasReceivers() and the getters are
// [[thread_safe]]. The drain runs outside the lock, so a send finishing meanwhile can take it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/PixelBuffer.h"
#include "base/SerialQueue.h"
#include "render/CommandBuffer.h"
#include "video/OutputSink.h"

namespace veltrin {

class NDIOutput final : public OutputSink {
public:
    NDIOutput();
    ~NDIOutput() override;

    bool isRunning() const override;
    /// Throws OutputError ndiUnavailable (with the bridge's reason) or createFailed; a failed
    /// start leaves the output stopped.
    void start(const std::string& name) override;
    void stop() override;

    /// Queues one BGRA frame; `after` is the GPU work that fills it, waited for on the send
    /// queue. Never blocks; drops the frame silently without a sender or receivers.
    void sendAsync(PixelBufferRef pixelBuffer, CommandBufferRef after = nullptr);
    /// A sender exists, no send is in flight and somebody receives (or the count is unknown).
    bool hasReceivers() const;
    /// Sending while the runtime counts a receiver (or cannot count), else waiting.
    OutputState liveState() const override;

    void setUnpremultiply(bool on);
    bool unpremultiply() const;
    /// Frames per second announced with each frame (the source's rate).
    void setFrameRate(double fps);
    double frameRate() const;
    int skippedFrames() const;

    /// A frame rate as the runtime's rational: the broadcast rates as n / 1001, others in
    /// thousandths. A rate that is not positive, not finite or too large to fit becomes
    /// 60000 / 1001.
    static std::pair<int32_t, int32_t> rational(double fps);

private:
    /// Clears the sender, waits for queued sends and destroys it.
    void shutDownSender();

    mutable std::mutex m_lock;  // guards the fields below
    void* m_sender = nullptr;
    bool m_sending = false;
    int m_skippedFrames = 0;
    bool m_unpremultiply = true;
    double m_frameRate = 30;

    SerialQueue m_sendQueue;  // last: it is drained while the fields above are alive
};

}  // namespace veltrin
