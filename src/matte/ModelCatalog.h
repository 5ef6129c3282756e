#pragma once
// The matte model files on disk, described from their names.
//
// Models are ".onnx" entries directly inside two folders, searched in this order: the
// user's model folder (the settings folder's "Models", created on every scan) and the
// resources' "Models" folder. No state is kept between calls; every operation may run on
// any thread and never fails: a folder that cannot be made or listed gives fewer entries.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "matte/MatteModelDescriptor.h"

namespace veltrin {

class ModelCatalog {
public:
    ModelCatalog() = delete;

    /// The descriptor guessed from a file name, or nothing when the name matches no known
    /// model family. The rules look at the lower-cased name; fileName keeps it as given.
    static std::optional<MatteModelDescriptor> descriptor(std::string_view fileName);

    /// Descriptors of the model files locateModels() finds, in that order, leaving out
    /// MatAnyone 2 files (names beginning "matanyone") and names of no known family.
    static std::vector<MatteModelDescriptor> available();

    /// Every entry whose extension is exactly ".onnx", user folder first, each folder in
    /// the order its listing returns (not recursive, hidden entries included).
    static std::vector<std::filesystem::path> locateModels();

    static std::filesystem::path userModelsFolder();
    static std::filesystem::path bundledModelsFolder();
};

}  // namespace veltrin
