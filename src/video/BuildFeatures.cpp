#include "video/BuildFeatures.h"

#include "i18n/Localization.h"
#include "video/NDIBridge.h"

namespace veltrin {

std::string BuildFeatures::ndiDetail() {
    if (const char* path = ndb_loaded_path()) return std::string("NDI: ") + path;
    if (const char* error = ndb_last_error()) return std::string("NDI: ") + error;
    return Localization::shared().string("NDI: chưa có");
}

}  // namespace veltrin
