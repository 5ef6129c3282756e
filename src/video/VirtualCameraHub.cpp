/*
 * Finds matching V4L2 output nodes, opens them into numbered slots and writes BGRA frames to them.
 * connectAll() closes the old sinks, searches again and refills m_sinks; send() looks up its slot,
 * sets the device format when the picture size changes, removes row padding and writes. Both hold
 * m_lock throughout their device work, so no descriptor is closed in the middle of a write.
 */
#include "video/VirtualCameraHub.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "video/V4l2Device.h"

namespace veltrin {

namespace {

struct FoundDevice {
    std::string path;
    std::string name;
};

// The length is bounded by the array, so a name that fills the field without a terminating zero is
// not read past its end.
std::string cardName(const v4l2_capability& capability) {
    const auto* card = reinterpret_cast<const char*>(capability.card);
    return std::string(card, strnlen(card, sizeof capability.card));
}

/// The loopback output nodes named like ours, sorted by name (stable, so equal names keep
/// the kernel's order).
std::vector<FoundDevice> findDevices(V4l2Device& device) {
    std::vector<FoundDevice> found;
    for (const std::string& path : device.listDirectory("/dev", "video")) {
        const int fd = device.open(path, O_RDWR | O_NONBLOCK);
        if (fd < 0) continue;
        v4l2_capability capability{};
        // The result is kept so that the descriptor is closed whether or not the query succeeded;
        // connectAll() opens the chosen nodes afresh.
        const bool known = device.ioctl(fd, VIDIOC_QUERYCAP, &capability) == 0;
        device.close(fd);
        if (!known) continue;
        // capabilities describes the whole device, device_caps only the node that was opened; the
        // flag tells whether the second is filled in.
        const uint32_t caps =
            (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
        const std::string name = cardName(capability);
        if ((caps & V4L2_CAP_VIDEO_OUTPUT) && name.find("Veltrin") != std::string::npos) {
            found.push_back({path, name});
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const FoundDevice& a, const FoundDevice& b) { return a.name < b.name; });
    return found;
}

}  // namespace

VirtualCameraHub::VirtualCameraHub(std::shared_ptr<V4l2Device> device) : m_device(std::move(device)) {}

VirtualCameraHub::~VirtualCameraHub() {
    std::lock_guard guard(m_lock);
    disconnectLocked();
}

int VirtualCameraHub::connectAll() {
    std::lock_guard guard(m_lock);
    disconnectLocked();
    const auto devices = findDevices(*m_device);
    // Counted before the slot limit and before opening: ten matching nodes give 10 here, yet at
    // most 8 sinks.
    m_installed = int(devices.size());
    for (int slot = 0; slot < maxSinks && slot < int(devices.size()); ++slot) {
        const int fd = m_device->open(devices[slot].path, O_WRONLY | O_NONBLOCK);
        if (fd < 0) {
            SystemLog::write("không mở được camera ảo " + devices[slot].path + " (" + std::strerror(-fd) +
                             ") ở thiết bị " + std::to_string(slot));
            // The slot stays empty and later devices keep their numbers: with three devices and a
            // failure at slot 1, slots 0 and 2 exist and the result is 2.
            continue;
        }
        Sink sink;
        sink.fd = fd;
        sink.path = devices[slot].path;
        m_sinks.emplace(slot, std::move(sink));
    }
    return int(m_sinks.size());
}

void VirtualCameraHub::disconnectLocked() {
    // The caller holds m_lock. Erasing the sinks also forgets their sizes, drop counts and logged
    // flag, so a reconnected device starts anew.
    for (auto& [slot, sink] : m_sinks) m_device->close(sink.fd);
    m_sinks.clear();
}

bool VirtualCameraHub::setFormatLocked(Sink& sink, int width, int height) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.width = uint32_t(width);
    format.fmt.pix.height = uint32_t(height);
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR32;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    // For 1920 x 1080 this gives 7680 bytes a row and 8294400 bytes a picture.
    format.fmt.pix.bytesperline = uint32_t(width) * 4;
    format.fmt.pix.sizeimage = uint32_t(width) * uint32_t(height) * 4;
    // A device that keeps another size (a reader already holds it) answers with that size;
    // frames it cannot take are dropped rather than written as a garbled picture.
    if (m_device->ioctl(sink.fd, VIDIOC_S_FMT, &format) != 0) return false;
    if (format.fmt.pix.width != uint32_t(width) || format.fmt.pix.height != uint32_t(height) ||
        format.fmt.pix.pixelformat != V4L2_PIX_FMT_BGR32) {
        return false;
    }
    // Recorded only once the device has agreed; after a refusal the old size stays, so the next
    // frame of the refused size asks again.
    sink.width = uint32_t(width);
    sink.height = uint32_t(height);
    // Sized together with the format, so the row copies in send() always fit.
    sink.packed.resize(size_t(width) * 4 * size_t(height));
    return true;
}

void VirtualCameraHub::send(const PixelBufferRef& frame, int index) {
    if (!frame || frame->format() != PixelFormat::bgra) return;
    std::lock_guard guard(m_lock);
    auto it = m_sinks.find(index);
    if (it == m_sinks.end()) return;
    Sink& sink = it->second;
    const int width = frame->width(), height = frame->height();
    // A new sink has size 0 x 0, so its first frame sets the format; later frames of the same size
    // skip the ioctl.
    if ((sink.width != uint32_t(width) || sink.height != uint32_t(height)) && !setFormatLocked(sink, width, height)) {
        ++sink.dropped;
        return;
    }
    const size_t rowBytes = size_t(width) * 4;
    const uint8_t* rows = frame->data();
    const size_t stride = frame->bytesPerRow();
    const uint8_t* data = rows;
    // Padded rows are closed up first, as the device was told width x 4 bytes a row. At width 1270
    // and stride 5120, row 1 moves from offset 5120 to 5080.
    if (stride != rowBytes) {
        for (int y = 0; y < height; ++y) std::memcpy(sink.packed.data() + size_t(y) * rowBytes, rows + size_t(y) * stride, rowBytes);
        data = sink.packed.data();
    }
    const ssize_t written = m_device->write(sink.fd, data, rowBytes * size_t(height));
    if (written == ssize_t(rowBytes * size_t(height))) return;
    ++sink.dropped;
    // A busy device is only counted. Other errors and short writes are logged once per sink, so a
    // lasting fault does not write a line for every frame.
    if (written != -EAGAIN && !sink.writeErrorLogged) {
        sink.writeErrorLogged = true;
        SystemLog::write("ghi vào camera ảo " + sink.path + " lỗi (" +
                         (written < 0 ? std::string(std::strerror(int(-written))) : "ghi thiếu") + ")");
    }
}

int VirtualCameraHub::installedDeviceCount() const {
    std::lock_guard guard(m_lock);
    return m_installed;
}

uint64_t VirtualCameraHub::droppedFrames(int index) const {
    std::lock_guard guard(m_lock);
    auto it = m_sinks.find(index);
    // An empty slot gives 0, just like a connected one that has dropped nothing.
    return it == m_sinks.end() ? 0 : it->second.dropped;
}

std::string VirtualCameraHub::setupHint() {
    // The card label in the command must keep containing the text findDevices() searches for, or
    // the created device would not be found.
    return formatText(Localization::shared().string("Chưa có camera ảo Veltrin. Tạo bằng lệnh: %@"),
                      {"sudo modprobe v4l2loopback devices=1 card_label=\"Veltrin Camera\" exclusive_caps=1"});
}

}  // namespace veltrin
