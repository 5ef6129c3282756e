/*
 * Loads the models that a directory's manifest.json lists and runs them by name. The constructor
 * settles the working height and width, loads each named .onnx file through a ModelRuntime and
 * compares the encoder's image input with that size; a refusal throws, so no partly loaded object
 * remains. run() then hands a tensor map to one model and returns its outputs. makeMultiArray()
 * and readMultiArray() convert between this class's tensors and the runtime's, and both insist
 * that the number of values equals the product of the shape.
 */
#include "matte/matanyone/MatAnyoneCoreML.h"

#include <limits>
#include <optional>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/FileIO.h"

namespace veltrin {

namespace fs = std::filesystem;

namespace {

/// Product of the dimensions, or nothing for a negative dimension or an overflow.
std::optional<size_t> checkedProduct(const std::vector<int64_t>& shape) {
    // An empty shape gives 1, so a scalar must carry exactly one value.
    size_t count = 1;
    for (int64_t dimension : shape) {
        if (dimension < 0) return std::nullopt;
        // Dividing the limit tests for overflow before the multiplication could wrap. A zero
        // dimension is let through and makes the product 0, which matches empty data.
        if (dimension != 0 && count > std::numeric_limits<size_t>::max() / size_t(dimension)) return std::nullopt;
        count *= size_t(dimension);
    }
    return count;
}

// Throws dataCountMismatch unless the shape has a valid product equal to the data count; a
// negative dimension is also reported with the word "overflow".
void checkCount(size_t dataCount, const std::vector<int64_t>& shape) {
    const auto expected = checkedProduct(shape);
    if (expected && *expected == dataCount) return;
    throw MatAnyoneCoreML::Error(MatAnyoneCoreML::Error::dataCountMismatch,
                                 "tensor data count " + std::to_string(dataCount) + " != shape " +
                                     MatAnyoneCoreML::shapeText(shape) + " product " +
                                     (expected ? std::to_string(*expected) : std::string("overflow")));
}

std::string_view kindText(MatAnyoneCoreML::LoadError::Kind kind) {
    switch (kind) {
    case MatAnyoneCoreML::LoadError::Kind::manifestMissing: return "manifest missing or unreadable: ";
    case MatAnyoneCoreML::LoadError::Kind::modelMissing: return "model missing: ";
    case MatAnyoneCoreML::LoadError::Kind::manifestRefused: return "manifest refused: ";
    }
    return "";
}

nlohmann::json readManifest(const fs::path& file) {
    const auto text = readFile(file);
    if (!text) throw MatAnyoneCoreML::LoadError(MatAnyoneCoreML::LoadError::Kind::manifestMissing, file.string());
    // With exceptions switched off, malformed JSON comes back as a discarded value, so it ends in
    // the same LoadError as an unreadable file or a root that is not an object.
    auto manifest = nlohmann::json::parse(*text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) {
        throw MatAnyoneCoreML::LoadError(MatAnyoneCoreML::LoadError::Kind::manifestMissing, file.string());
    }
    return manifest;
}

[[noreturn]] void refuse(const fs::path& manifest, const std::string& reason) {
    throw MatAnyoneCoreML::LoadError(MatAnyoneCoreML::LoadError::Kind::manifestRefused,
                                     manifest.string() + ": " + reason);
}

/// The integer under `key`, else the fallback; an integer outside the working range is refused.
int workingSize(const nlohmann::json& manifest, const char* key, int fallback, const fs::path& file) {
    const auto it = manifest.find(key);
    // A missing key and a value of another type, such as 512.0 or "512", both take the fallback;
    // only true integers are range-checked.
    if (it == manifest.end() || !it->is_number_integer()) return fallback;
    // The library can hold integers as unsigned 64-bit, so those are compared in that type before
    // being narrowed to a signed value.
    const bool inRange = it->is_number_unsigned()
                             ? it->get<uint64_t>() <= uint64_t(MatAnyoneCoreML::maxWorkingSize)
                             : it->get<int64_t>() <= MatAnyoneCoreML::maxWorkingSize;
    const int64_t value = inRange ? it->get<int64_t>() : 0;
    if (!inRange || value < MatAnyoneCoreML::minWorkingSize) {
        // Prints the number as the manifest holds it, since value is 0 when the upper limit was
        // exceeded.
        refuse(file, std::string(key) + " " + it->dump() + " is outside " +
                         std::to_string(MatAnyoneCoreML::minWorkingSize) + " … " +
                         std::to_string(MatAnyoneCoreML::maxWorkingSize));
    }
    return int(value);
}

// The name becomes a file name under the models directory. A '/' would add path components or, in
// front, replace the directory; ".." is refused anywhere, even inside "a..b".
bool safeModelName(const std::string& name) {
    return name.find('/') == std::string::npos && name.find("..") == std::string::npos;
}

}  // namespace

std::string MatAnyoneCoreML::shapeText(const std::vector<int64_t>& shape) {
    std::ostringstream text;
    text << '[';
    for (size_t i = 0; i < shape.size(); ++i) text << (i ? ", " : "") << shape[i];
    text << ']';
    return text.str();
}

// Unlike checkedProduct(), this multiplies unchecked: it expects dimensions that are not negative
// and a product that fits size_t.
size_t MatAnyoneCoreML::Tensor::count() const {
    size_t count = 1;
    for (int64_t dimension : shape) count *= size_t(dimension);
    return count;
}

// The text is built from m_payload because payload has been moved from by then, so m_payload must
// stay declared before m_text.
MatAnyoneCoreML::LoadError::LoadError(Kind kind, std::string payload)
    : m_kind(kind), m_payload(std::move(payload)), m_text(std::string(kindText(kind)) + m_payload) {}

MatAnyoneCoreML::MatAnyoneCoreML(const fs::path& modelsDir, ComputeUnits computeUnits,
                                 const std::map<std::string, ComputeUnits, std::less<>>& unitOverrides,
                                 std::shared_ptr<ModelRuntime> runtime) {
    if (!runtime) runtime = ModelRuntime::openCV();
    const fs::path manifestFile = modelsDir / "manifest.json";
    const nlohmann::json manifest = readManifest(manifestFile);
    m_workingH = workingSize(manifest, "working_h", defaultWorkingH, manifestFile);
    m_workingW = workingSize(manifest, "working_w", defaultWorkingW, manifestFile);

    // Collected locally and moved into m_models at the very end, after the encoder check has
    // passed.
    std::map<std::string, std::shared_ptr<LoadedModel>, std::less<>> models;
    const auto list = manifest.find("models");
    if (list != manifest.end() && list->is_array()) {
        for (const auto& entry : *list) {
            // Entries that are not objects, or that lack a string name, are skipped rather than
            // refused.
            if (!entry.is_object()) continue;
            const auto name = entry.find("name");
            if (name == entry.end() || !name->is_string()) continue;
            const std::string modelName = name->get<std::string>();
            if (!safeModelName(modelName)) refuse(manifestFile, "model name \"" + modelName + "\" is not a plain name");

            // An override for this model's name wins over the units given for the whole set.
            const auto unitsOverride = unitOverrides.find(modelName);
            const ComputeUnits units = unitsOverride != unitOverrides.end() ? unitsOverride->second : computeUnits;
            const fs::path file = modelsDir / (modelName + ".onnx");
            std::error_code ec;
            // With the error code, a path that cannot be examined counts as missing instead of
            // throwing a filesystem error.
            if (!fs::exists(file, ec)) throw LoadError(LoadError::Kind::modelMissing, file.string());
            // If a name is listed twice, the later load replaces the earlier one.
            models[modelName] = runtime->load(file, units);
            m_modelURLs[modelName] = file;
        }
    }
    // Also reached when "models" is absent or not an array; the payload is then the directory
    // instead of a file.
    if (models.empty()) throw LoadError(LoadError::Kind::modelMissing, modelsDir.string());

    if (const auto encoder = models.find("encoder"); encoder != models.end()) {
        const TensorDescription* image = encoder->second->description().input("image");
        // An open dimension accepts any size, a fixed one only the exact size: for a working
        // height of 512, a declared 512 passes and 480 is refused. Indices 2 and 3 of the
        // four-dimensional input are read as height and width.
        const auto fits = [](int64_t declared, int64_t size) { return declared == openDimension || declared == size; };
        if (!image || image->shape.size() != 4 || !fits(image->shape[2], m_workingH) ||
            !fits(image->shape[3], m_workingW)) {
            refuse(manifestFile, "working size " + std::to_string(m_workingH) + " × " + std::to_string(m_workingW) +
                                     " does not match the encoder's image input " +
                                     (image ? shapeText(image->shape) : std::string("(none)")));
        }
    }
    m_models = std::move(models);
}

veltrin::TensorMap MatAnyoneCoreML::run(std::string_view name, const veltrin::TensorMap& inputs) {
    const auto model = m_models.find(name);
    // An unknown name raises LoadError, with the name rather than a path as payload, while a model
    // that fails to predict raises Error with the runtime's reason.
    if (model == m_models.end()) throw LoadError(LoadError::Kind::modelMissing, std::string(name));
    veltrin::TensorMap outputs;
    std::string reason;
    if (!model->second->predict(inputs, outputs, &reason)) {
        throw Error(Error::predictionFailed, "model '" + std::string(name) + "' prediction failed: " + reason);
    }
    return outputs;
}

// Checks the count before copying, so a malformed tensor is reported here rather than inside a
// prediction.
veltrin::Tensor MatAnyoneCoreML::makeMultiArray(const Tensor& tensor) {
    checkCount(tensor.data.size(), tensor.shape);
    return veltrin::Tensor{tensor.shape, tensor.data};
}

// The same check in the other direction, so callers can index the data by its shape.
MatAnyoneCoreML::Tensor MatAnyoneCoreML::readMultiArray(const veltrin::Tensor& array) {
    checkCount(array.values.size(), array.shape);
    return Tensor{array.values, array.shape};
}

}  // namespace veltrin
