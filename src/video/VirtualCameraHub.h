#pragma once
// Feeds virtual cameras that other programs (video calls, streaming tools) open like any
// webcam. The devices are v4l2loopback output nodes whose card name contains "Veltrin";
// the hub finds them, sorted by name, opens up to eight (one per channel slot) and writes
// BGRA frames into the slot's device.
//
// Threads: connectAll() runs on the main thread, send() on a channel's work queue; one lock
// serialises them, so a send during a reconnection waits and then finds the new devices.
// Devices are opened non-blocking: a device whose reader is behind answers EAGAIN, and the
// frame is dropped and counted instead of holding up the channel.
//
// Errors: a device that cannot be opened skips its slot with a system-log line; connectAll()
// still returns the slots that worked.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/PixelBuffer.h"

namespace veltrin {

class V4l2Device;

class VirtualCameraHub {
public:
    static constexpr int maxSinks = 8;

    explicit VirtualCameraHub(std::shared_ptr<V4l2Device> device);
    ~VirtualCameraHub();
    VirtualCameraHub(const VirtualCameraHub&) = delete;
    VirtualCameraHub& operator=(const VirtualCameraHub&) = delete;

    /// Closes every device and opens the current ones again; the number of slots connected.
    int connectAll();
    /// Writes one BGRA frame to the slot's device; nothing when the slot has no device.
    void send(const PixelBufferRef& frame, int index);

    /// Devices found by the last connectAll(), connected or not.
    int installedDeviceCount() const;
    /// Frames of the slot dropped since its device was connected (a full device, a size the
    /// device does not take, a failed write).
    uint64_t droppedFrames(int index) const;

    /// How to create a virtual camera on this system, in the interface language.
    static std::string setupHint();

private:
    struct Sink {
        int fd = -1;
        std::string path;
        uint32_t width = 0, height = 0;  ///< the format set on the device, 0 before the first frame
        std::vector<uint8_t> packed;     ///< rows without padding, reused from frame to frame
        uint64_t dropped = 0;
        bool writeErrorLogged = false;
    };

    void disconnectLocked();
    bool setFormatLocked(Sink& sink, int width, int height);

    const std::shared_ptr<V4l2Device> m_device;
    mutable std::mutex m_lock;  // guards m_sinks and m_installed
    std::map<int, Sink> m_sinks;
    int m_installed = 0;
};

}  // namespace veltrin
