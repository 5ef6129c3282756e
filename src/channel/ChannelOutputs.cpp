// The channel's outputs: which of the eight run, under which names, and the side-by-side
// picture (the unkeyed source left, the keyed result right) for the pair outputs.
//
// An output already running under the wanted name is left alone, so receivers stay connected
// across settings edits; a rename is a stop and a start under the new name. A failed start
// leaves the output stopped and its text in lastErrorText; the next pass tries again.
// Frame sharing carries BGRA pictures only, so the side-by-side picture of either output is
// built from two BGRA pictures of one size and skipped otherwise.

#include <cstring>

#include "channel/Channel.h"
#include "i18n/Localization.h"
#include "video/NDIOutput.h"
#include "video/SyphonOutput.h"

namespace veltrin {

void Channel::applyOutputs() {
    const ChannelSettings settings = settingsCopy();
    std::vector<std::string> failures;
    auto apply = [&](OutputRole role, bool enabled, const std::string& name) {
        Output& output = m_outputs[size_t(role)];
        if (!output.sink) return;
        if (!enabled) {
            if (output.sink->isRunning()) output.sink->stop();
            output.runningName.reset();
            return;
        }
        if (output.sink->isRunning() && output.runningName == name) return;
        if (output.sink->isRunning()) output.sink->stop();
        try {
            output.sink->start(name);
            output.runningName = name;
        } catch (const OutputError& error) {
            output.runningName.reset();
            failures.push_back(error.description());
        }
    };
    auto unpremultiplyOff = [&](OutputRole role) {
        if (auto* ndi = dynamic_cast<NDIOutput*>(sink(role))) ndi->setUnpremultiply(false);
    };
    const std::string raw = Localization::shared().string(" Gốc");
    apply(OutputRole::syphon, settings.syphonEnabled, settings.syphonName);
    apply(OutputRole::ndi, settings.ndiEnabled, settings.ndiName);
    apply(OutputRole::rawSyphon, settings.rawOutputEnabled, settings.syphonName + raw);
    apply(OutputRole::pairSyphon, settings.syphonEnabled, settings.syphonName + " Kép");
    apply(OutputRole::cameraSyphon, settings.cameraShareEnabled,
          settings.syphonName + " Camera");
    unpremultiplyOff(OutputRole::cameraNDI);
    apply(OutputRole::cameraNDI, settings.cameraShareEnabled, settings.ndiName + " Camera");
    unpremultiplyOff(OutputRole::rawNDI);
    apply(OutputRole::rawNDI, settings.rawOutputEnabled, settings.ndiName + " Gốc");
    apply(OutputRole::pairNDI, settings.ndiEnabled, settings.ndiName + " Kep");

    std::string joined;
    for (const auto& failure : failures) joined += (joined.empty() ? "" : " · ") + failure;
    m_outputFailures = joined;
    if (failures.empty()) {
        m_stats.lastErrorText.reset();
    } else {
        m_stats.lastErrorText = joined;
    }
    publishStats();
}

void Channel::stopOutputs() {
    for (auto& output : m_outputs) {
        if (output.sink) output.sink->stop();
        output.runningName.reset();
    }
}

void Channel::publishPair(const TextureRef& base, const TextureRef& keyed) {
    const int w = keyed->width();
    const int h = keyed->height();
    if (base->width() != w || base->height() != h || base->format() != keyed->format() ||
        keyed->format() != TextureFormat::bgra8Unorm || base->storage() != TexelStorage::u8x4 ||
        keyed->storage() != TexelStorage::u8x4 || !base->hasRows() || !keyed->hasRows()) {
        return;
    }
    if (!m_pairPool || m_pairPool->width() != 2 * w || m_pairPool->height() != h) {
        // At least 3, so that a send in flight and the next picture do not compete.
        m_pairPool = std::make_unique<PixelBufferPool>(2 * w, h, PixelFormat::bgra, 3);
    }
    const auto pair = m_pairPool->acquire();
    if (!pair) return;
    const size_t rowBytes = size_t(w) * 4;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = pair->row(y);
        std::memcpy(row, base->row(y), rowBytes);
        std::memcpy(row + rowBytes, keyed->row(y), rowBytes);
    }
    if (auto* sharing = dynamic_cast<SyphonOutput*>(sink(OutputRole::pairSyphon)); sharing && sharing->hasClients()) {
        sharing->send(*pair);
    }
    auto* pairNDI = dynamic_cast<NDIOutput*>(sink(OutputRole::pairNDI));
    if (pairNDI && pairNDI->hasReceivers()) {
        if (auto* main = dynamic_cast<NDIOutput*>(sink(OutputRole::ndi))) pairNDI->setFrameRate(main->frameRate());
        pairNDI->sendAsync(pair, nullptr);
    }
}

}  // namespace veltrin
