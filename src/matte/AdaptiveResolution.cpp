#include "matte/AdaptiveResolution.h"

#include <algorithm>
#include <string>

#include "base/SystemLog.h"

namespace veltrin {

AdaptiveResolution AdaptiveResolution::standard() {
    AdaptiveResolution resolution;
    resolution.longSides = {1920, 1600, 1280, 1024, 768, 512};
    resolution.index = 2;
    resolution.budgetMilliseconds = 33.0;
    return resolution;
}

// Measured on the street clip (720p, people kept / share of the keyed area outside people):
// 1280 in 2 turns 42 % / 9 % at 4 views a frame; 768 with the whole view in 2 turns 46 % /
// 25 % at 1.5 views, one view a frame (3 turns) 43 % / 26 %; the single view at 512 it replaces
// keeps 46 % at the same cost, but 40 % of what it keys is pavement. The views of the 768
// grid are cut from a 512 picture: they reach the model at the same size, and the mask the
// engine cleans and the renderer upsamples is a 512 one. The grid of 1024 (2 × 2) cuts the
// walkers at its middle row and keeps a third as many; 1280 in 3 turns and 768 in 2 plain
// turns cost as much as their neighbours for fewer people or more pavement.
AdaptiveResolution AdaptiveResolution::withViewTurns() {
    AdaptiveResolution resolution = standard();
    resolution.longSides = {1920, 1600, 1280, 1280, 768, 768};
    resolution.views = {{}, {}, {}, {2, false}, {2, true, 512}, {StepViews::oneViewAFrame, true, 512}};
    return resolution;
}

AdaptiveResolution::StepViews AdaptiveResolution::currentViews() const {
    if (longSides.empty()) return {};
    const size_t at = size_t(std::clamp(index, 0, int(longSides.size()) - 1));
    return at < views.size() ? views[at] : StepViews{};
}

int AdaptiveResolution::pictureLongSide() const {
    const int picture = currentViews().pictureLongSide;
    return picture > 0 ? picture : longSide();
}

int AdaptiveResolution::longSide() const {
    if (longSides.empty()) return 0;
    const int last = int(longSides.size()) - 1;
    return longSides[size_t(index < 0 ? 0 : (index > last ? last : index))];
}

std::string AdaptiveResolution::viewsText() const {
    const StepViews now = currentViews();
    std::string text;
    if (now.gridTurns == StepViews::oneViewAFrame) {
        text += ", mỗi khung một góc nhìn";
        if (now.wholeTakesTurn) text += " kể cả toàn cảnh";
    } else if (now.gridTurns > 1) {
        text += ", lưới theo " + std::to_string(now.gridTurns) + " lượt" + (now.wholeTakesTurn ? " kể cả toàn cảnh" : "");
    }
    if (pictureLongSide() != longSide()) text += ", ảnh " + std::to_string(pictureLongSide()) + "px";
    return text;
}

void AdaptiveResolution::record(double milliseconds, std::string_view label) {
    const double budget = budgetMilliseconds;
    if (milliseconds > 1.05 * budget) {
        ++slowStreak;
        fastStreak = 0;
        if (slowStreak >= slowFramesToStepDown && index + 1 < int(longSides.size())) {
            ++index;
            slowStreak = 0;
            SystemLog::write(std::string(label) + " giảm xuống " + std::to_string(longSide()) + "px" +
                             viewsText() + " để giữ tần số");
        }
    } else if (milliseconds < 0.55 * budget) {
        ++fastStreak;
        slowStreak = 0;
        if (fastStreak >= fastFramesToStepUp && index > 0) {
            --index;
            fastStreak = 0;
            SystemLog::write(std::string(label) + " tăng lên " + std::to_string(longSide()) + "px" +
                             viewsText());
        }
    } else {
        slowStreak = 0;
        fastStreak = 0;
    }
}

}  // namespace veltrin
