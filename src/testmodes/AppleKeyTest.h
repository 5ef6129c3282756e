#pragma once
// "--keytest <seconds> <folder> [camera name]": runs one camera, without a window, through
// the solid-backdrop keyer (AppleBackgroundEngine) and the channel renderer, and reports how
// it keyed. The camera's background effect that the keyer was made for does not exist here,
// so the effect lines always say "off" ("KHÔNG"), no format gets the effect's bonus, and the
// keyer finds the backdrop in the picture itself.
//
// It writes into the folder: "report.txt" (every line, rewritten whole after each), "raw.mov"
// (the unprocessed camera picture, RecordCam::Recorder) and "frame_NNNN.jpg" composites of
// every 15th processed frame. Progress every 2 s: frames, keyed frames and the keyer's text;
// at the end the measured camera rate and the engine and per-frame times. Composites of an
// earlier, longer run that this run did not overwrite are counted in the report.
//
// Exit codes: 0 once past set-up (the figures are the result), 1 a set-up failure or a movie
// flush that outlived its limit, 2 usage. Seconds that are not a number from 0 to a day run
// 20 s; the run is timed on the monotonic clock.
//
// Threads: the mode's thread runs set-up, the timed loop and the report; frames are keyed on
// the camera's capture thread, one at a time. The worker's lock guards its figures; the
// keyer's status is read under the keyer's own lock, nested inside (worker first).

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matte/AppleBackgroundEngine.h"
#include "testmodes/BenchRenderer.h"
#include "testmodes/TestCamera.h"

namespace veltrin::AppleKeyTest {

inline constexpr char usageText[] = "dùng: Veltrin --keytest <giây> <thư mục ra> [tên camera]";

struct Services : TestCamera::CameraServices {
    std::function<std::optional<RendererBackend>()> findRenderer;  ///< null: the default backend
    /// Builds the keyer; throws what its creation throws. Null: the standard keyer.
    std::function<std::unique_ptr<AppleBackgroundEngine>()> makeEngine;
};

int run(const std::vector<std::string>& arguments, const Services& services = {});

/// run(), then ends the process with its exit code. Never returns.
[[noreturn]] void runAndExit(const std::vector<std::string>& arguments);

/// A format's score: nearness to 1920×1080 (a point per 100 pixels) against its rate (a
/// point per frame per second), a million more when it supports the effect.
int64_t formatScore(int64_t width, int64_t height, double maxRate, bool effectSupported);

/// Frames per second measured over arrival times: (n − 1) / (last − first); 0 for fewer than
/// two arrivals or when they span no time.
double measuredRate(const std::vector<double>& arrivals);

}  // namespace veltrin::AppleKeyTest
