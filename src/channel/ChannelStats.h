#pragma once
// The live figures of one channel, as its statistics closure receives them (a copy each time,
// on the channel's work queue). The lifecycle and recovery stages write the connection
// fields; the frame road writes the rates and timings on every drawn frame, and once a
// second the pipeline's window, the engines' health and their timing lines.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "video/OutputSink.h"
#include "video/model/ActiveFormat.h"

namespace veltrin {

struct ChannelStats {
    std::optional<std::string> infoText;
    /// Drawn frames per second over the last 2 s; 0 once the source is declared lost.
    double fps = 0;
    /// Inference time of the last masked result.
    double inferenceMs = 0;
    /// Render time of the last drawn frame.
    double gpuMs = 0;
    /// Frames the channel dropped over its life.
    int64_t dropped = 0;
    int width = 0;  ///< size of the last drawn source frame
    int height = 0;
    bool connected = false;
    /// The capture port is held by another program (or the camera is silent); the channel waits.
    bool portHeld = false;
    /// 0 no permission problem, 1 the system is asking the user, 2 access is blocked.
    uint8_t cameraPermission = 0;
    /// The last failure in the interface language; nil once a start succeeds.
    std::optional<std::string> lastErrorText;
    /// Other channels showing the same source.
    int sharedWith = 0;
    ActiveFormat activeFormat;
    /// The channel's format preference had to give way to the one the shared camera runs.
    bool formatOverridden = false;
    std::optional<std::string> engineError;
    /// Masked results in the last 1 s.
    double modelFPS = 0;
    int workers = 1;
    double latencyMs = 0;
    double dropRatio = 0;
    double repeatRatio = 0;
    /// The engines' timing lines, one per line.
    std::optional<std::string> engineDetail;
    /// Set while the composite fallback runs because no RVM model is present.
    std::optional<std::string> autoTierNote;
    float plateCoverage = 0;
    float plateCaptured = 0;
    /// Every output the settings ask for, in the order the channel starts them, with what it
    /// does; renewed at every hand-over.
    std::vector<OutputReport> outputs;
};

}  // namespace veltrin
