/*
 * Wraps a newly created HotkeyManager, given the main queue, as a HotkeyService.
 */
#include "channel/HotkeyServices.h"

namespace veltrin {

std::unique_ptr<HotkeyService> makeHotkeyService(std::shared_ptr<SerialQueue> mainQueue) {
    return std::make_unique<HotkeyManagerService>(HotkeyManager::create(std::move(mainQueue)));
}

}  // namespace veltrin
