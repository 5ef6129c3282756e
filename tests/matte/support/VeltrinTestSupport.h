#pragma once
// Shared by the own engine's tests: model files placed where Veltrin::modelURL looks, fake
// grid models for FakeModelRuntime, and a clean environment for the engine's variables.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/FileIO.h"
#include "base/PixelBuffer.h"
#include "matte/ModelCatalog.h"
#include "matte/Veltrin.h"
#include "matte/support/FakeModelRuntime.h"
#include "support/ScopedEnvironment.h"

namespace veltrin::test {

/// The engine's variables unset, so the machine's own settings never leak into a test.
struct CleanVeltrinEnvironment {
    ScopedEnvironment velt{"VELTRIN_VELT", nullptr};
    ScopedEnvironment model{"VELTRIN_VELT_MODEL", nullptr};
    ScopedEnvironment units{"VELTRIN_VELT_UNITS", nullptr};
    ScopedEnvironment grid{"VELTRIN_VELT_GRID", nullptr};
};

enum class ModelFolder { bundled, user };

/// Puts `source` (or an empty file, for the fake runtime, which goes by name) where the
/// engine looks for the grid's model. Call with Paths redirected.
inline std::filesystem::path installModel(Veltrin::Grid grid, ModelFolder folder = ModelFolder::bundled,
                                          const std::filesystem::path& source = {}) {
    const auto dir = folder == ModelFolder::bundled ? ModelCatalog::bundledModelsFolder() : ModelCatalog::userModelsFolder();
    std::filesystem::create_directories(dir);
    const auto file = dir / (std::string(Veltrin::baseName(grid)) + ".onnx");
    if (source.empty()) {
        if (!writeFileAtomically(file, "")) throw std::runtime_error("cannot write " + file.string());
    } else std::filesystem::copy_file(source, file, std::filesystem::copy_options::overwrite_existing);
    return file;
}

struct Pixel {
    uint8_t b, g, r;
};

/// A BGRA frame painted by `colour(x, y)`, alpha 255.
inline PixelBufferRef frameOf(int width, int height, const std::function<Pixel(int, int)>& colour) {
    auto frame = PixelBuffer::create(width, height, PixelFormat::bgra);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Pixel p = colour(x, y);
            uint8_t* at = frame->row(y) + 4 * x;
            at[0] = p.b;
            at[1] = p.g;
            at[2] = p.r;
            at[3] = 255;
        }
    }
    return frame;
}

/// Colours that differ from pixel to pixel in every channel.
inline Pixel pattern(int x, int y) {
    return {uint8_t(x * 37 + y * 11), uint8_t(x * 5 + y * 53), uint8_t(x * 91 + y * 7)};
}

/// c0·R + c1·G + c2·B + c3 for colours and alpha on 0 … 1, as a mask byte: clamped, rounded.
inline uint8_t expectedAlpha(Pixel p, std::array<float, 4> c) {
    const double value = double(c[0]) * p.r + double(c[1]) * p.g + double(c[2]) * p.b + double(c[3]) * 255.0;
    return uint8_t(std::floor(std::clamp(value, 0.0, 255.0) + 0.5));
}

/// Grid sizes of the fake variants, small so that tests stay quick.
struct GridSize {
    int width, height;
};
inline GridSize fakeSize(Veltrin::Grid grid) {
    switch (grid) {
    case Veltrin::Grid::fast: return {12, 10};
    case Veltrin::Grid::mid: return {18, 14};
    case Veltrin::Grid::hd: return {24, 18};
    }
    return {12, 10};
}

/// A grid model's description: "src", the state "r1i" → "r1o", "coef".
inline ModelDescription gridModel(GridSize size) {
    return FakeModelRuntime::describe({{"src", {1, 3, size.height, size.width}}, {"r1i", {1, 1, 2, 2}}},
                                      {{"coef", {1, 4, size.height, size.width}}, {"r1o", {1, 1, 2, 2}}});
}

/// Fills every plane p of "coef" with c[p], sets "r1o" = r1i + 1 and lets `milliseconds`
/// pass on the clock, as a prediction of that length would.
inline FakeScript constantCoefficients(std::array<float, 4> c, std::shared_ptr<ManualClock> clock = nullptr,
                                       double milliseconds = 0.0) {
    return [c, clock, milliseconds](FakeModel& model, const TensorMap& in, TensorMap& out) {
        const auto& coef = *model.description().output("coef");
        Tensor& tensor = out["coef"];
        tensor.shape = coef.shape;
        tensor.values.clear();
        const size_t plane = tensor.elementCount() / 4;
        for (float value : c) tensor.values.insert(tensor.values.end(), plane, value);
        if (auto state = in.find("r1i"); state != in.end()) {
            Tensor next = state->second;
            for (float& v : next.values) v += 1.0f;
            out["r1o"] = std::move(next);
        }
        if (clock) clock->advance(milliseconds / 1000.0);
        return true;
    };
}

/// Registers the three grids with the fake runtime and installs their files.
inline void addFakeGrids(FakeModelRuntime& runtime, std::initializer_list<Veltrin::Grid> grids, FakeScript script) {
    for (Veltrin::Grid grid : grids) {
        auto& entry = runtime.addModel(std::string(Veltrin::baseName(grid)) + ".onnx", gridModel(fakeSize(grid)));
        entry.script = script;
        installModel(grid);
    }
}

}  // namespace veltrin::test
