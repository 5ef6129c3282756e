#pragma once
// The global-hotkey service the application's channel manager runs with.

#include <memory>

#include "channel/ChannelManager.h"

namespace veltrin {

class SerialQueue;

/// The process's hotkey service on the main queue; null while none can run (the manager then
/// runs without global hotkeys).
std::unique_ptr<HotkeyService> makeHotkeyService(std::shared_ptr<SerialQueue> mainQueue);

}  // namespace veltrin
