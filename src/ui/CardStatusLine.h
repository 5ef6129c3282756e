#pragma once
// The one-line statistics text under a channel card's preview, as a pure function of the
// channel's figures, so every rule (rate rounding to the running format, the optional parts
// and their order) is tested by table without a widget.

#include <cstdint>
#include <string>

#include "channel/ChannelStats.h"

namespace veltrin::ui {

/// "mất kết nối" while not connected; otherwise "out R fps[ · model M][ · trễ …] · T ms[ · format][ · rớt D][ · chung N]".
std::string cardStatusLine(const ChannelStats& stats);

}  // namespace veltrin::ui
