/*
 * Converts transitions to their stored words and back.
 */
#include "settings/SourceTransition.h"

#include "video/model/EnumWords.h"

namespace veltrin {

// Every value other than fade becomes "cut", so a third transition needs its own branch.
std::string_view rawValue(SourceTransition transition) {
    return transition == SourceTransition::fade ? "fade" : "cut";
}

std::optional<SourceTransition> sourceTransitionFromRawValue(std::string_view word) {
    return enumFromRawValue(allSourceTransitions, word);
}

}  // namespace veltrin
