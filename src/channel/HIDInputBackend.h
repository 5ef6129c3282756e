#pragma once
// The seam between the HID key monitor and the system's input devices: the monitor only
// sees devices with their identity and key values as HID usages. The real backend reads
// evdev nodes (EvdevInputBackend); tests drive a fake.
//
// Threads: checkAccess() may be called from any thread and may be slow (it opens a node).
// open() is called on the main queue; every callback it is handed runs on that main queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace veltrin {

class SerialQueue;

/// What the system tells about one keyboard-like device. Absent numbers read as 0.
struct HIDDeviceInfo {
    std::string id;  ///< the backend's own handle for the device (an evdev node path)
    std::optional<int64_t> vendorID;
    std::optional<int64_t> productID;
    std::optional<std::string> serialNumber;
    /// Where the device is plugged in: stands in for the key of a device without serial number.
    std::optional<std::string> location;
    std::optional<std::string> product;
    std::optional<std::string> transport;  ///< "usb", "bluetooth", …
};

/// One key value: a press (value not 0) or a release (0) of the HID usage on a page.
struct HIDInputValue {
    std::string deviceID;
    uint32_t usagePage = 0;
    uint32_t usage = 0;
    int32_t value = 0;
};

enum class HIDAccess { granted, denied, unknown };

class HIDInputBackend {
public:
    struct Callbacks {
        std::function<void(const HIDDeviceInfo&)> deviceAdded;
        std::function<void(const std::string& deviceID)> deviceRemoved;
        std::function<void(const HIDInputValue&)> value;
    };

    virtual ~HIDInputBackend() = default;

    /// Whether this process may read keyboard input. [[thread_safe]], slow.
    virtual HIDAccess checkAccess() = 0;
    /// Starts listening, without taking keys from other programs: devices present now and
    /// later are announced with deviceAdded before their values. Returns 0, or a negative
    /// errno-style status when listening cannot start (nothing is then delivered).
    virtual int open(std::shared_ptr<SerialQueue> mainQueue, Callbacks callbacks) = 0;
};

}  // namespace veltrin
