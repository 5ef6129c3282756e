#pragma once
// The one-line statistics text under a channel card's preview, as a pure function of the
// channel's figures, so every rule (rate rounding to the running format, the optional parts
// and their order) is tested by table without a widget.
//
// CardTimings carries the frame road's figures (model rate, latency, timings, drops, picture
// size). The channel's statistics do not report them yet; until they do, the card passes the
// zero value and the line leaves those parts out (their zero forms are "absent" by rule).

#include <cstdint>
#include <string>

#include "channel/ChannelStats.h"

namespace veltrin::ui {

struct CardTimings {
    double modelFPS = 0;
    double latencyMs = 0;
    double inferenceMs = 0;
    double gpuMs = 0;
    int64_t dropped = 0;
    double resolutionWidth = 0;
    double resolutionHeight = 0;
};

/// "mất kết nối" while not connected; otherwise "out R fps[ · model M][ · trễ …] · T ms[ · format][ · rớt D][ · chung N]".
std::string cardStatusLine(const ChannelStats& stats, const CardTimings& timings = {});

}  // namespace veltrin::ui
