#include "channel/HotkeyServices.h"

namespace veltrin {

std::unique_ptr<HotkeyService> makeHotkeyService(std::shared_ptr<SerialQueue>) { return nullptr; }

}  // namespace veltrin
