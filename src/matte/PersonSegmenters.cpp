/*
 * Chooses between two segmenters by one file test, repeated on every call. With the file present
 * the model is loaded; without it, or when loading gives null, background subtraction is built.
 * The note and the title rest on the same test, and what persists between calls is the set of
 * folders already logged, guarded by a lock.
 */
#include "matte/PersonSegmenters.h"

#include <mutex>
#include <set>

#include "base/Paths.h"
#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "matte/BackgroundSubtractionSegmenter.h"
#include "matte/ModelPersonSegmenter.h"

namespace veltrin {

std::filesystem::path PersonSegmenters::modelFolder() { return Paths::resourcesFolder() / "Models"; }

namespace {

bool hasModelFile(const std::filesystem::path& folder) {
    // With an error code passed in, a folder that cannot be examined counts as one without the
    // file instead of throwing.
    std::error_code error;
    return std::filesystem::exists(folder / ModelPersonSegmenter::squareFileName, error);
}

}  // namespace

std::optional<std::string> PersonSegmenters::missingModelNote(const std::filesystem::path& folder) {
    if (hasModelFile(folder)) return std::nullopt;
    const auto file = folder / ModelPersonSegmenter::squareFileName;
    return formatText(Localization::shared().string(
                          "Thiếu model tách người %@ — chạy scripts/setup để tải về. Đang dùng trừ nền: người đứng yên không được tách."),
                      {file.string()});
}

std::string PersonSegmenters::title(const std::filesystem::path& folder) {
    if (!hasModelFile(folder)) return BackgroundSubtractionSegmenter::title();
    return std::string(ModelPersonSegmenter::title);
}

std::unique_ptr<PersonSegmenter> PersonSegmenters::make(const std::filesystem::path& folder) {
    if (const auto missing = missingModelNote(folder)) {
        // Every engine slot makes a segmenter; the log says it once per folder.
        static std::mutex lock;
        static std::set<std::filesystem::path> told;
        std::lock_guard guard(lock);
        // insert() reports true only for a path not yet in the set, so a second call for the same
        // folder logs nothing.
        if (told.insert(folder).second) SystemLog::write(*missing);
    } else if (auto model = ModelPersonSegmenter::load(folder)) {
        return model;
    }
    return std::make_unique<BackgroundSubtractionSegmenter>();
}

PersonSegmenter::Factory PersonSegmenters::factory() {
    // The folder is looked up when the lambda runs, not when the factory is made.
    return [] { return make(modelFolder()); };
}

}  // namespace veltrin
