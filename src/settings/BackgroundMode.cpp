/*
 * Maps each background mode to its stored word, back from that word, and to the text a picker
 * shows. Channel settings write the word with one function and read it with the other, so changing
 * a word here leaves documents that hold the old one unmatched.
 */
#include "settings/BackgroundMode.h"

#include "i18n/Localization.h"
#include "i18n/Texts.h"
#include "video/model/EnumWords.h"

namespace veltrin {

std::string_view rawValue(BackgroundMode mode) {
    switch (mode) {
        case BackgroundMode::alpha: return "alpha";
        case BackgroundMode::green: return "green";
        case BackgroundMode::blur: return "blur";
        case BackgroundMode::color: return "color";
        case BackgroundMode::passthrough: return "passthrough";
        case BackgroundMode::maskOnly: return "maskOnly";
    }
    // Reached only when the value is none of the named enumerators, for example after an integer
    // cast.
    return "alpha";
}

std::optional<BackgroundMode> backgroundModeFromRawValue(std::string_view word) {
    return enumFromRawValue(allBackgroundModes, word);
}

std::string label(BackgroundMode mode) {
    const Localization& texts = Localization::shared();
    switch (mode) {
        case BackgroundMode::alpha: return texts.string("Alpha (trong suốt)");
        case BackgroundMode::green: return texts.string("Nền xanh");
        case BackgroundMode::blur: return texts.string("Làm mờ nền");
        case BackgroundMode::color: return texts.string(Texts::solidColor);
        case BackgroundMode::passthrough: return texts.string("Không tách (gốc)");
        case BackgroundMode::maskOnly: return "Xem mask";
    }
    // The same stray value gets an empty label here, not the alpha text.
    return {};
}

}  // namespace veltrin
