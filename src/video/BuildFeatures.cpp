#include "video/BuildFeatures.h"

#include <vector>

#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "video/NDIBridge.h"
#include "video/OutputSink.h"
#include "video/framesharing/SYBSyphon.h"

namespace veltrin {

std::optional<std::string> BuildFeatures::missingHint() {
    const bool syphon = SYBSyphon::isAvailable();
    return missingHint(syphon, ndb_load());
}

std::optional<std::string> BuildFeatures::missingHint(bool syphonAvailable, bool ndiAvailable) {
    if (syphonAvailable && ndiAvailable) return std::nullopt;
    const Localization& texts = Localization::shared();
    std::string names;
    if (!syphonAvailable) names = texts.string("chia sẻ khung hình qua PipeWire");
    if (!ndiAvailable) names += (names.empty() ? "" : texts.string(" và ")) + "NDI";
    std::string hint = formatText(texts.string("Máy này chưa có %@ — "), {names});
    if (syphonAvailable) {
        hint += texts.string("vẫn ra Resolume được qua chia sẻ khung hình PipeWire.");
    } else if (ndiAvailable) {
        hint += texts.string("vẫn ra Resolume được qua NDI (Sources → NDI).");
    } else {
        hint += texts.string(
            "hãy cài NDI Tools tại https://ndi.video/tools/ hoặc cài lại Veltrin kèm "
            "libveltrin-framesharing.so (chia sẻ khung hình qua PipeWire).");
    }
    return hint;
}

std::string BuildFeatures::syphonDetail() {
    const Localization& texts = Localization::shared();
    const std::string lead = texts.string("Chia sẻ khung hình (PipeWire)") + ": ";
    if (auto path = SYBSyphon::loadedPath()) return lead + *path;
    if (auto error = SYBSyphon::lastError()) return lead + *error;
    return lead + texts.string("chưa có");
}

std::optional<std::string> BuildFeatures::syphonBlocker() {
    const auto error = SYBSyphon::lastError();
    if (SYBSyphon::loadedPath() || !error) return std::nullopt;
    return OutputError(OutputError::Kind::syphonUnavailable, *error).description();
}

std::optional<std::string> BuildFeatures::ndiBlocker() {
    const char* error = ndb_last_error();
    if (ndb_loaded_path() || !error) return std::nullopt;
    return OutputError(OutputError::Kind::ndiUnavailable, error).description();
}

std::string BuildFeatures::ndiDetail() {
    if (const char* path = ndb_loaded_path()) return std::string("NDI: ") + path;
    if (const char* error = ndb_last_error()) return std::string("NDI: ") + error;
    return Localization::shared().string("NDI: chưa có");
}

}  // namespace veltrin
