#include "i18n/Localization.h"

namespace veltrin {

Localization& Localization::shared() {
    static Localization* instance = new Localization();
    return *instance;
}

std::string Localization::string(std::string_view key) const { return std::string(key); }

}  // namespace veltrin
