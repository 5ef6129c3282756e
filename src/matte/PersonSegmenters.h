#pragma once
// Chooses the person segmenter that runs: the pretrained model when its file is in the
// resources folder's Models/ and loads, else background subtraction.
//
// [[thread_safe]]: the factory may be called from any thread; each call looks at the folder
// again, so a model added later is used by the next segmenter made.

#include <filesystem>
#include <memory>

#include "matte/PersonSegmenter.h"

namespace veltrin {

class PersonSegmenters {
public:
    PersonSegmenters() = delete;

    /// The folder the model is looked for in: Models/ of the resources folder.
    static std::filesystem::path modelFolder();

    /// The model segmenter from `folder` when it loads, else background subtraction.
    static std::unique_ptr<PersonSegmenter> make(const std::filesystem::path& folder);

    /// A factory that makes segmenters from modelFolder().
    static PersonSegmenter::Factory factory();
};

}  // namespace veltrin
