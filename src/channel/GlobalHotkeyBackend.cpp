/*
 * Tries to create the X11 key-grab backend on the given queue and, when that yields null, logs the
 * failure and returns the translated reason in its place.
 */
#include "channel/GlobalHotkeyBackend.h"

#include "base/SystemLog.h"
#include "channel/X11HotkeyBackend.h"
#include "i18n/Localization.h"

namespace veltrin {

GlobalHotkeyBackend::Made GlobalHotkeyBackend::makeDefault(std::shared_ptr<SerialQueue> mainQueue) {
    Made made;
    made.backend = X11HotkeyBackend::create(std::move(mainQueue));
    if (!made.backend) {
        SystemLog::write("không kết nối được X11 — phím tắt toàn hệ thống không hoạt động.");
        made.unavailableReason = Localization::shared().string(unavailableText);
    }
    return made;
}

}  // namespace veltrin
