/*
 * Each fake keeps its state in a Shared struct that the test holds too, so the test can set
 * answers and read counts after the backend itself has been handed over. Keyboard events travel
 * through the callbacks stored by open(), so a successful open() has to come before a keyboard is
 * added, removed or pressed. Hotkeys are kept as pairs of key code and modifiers, and a pair
 * already in use is refused.
 */
#pragma once
// Stand-ins for the hotkey backends: keyboards that exist only in the test (no input nodes
// here), and global hotkeys recorded instead of grabbed. Both call back on the calling thread,
// which the tests treat as the main queue.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "channel/GlobalHotkeyBackend.h"
#include "channel/HIDInputBackend.h"

namespace veltrin::test {

class FakeHIDBackend final : public HIDInputBackend {
public:
    struct Shared {
        HIDAccess access = HIDAccess::granted;
        // What open() returns; 0 is success.
        int openStatus = 0;
        int opens = 0;
        int accessChecks = 0;
        Callbacks callbacks;
    };
    explicit FakeHIDBackend(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    HIDAccess checkAccess() override {
        ++m_shared->accessChecks;
        return m_shared->access;
    }
    int open(std::shared_ptr<SerialQueue>, Callbacks callbacks) override {
        ++m_shared->opens;
        // A refused open() is counted but leaves the stored callbacks as they were.
        if (m_shared->openStatus == 0) m_shared->callbacks = std::move(callbacks);
        return m_shared->openStatus;
    }

private:
    std::shared_ptr<Shared> m_shared;
};

/// Drives the keyboards a FakeHIDBackend announces.
struct FakeKeyboards {
    std::shared_ptr<FakeHIDBackend::Shared> shared = std::make_shared<FakeHIDBackend::Shared>();

    // Every backend made here shares the one state, so counts add up across them.
    std::unique_ptr<HIDInputBackend> backend() const { return std::make_unique<FakeHIDBackend>(shared); }

    void add(const std::string& id, int64_t vendor, int64_t product, std::string serial, std::string name = "Pad") {
        HIDDeviceInfo info;
        info.id = id;
        info.vendorID = vendor;
        info.productID = product;
        info.serialNumber = std::move(serial);
        info.product = std::move(name);
        shared->callbacks.deviceAdded(info);
    }
    void add(const HIDDeviceInfo& info) { shared->callbacks.deviceAdded(info); }
    void remove(const std::string& id) { shared->callbacks.deviceRemoved(id); }
    void value(const std::string& id, uint32_t page, uint32_t usage, int32_t value) {
        shared->callbacks.value(HIDInputValue{id, page, usage, value});
    }
    /// A press and its release.
    void tap(const std::string& id, uint32_t usage, uint32_t page = 7) {
        value(id, page, usage, 1);
        value(id, page, usage, 0);
    }
};

class FakeHotkeyBackend final : public GlobalHotkeyBackend {
public:
    struct Shared {
        std::map<uint32_t, std::pair<uint32_t, uint32_t>> held;  // id → (key code, modifiers)
        std::set<std::pair<uint32_t, uint32_t>> takenElsewhere;  // (key code, modifiers)
        std::function<void(uint32_t)> pressed;
    };
    explicit FakeHotkeyBackend(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    void setPressedHandler(std::function<void(uint32_t)> handler) override { m_shared->pressed = std::move(handler); }
    int32_t registerKey(uint32_t id, uint32_t keyCode, uint32_t modifiers) override {
        const std::pair key{keyCode, modifiers};
        // Code and modifiers must both match: with (11, 0x1800) held, (11, 0x1000) is still
        // accepted.
        if (m_shared->takenElsewhere.count(key)) return keyTaken;
        for (const auto& [heldId, heldKey] : m_shared->held) {
            if (heldKey == key) return keyTaken;
        }
        // An id already in use is moved to the new key, which frees its old one.
        m_shared->held[id] = key;
        return ok;
    }
    // An unknown id is ignored.
    void unregisterKey(uint32_t id) override { m_shared->held.erase(id); }

private:
    std::shared_ptr<Shared> m_shared;
};

}  // namespace veltrin::test
