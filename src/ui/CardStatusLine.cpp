#include "ui/CardStatusLine.h"

#include <algorithm>
#include <cmath>

#include "base/TextFormat.h"
#include "ui/UiText.h"
#include "video/SourceCapabilities.h"

namespace veltrin::ui {

std::string cardStatusLine(const ChannelStats& stats) {
    if (!stats.connected) return lookedUp("mất kết nối");

    // A measured rate within half a percent of the running format's rate is that rate: the
    // operator reads "60", not "59.9", when nothing is lost.
    const double frameRate = stats.activeFormat.frameRate;
    const bool onFormatRate = frameRate > 1 && std::abs(stats.fps - frameRate) <= 0.005 * frameRate;
    const std::string rate = onFormatRate ? formatDecimal(frameRate, 0) : formatDecimal(stats.fps, 1);

    // The frame of the line, the model rate and the sharing count read the same in every
    // language: "out" is the output's rate, never the word for "off".
    const std::string model = stats.modelFPS > 0 ? formatText(" · model %.0f", {stats.modelFPS}) : "";
    const std::string latency = stats.latencyMs > 0
        ? formatText(lookedUpCount(" · trễ %.0f ms · %d luồng", uint64_t(std::max(stats.workers, 0))), {stats.latencyMs, stats.workers})
        : "";
    std::string format;
    if (stats.activeFormat.width >= 1) {
        format = " · " + label(stats.activeFormat);
    } else if (stats.width != 0 || stats.height != 0) {
        format = " · " + formatText(lookedUp("%@×%@"), {std::to_string(stats.width), std::to_string(stats.height)});
    }
    const std::string drops =
        stats.dropped >= 1 ? formatText(lookedUp(" · rớt %@"), {std::to_string(stats.dropped)}) : "";
    const std::string sharing =
        stats.sharedWith >= 1 ? " · chung " + std::to_string(stats.sharedWith + 1) : "";

    return formatText("out %@ fps%@%@ · %.0f ms%@%@%@",
                      {rate, model, latency, stats.inferenceMs + stats.gpuMs, format, drops, sharing});
}

}  // namespace veltrin::ui
