#include "video/BuildFeatures.h"

#include "i18n/Localization.h"
#include "video/framesharing/SYBSyphon.h"

namespace veltrin {

std::string BuildFeatures::syphonDetail() {
    if (auto path = SYBSyphon::loadedPath()) return "Syphon: " + *path;
    if (auto error = SYBSyphon::lastError()) return "Syphon: " + *error;
    return "Syphon: " + Localization::shared().string("chưa có");
}

}  // namespace veltrin
