#pragma once
// The matte benchmark's run parameters: the video, the output folder, frames per pass and
// passes from the arguments after "--mattetest", and its tuning from "VELTRIN_…" variables,
// read once at its start. Pure parsing, no side effects. [[thread_safe]]

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matte/PhantomFilter.h"
#include "testmodes/BenchEngine.h"

namespace veltrin::MatteBench {

inline constexpr char usageText[] = "dùng: Veltrin --mattetest <video> <thư mục ra> [số khung] [số vòng]";

struct Arguments {
    std::filesystem::path video;
    std::filesystem::path outputFolder;
    int64_t framesPerPass = INT64_MAX;  ///< all frames unless a number was given
    int64_t passes = 1;                 ///< at least 1
};

/// The arguments after the first "--mattetest"; none on a usage error: fewer than two
/// follow it (or the switch is missing), an empty path, or a count of frames or passes that
/// is given (not empty) but is no whole number above 0. `problem` then says which, unless
/// arguments are simply missing.
std::optional<Arguments> parseArguments(const std::vector<std::string>& arguments, std::string* problem = nullptr);

/// A camera pace the run can keep: 0 (off) or 0.1 to 1000 frames per second.
inline constexpr double minPaceFPS = 0.1;
inline constexpr double maxPaceFPS = 1000.0;

enum class MaskSource { renderedAlpha, engine };

struct Tuning {
    int64_t captureFrame = -1;          ///< "VELTRIN_CAPTURE_AT"; -1 never
    bool plateLearning = true;          ///< "VELTRIN_PLATE", off only for "0"
    bool gpuLoad = false;               ///< "VELTRIN_GPULOAD", on only for "1"
    double paceFPS = 0.0;               ///< "VELTRIN_PACE_FPS"; 0 off
    int64_t compositeInterval = 6;      ///< "VELTRIN_EVERY", at least 1
    std::optional<std::filesystem::path> maskFolder;  ///< "VELTRIN_MASKDIR"
    MaskSource maskSource = MaskSource::renderedAlpha;  ///< "VELTRIN_MASKSRC" = "engine"
    BenchEngineRequest engine;          ///< "VELTRIN_ENGINE", "VELTRIN_VISION_QUALITY"
    bool antiFlicker = true;            ///< "VELTRIN_PHANTOM", off only for "0"
    std::optional<PhantomFilter::Zone> ledZone;  ///< "VELTRIN_LED"
    /// A variable the run cannot take (a usage error), naming it; none when all can be taken.
    std::optional<std::string> problem;

    /// Reads every variable from the process environment.
    static Tuning fromEnvironment();
};

/// Comma-separated floats, empty and unreadable pieces skipped (each trimmed of white
/// space first); a zone only when exactly four remain: left, top, right, bottom.
std::optional<PhantomFilter::Zone> parseLEDZone(std::string_view text);

/// The zone as the log writes it ("0.1,0.2,0.9,0.95"), or "tắt" without one.
std::string ledZoneText(const std::optional<PhantomFilter::Zone>& zone);

}  // namespace veltrin::MatteBench
