// The channel's outputs: which of the eight run, under which names, and the side-by-side
// picture (the unkeyed source left, the keyed result right) for the pair outputs.
//
// An output already running under the wanted name is left alone, so receivers stay connected
// across settings edits; a rename is a stop and a start under the new name. A failed start
// leaves the output stopped and its text in lastErrorText; the next pass tries again.
// Frame sharing carries BGRA pictures only, so the side-by-side picture of either output is
// built from two BGRA pictures of one size and skipped otherwise.

#include <algorithm>
#include <cstring>

#include "channel/Channel.h"
#include "i18n/Localization.h"
#include "video/NDIOutput.h"
#include "video/SyphonOutput.h"

namespace veltrin {

namespace {

/// One output the settings decide on: whether it is wanted and under which name.
struct OutputWish {
    Channel::OutputRole role;
    bool enabled;
    std::string name;
};

/// The outputs in the order they are started.
std::vector<OutputWish> outputWishes(const ChannelSettings& settings) {
    using Role = Channel::OutputRole;
    const std::string raw = Localization::shared().string(" Gốc");
    return {
        {Role::syphon, settings.syphonEnabled, settings.syphonName},
        {Role::ndi, settings.ndiEnabled, settings.ndiName},
        {Role::rawSyphon, settings.rawOutputEnabled, settings.syphonName + raw},
        {Role::pairSyphon, settings.syphonEnabled, settings.syphonName + " Kép"},
        {Role::cameraSyphon, settings.cameraShareEnabled, settings.syphonName + " Camera"},
        {Role::cameraNDI, settings.cameraShareEnabled, settings.ndiName + " Camera"},
        {Role::rawNDI, settings.rawOutputEnabled, settings.ndiName + " Gốc"},
        {Role::pairNDI, settings.ndiEnabled, settings.ndiName + " Kep"},
    };
}

bool isFrameSharing(Channel::OutputRole role) {
    using Role = Channel::OutputRole;
    return role == Role::syphon || role == Role::rawSyphon || role == Role::pairSyphon || role == Role::cameraSyphon;
}

}  // namespace

void Channel::applyOutputs() {
    std::vector<std::string> failures;
    for (const OutputWish& wish : outputWishes(settingsCopy())) {
        Output& output = m_outputs[size_t(wish.role)];
        if (!output.sink) continue;
        if (wish.role == OutputRole::cameraNDI || wish.role == OutputRole::rawNDI) {
            if (auto* ndi = dynamic_cast<NDIOutput*>(output.sink.get())) ndi->setUnpremultiply(false);
        }
        if (!wish.enabled) {
            if (output.sink->isRunning()) output.sink->stop();
            output.runningName.reset();
            output.startError.reset();
            continue;
        }
        if (output.sink->isRunning() && output.runningName == wish.name) continue;
        if (output.sink->isRunning()) output.sink->stop();
        try {
            output.sink->start(wish.name);
            output.runningName = wish.name;
            output.startError.reset();
        } catch (const OutputError& error) {
            output.runningName.reset();
            output.startError = error.description();
            failures.push_back(*output.startError);
        }
    }

    std::string joined;
    for (const auto& failure : failures) joined += (joined.empty() ? "" : " · ") + failure;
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
        output.startError.reset();
    }
}

void Channel::retryFailedOutputsIfDue(double now) {
    // A daemon that was missing may have started, a runtime may have been installed: the
    // output follows without the user touching a switch. A load that failed is remembered by
    // its loader, so a missing runtime costs nothing to ask again.
    constexpr double retryInterval = 2;
    if (now - m_lastOutputRetry < retryInterval) return;
    m_lastOutputRetry = now;
    const bool failed = std::any_of(m_outputs.begin(), m_outputs.end(),
                                    [](const Output& output) { return output.startError.has_value(); });
    if (failed) applyOutputs();
}

std::vector<OutputReport> Channel::outputReports() const {
    // The frame-sharing outputs share the backend's one connection to its daemon, and only the
    // main output sends every frame (the side-by-side picture is made for a receiver only), so
    // a lost connection the main output found holds for its siblings that wait.
    std::optional<OutputState> sharingLost;
    if (const auto* main = sink(OutputRole::syphon); main && main->isRunning()) {
        if (auto state = main->liveState(); state.kind == OutputState::Kind::notSending) sharingLost = state;
    }
    std::vector<OutputReport> reports;
    for (const OutputWish& wish : outputWishes(settingsCopy())) {
        const Output& output = m_outputs[size_t(wish.role)];
        if (!wish.enabled || !output.sink) continue;
        OutputReport report{isFrameSharing(wish.role) ? OutputReport::Family::frameSharing : OutputReport::Family::ndi,
                            wish.name, {}};
        if (output.startError) {
            report.state = OutputState::notSending(*output.startError);
        } else if (!m_stats.connected || !output.sink->isRunning()) {
            report.state = OutputState::notSending(Localization::shared().string("không có hình từ nguồn"));
        } else {
            report.state = output.sink->liveState();
            if (sharingLost && isFrameSharing(wish.role) && report.state.kind == OutputState::Kind::waiting) {
                report.state = *sharingLost;
            }
        }
        reports.push_back(std::move(report));
    }
    return reports;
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
