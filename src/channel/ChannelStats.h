#pragma once
// The live figures of one channel, as its statistics closure receives them (a copy each time,
// on the channel's work queue). The lifecycle and recovery stages write the connection
// fields; the frame road and the statistics stage add the rates and timings.

#include <cstdint>
#include <optional>
#include <string>

#include "video/model/ActiveFormat.h"

namespace veltrin {

struct ChannelStats {
    double fps = 0;
    int workers = 1;
    bool connected = false;
    /// The capture port is held by another program (or the camera is silent); the channel waits.
    bool portHeld = false;
    /// 0 no permission problem, 1 the system is asking the user, 2 access is blocked.
    uint8_t cameraPermission = 0;
    std::optional<std::string> infoText;
    /// The last failure in the interface language; nil once a start succeeds.
    std::optional<std::string> lastErrorText;
    /// Other channels showing the same source.
    int sharedWith = 0;
    ActiveFormat activeFormat;
    /// The channel's format preference had to give way to the one the shared camera runs.
    bool formatOverridden = false;
    /// End-to-end delay in milliseconds; 0 before it is measured.
    double latencyMs = 0;
    /// Share 0...1 of frames shown again because processing fell behind.
    double repeatRatio = 0;
    /// The matte engine's one-line detail text.
    std::optional<std::string> engineDetail;
    /// Share 0...1 of the background plate learned.
    float plateCoverage = 0;
};

}  // namespace veltrin
