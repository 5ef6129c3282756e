#pragma once
// Chooses the person segmenter that runs: the pretrained model when its file is in the
// resources folder's Models/ and loads, else background subtraction, which never keys a
// person standing still; so a missing model is said in the log and the engines' status.
//
// [[thread_safe]]: the factory may be called from any thread; each call looks at the folder
// again, so a model added later is used by the next segmenter made.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "matte/PersonSegmenter.h"

namespace veltrin {

class PersonSegmenters {
public:
    PersonSegmenters() = delete;

    /// The folder the model is looked for in: Models/ of the resources folder.
    static std::filesystem::path modelFolder();

    /// The model segmenter from `folder` when it loads, else background subtraction. A
    /// missing model is said once per folder in the log (missingModelNote()).
    static std::unique_ptr<PersonSegmenter> make(const std::filesystem::path& folder);

    /// Without the model file in `folder`: the translated text naming the missing file, how
    /// to get it (scripts/setup) and what runs instead; nothing when the file is there.
    static std::optional<std::string> missingModelNote(const std::filesystem::path& folder);

    /// The name of what make(folder) runs, for notes that say what keys in place of a missing
    /// engine: the model's title, or background subtraction's when the file is missing.
    static std::string title(const std::filesystem::path& folder);

    /// A factory that makes segmenters from modelFolder().
    static PersonSegmenter::Factory factory();
};

}  // namespace veltrin
