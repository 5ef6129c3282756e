// The migration steps and launch normalisation of AppSettings: documents written by older
// builds are brought to today's defaults once each, guided by the counters they carry.

#include <cctype>
#include <cmath>

#include "settings/AppSettings.h"

namespace veltrin {

namespace {
// A tolerance instead of equality lets a value that is off by rounding still match: 0.3004 counts
// as 0.3, 0.301 does not.
bool nearly(float value, float target) { return std::fabs(value - target) < 0.0005f; }

bool namesMatAnyone(const std::string& engine) {
    if (engine == ChannelSettings::matAnyoneEngine) return true;
    std::string lower = engine;
    // The cast is needed because tolower is undefined for negative char values, which non-ASCII
    // bytes can be.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("matanyone") != std::string::npos;
}

// Leaves the channel without a model name; other engines' names are kept.
void clearMatAnyone(ChannelSettings& channel) {
    if (channel.modelFileName && namesMatAnyone(*channel.modelFileName)) channel.modelFileName.reset();
}

// Stage k of the best-defaults migration; runs for a stored counter v when v <= k.
void runBestDefaultsStage(int stage, ChannelSettings& c) {
    // Later stages override earlier ones, so they must run in ascending order. From counter 0, the
    // zone is switched on by stage 0 and off again by stage 1, though its bounds remain, and
    // background learning goes on in stage 2 and off in stage 3.
    switch (stage) {
        case 0:
            c.keepAttached = true;
            c.solidMask = true;
            c.junkFilter = true;
            c.motionHarden = 1.0f;
            c.ledZoneEnabled = true;
            c.ledZoneLeft = 0.0;
            c.ledZoneTop = 0.0;
            c.ledZoneRight = 1.0;
            c.ledZoneBottom = 0.6;
            c.personScale = "auto";
            c.captureColor = "auto";
            c.lowLatency = true;
            break;
        case 1: c.ledZoneEnabled = false; break;
        case 2:
            clearMatAnyone(c);
            c.backgroundLearning = true;
            break;
        case 3:
            clearMatAnyone(c);
            c.backgroundLearning = false;
            break;
        case 4:
            // Only channels with a source of this kind change here; stage 5 then sets the same
            // engine on all channels.
            if (c.source && c.source->kind == SourceKind::avfoundation) {
                c.modelFileName = ChannelSettings::appleBackgroundEngine;
            }
            break;
        case 5: c.modelFileName = ChannelSettings::appleBackgroundEngine; break;
        default: break;
    }
}
}  // namespace

// Five independent blocks, each comparing its own counter and raising it once its channels are
// done, so a second call finds nothing to do. The result reports that a block ran, even with an
// empty channel list.
bool AppSettings::migrateMatteTuning() {
    bool ran = false;
    if (sharpVersion < currentSharpVersion) {
        for (ChannelSettings& c : channels) {
            // Only a value still near 0.3 is moved; a width of 0.25, for example, is kept.
            if (nearly(c.transitionWidth, 0.3f)) c.transitionWidth = 0.2f;
            if (nearly(c.featherSigma, 0.8f)) c.featherSigma = 0.5f;
        }
        sharpVersion = currentSharpVersion;
        ran = true;
    }
    if (lowLatencyVersion < currentLowLatencyVersion) {
        for (ChannelSettings& c : channels) c.lowLatency = true;
        lowLatencyVersion = currentLowLatencyVersion;
        ran = true;
    }
    if (bestDefaultsVersion < currentBestDefaultsVersion) {
        const int64_t stored = bestDefaultsVersion;
        for (int stage = 0; stage < currentBestDefaultsVersion; ++stage) {
            // With a stored counter of 3, stages 0 to 2 are skipped and 3 to 5 run. Each stage
            // finishes on all channels before the next begins.
            if (stored > stage) continue;
            for (ChannelSettings& c : channels) runBestDefaultsStage(stage, c);
        }
        bestDefaultsVersion = currentBestDefaultsVersion;
        ran = true;
    }
    // There are no intermediate steps here: a counter of 0 and one of 3 both lead to the same full
    // matte reset.
    if (matteTuningVersion < currentMatteTuningVersion) {
        for (ChannelSettings& c : channels) c.resetMatte();
        matteTuningVersion = currentMatteTuningVersion;
        ran = true;
    }
    if (outputsVersion < currentOutputsVersion) {
        for (ChannelSettings& c : channels) {
            c.cameraShareEnabled = false;
            c.rawOutputEnabled = false;
        }
        outputsVersion = currentOutputsVersion;
        ran = true;
    }
    return ran;
}

bool AppSettings::normalizeForLaunch() {
    // The copy is taken before any change, because the return value is a comparison of whole
    // channels rather than a record of assignments.
    const std::vector<ChannelSettings> before = channels;
    for (ChannelSettings& c : channels) {
        c.matteEnabled = true;
        // Runs before the fixed values below, so those hold whatever the reset leaves.
        // motionHarden therefore ends at 0 here, even where best-defaults stage 0 had set it to 1.
        c.resetMatte();
        c.lowLatency = true;
        c.outputFrameRate = 0.0;
        c.solidMask = true;
        c.junkFilter = true;
        c.keepAttached = true;
        c.motionHarden = 0.0f;
        // Only the mask view is replaced; other background modes survive the launch.
        if (c.backgroundMode == BackgroundMode::maskOnly) c.backgroundMode = BackgroundMode::alpha;
    }
    return channels != before;
}

}  // namespace veltrin
