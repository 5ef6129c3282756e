#include "matte/PersonSegmenters.h"

#include "base/Paths.h"
#include "matte/BackgroundSubtractionSegmenter.h"
#include "matte/ModelPersonSegmenter.h"

namespace veltrin {

std::filesystem::path PersonSegmenters::modelFolder() { return Paths::resourcesFolder() / "Models"; }

std::unique_ptr<PersonSegmenter> PersonSegmenters::make(const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::exists(folder / ModelPersonSegmenter::squareFileName, error)) {
        if (auto model = ModelPersonSegmenter::load(folder)) return model;
    }
    return std::make_unique<BackgroundSubtractionSegmenter>();
}

PersonSegmenter::Factory PersonSegmenters::factory() {
    return [] { return make(modelFolder()); };
}

}  // namespace veltrin
