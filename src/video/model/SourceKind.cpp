/*
 * Maps a source kind to its stored word and to its label for people, and a word back to its kind.
 * The reverse lookup is handed allSourceKinds, so a new kind needs an entry there as well as in
 * both switches.
 */
#include "video/model/SourceKind.h"

#include "i18n/Localization.h"
#include "video/model/EnumWords.h"

namespace veltrin {

std::string_view rawValue(SourceKind kind) {
    switch (kind) {
        case SourceKind::avfoundation: return "avfoundation";
        case SourceKind::ndi: return "ndi";
        case SourceKind::syphon: return "syphon";
        case SourceKind::media: return "media";
        case SourceKind::screen: return "screen";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "screen";
}

std::optional<SourceKind> sourceKindFromRawValue(std::string_view word) {
    return enumFromRawValue(allSourceKinds, word);
}

std::string label(SourceKind kind) {
    switch (kind) {
        case SourceKind::avfoundation: return "Camera / Capture";
        case SourceKind::ndi: return "NDI";
        case SourceKind::syphon: return Localization::shared().string("Chia sẻ khung hình (PipeWire)");
        case SourceKind::media: return Localization::shared().string("Ảnh / Clip");
        case SourceKind::screen: return Localization::shared().string("Màn hình");
    }
    return {};
}

}  // namespace veltrin
