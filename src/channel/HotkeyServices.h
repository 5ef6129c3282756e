#pragma once
// The global-hotkey service the application's channel manager runs with: the HotkeyManager
// (X11 grabs and keyboards heard through evdev) behind the manager's HotkeyService.

#include <memory>

#include "channel/ChannelManager.h"
#include "channel/HotkeyManager.h"

namespace veltrin {

class SerialQueue;

class HotkeyManagerService final : public HotkeyService {
public:
    explicit HotkeyManagerService(std::unique_ptr<HotkeyManager> manager) : m_manager(std::move(manager)) {}
    void apply(const HotkeySettings& settings, int channelCount) override { m_manager->apply(settings, channelCount); }
    void setOnTrigger(std::function<void(const HotkeyManager::Action&)> receiver) override {
        m_manager->onTrigger = std::move(receiver);
    }
    /// The keys' actions arrive through its onTrigger.
    HotkeyManager& manager() { return *m_manager; }

private:
    std::unique_ptr<HotkeyManager> m_manager;
};

/// The process's hotkey service on the main queue.
std::unique_ptr<HotkeyService> makeHotkeyService(std::shared_ptr<SerialQueue> mainQueue);

}  // namespace veltrin
