/*
 * Resolves the engine's model files and grid setting afresh on each call, keeping no state in
 * between. modelURL() searches for the name that baseName() gives, isAvailable() builds on it and
 * on the custom path, and fixedGrid() hands its text to gridNamed(). The off switch is tested only
 * in isAvailable(), so the path lookups answer regardless of it.
 */
#include "matte/Veltrin.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

#include "base/Environment.h"
#include "base/UserDefaults.h"
#include "matte/ModelCatalog.h"

namespace veltrin {

namespace fs = std::filesystem;

std::string_view Veltrin::baseName(Grid grid) {
    switch (grid) {
    case Grid::fast: return "veltrin";
    case Grid::mid: return "veltrin-mid";
    case Grid::hd: return "veltrin-hd";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "veltrin";
}

std::optional<Veltrin::Grid> Veltrin::smaller(Grid grid) {
    if (grid == Grid::hd) return Grid::mid;
    if (grid == Grid::mid) return Grid::fast;
    return std::nullopt;
}

std::optional<Veltrin::Grid> Veltrin::larger(Grid grid) {
    if (grid == Grid::fast) return Grid::mid;
    if (grid == Grid::mid) return Grid::hd;
    return std::nullopt;
}

std::optional<fs::path> Veltrin::customModelURL() {
    auto value = Environment::value("VELTRIN_VELT_MODEL");
    if (!value) return std::nullopt;
    std::error_code ec;
    fs::path path(*value);
    // The error_code overload does not throw, so a path that cannot be examined counts as absent.
    // A directory is accepted here, unlike in modelURL().
    if (!fs::exists(path, ec)) return std::nullopt;
    return path;
}

std::optional<fs::path> Veltrin::modelURL(Grid grid) {
    const std::string file = std::string(baseName(grid)) + ".onnx";
    for (const fs::path& folder : {ModelCatalog::userModelsFolder(), ModelCatalog::bundledModelsFolder()}) {
        std::error_code ec;
        fs::path candidate = folder / file;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

bool Veltrin::isAvailable() {
    if (Environment::isOff("VELTRIN_VELT")) return false;
    return customModelURL().has_value() || modelURL(Grid::fast).has_value();
}

std::optional<Veltrin::Grid> Veltrin::fixedGrid() {
    std::optional<std::string> text = Environment::value("VELTRIN_VELT_GRID");
    // The user default is read only when the variable gives no value; an unknown word in the
    // variable does not fall back to it.
    if (!text) text = UserDefaults::shared().string("Veltrin.veltGrid");
    if (!text) return std::nullopt;
    return gridNamed(*text);
}

std::optional<Veltrin::Grid> Veltrin::gridNamed(std::string_view word) {
    std::string lower(word);
    // Taking unsigned char matters, as std::tolower is undefined for negative values other than
    // EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (lower == "hd" || lower == "768") return Grid::hd;
    if (lower == "mid" || lower == "576") return Grid::mid;
    if (lower == "fast" || lower == "384") return Grid::fast;
    return std::nullopt;
}

}  // namespace veltrin
