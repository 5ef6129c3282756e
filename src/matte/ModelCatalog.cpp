/*
 * Turns the model files on disk into descriptors using nothing but their names; no file is opened
 * here. A scan lists the user folder and then the bundled one, and each file name found is
 * lower-cased and matched against substrings to choose the kind, input size and tensor names.
 * Names that match no family drop out of the result.
 */
#include "matte/ModelCatalog.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "base/FileIO.h"
#include "base/Paths.h"

namespace veltrin {

namespace fs = std::filesystem;

namespace {

std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        // Only ASCII letters change, so the result doesn't depend on the locale and UTF-8 bytes
        // pass through intact.
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return lower;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

void appendModels(const fs::path& folder, std::vector<fs::path>& models) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // An error while opening or advancing ends the loop, and paths already appended stay in the
    // list.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.extension() == ".onnx") models.push_back(path);
    }
}

}  // namespace

std::optional<MatteModelDescriptor> ModelCatalog::descriptor(std::string_view fileName) {
    const std::string name = lowerAscii(fileName);
    MatteModelDescriptor descriptor;
    descriptor.fileName = std::string(fileName);

    // Tested before the other families, so "modnet_ben.onnx" gets "input_image" here rather than
    // "input" below.
    if (contains(name, "birefnet") || contains(name, "ben")) {
        descriptor.kind = MatteModelKind::modnet;
        descriptor.size = contains(name, "1024") ? 1024 : contains(name, "768") ? 768 : 512;
        descriptor.imageInputName = "input_image";
        descriptor.alphaOutputName = "output";
        return descriptor;
    }

    // The first match wins: "rvm_720.onnx" gives 720, but a name holding both 256 and 720 gives
    // 256.
    descriptor.size = contains(name, "256")   ? 256
                      : contains(name, "384") ? 384
                      : contains(name, "720") ? 720
                                              : 512;
    if (contains(name, "rvm") || contains(name, "robustvideomatting")) {
        descriptor.kind = MatteModelKind::rvm;
        descriptor.imageInputName = "src";
        descriptor.alphaOutputName = "pha";
        descriptor.recurrentInputNames = {"r1i", "r2i", "r3i", "r4i"};
        descriptor.recurrentOutputNames = {"r1o", "r2o", "r3o", "r4o"};
        return descriptor;
    }
    if (contains(name, "modnet")) {
        descriptor.kind = MatteModelKind::modnet;
        descriptor.imageInputName = "input";
        descriptor.alphaOutputName = "output";
        return descriptor;
    }
    return std::nullopt;
}

std::vector<MatteModelDescriptor> ModelCatalog::available() {
    std::vector<MatteModelDescriptor> descriptors;
    for (const auto& path : locateModels()) {
        const std::string name = path.filename().string();
        if (lowerAscii(name).starts_with("matanyone")) continue;
        // The qualifier is needed because the new variable already hides the function's name in
        // its own initializer.
        if (auto descriptor = ModelCatalog::descriptor(name)) descriptors.push_back(std::move(*descriptor));
    }
    return descriptors;
}

std::vector<fs::path> ModelCatalog::locateModels() {
    const fs::path user = userModelsFolder();
    ensureDirectory(user);  // a failure only means the folder contributes nothing
    std::vector<fs::path> models;
    // Nothing removes duplicates: a file name present in both folders is listed twice, the user's
    // copy first.
    appendModels(user, models);
    appendModels(bundledModelsFolder(), models);
    return models;
}

fs::path ModelCatalog::userModelsFolder() { return Paths::settingsFolder() / "Models"; }

fs::path ModelCatalog::bundledModelsFolder() { return Paths::resourcesFolder() / "Models"; }

}  // namespace veltrin
