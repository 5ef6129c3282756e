#pragma once
// Process-wide facts about the own coefficient-grid engine: its model variants, where their
// files are, whether the engine can run at all, and the grid the user fixed.
//
// Every member reads the environment, the user defaults or the file system when called (the
// engine reads them once, when it is created); all of them are [[thread_safe]] and never fail.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace veltrin {

class Veltrin {
public:
    Veltrin() = delete;

    /// The model variants, by growing grid size; ordered by raw value.
    enum class Grid : int { fast = 0, mid = 1, hd = 2 };
    static constexpr std::array<Grid, 3> grids{Grid::fast, Grid::mid, Grid::hd};

    /// "veltrin", "veltrin-mid", "veltrin-hd": the model file of a grid is this name + ".onnx".
    static std::string_view baseName(Grid grid);
    /// The next smaller grid; nothing below `fast`.
    static std::optional<Grid> smaller(Grid grid);
    /// The next larger grid; nothing above `hd`.
    static std::optional<Grid> larger(Grid grid);

    /// Attachment that every mask of the engine carries (Boolean true): the mask is already
    /// the frame's full-resolution alpha, so the renderer uses it as it is.
    static constexpr const char* directAttachment = "Veltrin.directAlpha";

    /// The path in "VELTRIN_VELT_MODEL" when it is set and something exists there.
    static std::optional<std::filesystem::path> customModelURL();
    /// The grid's model file: the user's model folder first, then the bundled "Models".
    static std::optional<std::filesystem::path> modelURL(Grid grid);
    /// False when "VELTRIN_VELT" is "0"; otherwise whether a custom model or the `fast`
    /// model exists (the larger grids alone do not make the engine available).
    static bool isAvailable();
    /// The grid named by "VELTRIN_VELT_GRID", else by the user default "Veltrin.veltGrid";
    /// nothing (automatic choice) for "auto", an unknown word or no setting.
    static std::optional<Grid> fixedGrid();
    /// "hd"/"768", "mid"/"576", "fast"/"384" in any case; nothing for any other word.
    static std::optional<Grid> gridNamed(std::string_view word);
};

}  // namespace veltrin
