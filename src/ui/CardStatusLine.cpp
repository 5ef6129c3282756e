#include "ui/CardStatusLine.h"

#include <cmath>

#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "video/SourceCapabilities.h"

namespace veltrin::ui {

std::string cardStatusLine(const ChannelStats& stats, const CardTimings& timings) {
    const Localization& l10n = Localization::shared();
    if (!stats.connected) return l10n.string("mất kết nối");

    // A measured rate within half a percent of the running format's rate is that rate: the
    // operator reads "60", not "59.9", when nothing is lost.
    const double frameRate = stats.activeFormat.frameRate;
    const bool onFormatRate = frameRate > 1 && std::abs(stats.fps - frameRate) <= 0.005 * frameRate;
    const std::string rate = onFormatRate ? formatDecimal(frameRate, 0) : formatDecimal(stats.fps, 1);

    const std::string model = timings.modelFPS > 0 ? formatText(" · model %.0f", {timings.modelFPS}) : "";
    const std::string latency = timings.latencyMs > 0
        ? formatText(l10n.string(" · trễ %.0f ms · %d luồng"), {timings.latencyMs, stats.workers})
        : "";
    std::string format;
    if (stats.activeFormat.width >= 1) {
        format = " · " + label(stats.activeFormat);
    } else if (timings.resolutionWidth != 0 || timings.resolutionHeight != 0) {
        const auto whole = [](double v) { return std::to_string(std::isfinite(v) ? int64_t(v) : 0); };
        format = " · " + formatText(l10n.string("%@×%@"), {whole(timings.resolutionWidth), whole(timings.resolutionHeight)});
    }
    const std::string drops =
        timings.dropped >= 1 ? formatText(l10n.string(" · rớt %@"), {std::to_string(timings.dropped)}) : "";
    const std::string sharing = stats.sharedWith >= 1 ? " · chung " + std::to_string(stats.sharedWith + 1) : "";

    return formatText("out %@ fps%@%@ · %.0f ms%@%@%@",
                      {rate, model, latency, timings.inferenceMs + timings.gpuMs, format, drops, sharing});
}

}  // namespace veltrin::ui
