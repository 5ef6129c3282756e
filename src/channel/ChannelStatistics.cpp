// The channel's statistics: the figures of every drawn frame, handed to the window at most
// four times a second and to the output status board at the same cadence; once a second the
// pipeline's window, the engines' health and timing lines; every 5 s one diagnostics line.
// Everything here runs on the work queue, piggybacking on results: a channel without
// results does none of it.

#include <algorithm>
#include <cstdio>

#include "channel/Channel.h"
#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "matte/AppleBackgroundEngine.h"
#include "matte/MatAnyoneEngine.h"
#include "matte/ModelCatalog.h"
#include "matte/PersonSegmenters.h"
#include "matte/RVMEngine.h"
#include "video/NDIOutput.h"
#include "video/OutputStatusBoard.h"
#include "video/SourceCapabilities.h"

namespace veltrin {

namespace {

constexpr double fpsWindow = 2;
constexpr double modelFpsWindow = 1;
constexpr double statsInterval = 0.25;
constexpr double evaluationInterval = 1;
constexpr double diagnosticsInterval = 5;

/// Drops the stamps older than `window` before `now`.
void trim(std::vector<double>& stamps, double now, double window) {
    stamps.erase(stamps.begin(),
                 std::find_if(stamps.begin(), stamps.end(), [&](double stamp) { return now - stamp <= window; }));
}

bool namesSize(const FormatPreference& preference) {
    return preference.width || preference.height || preference.frameRate;
}

}  // namespace

std::string Channel::maskFailureText() {
    return Localization::shared().string(
        "Model không trả mask liên tục — output đang giữ khung sạch cuối. Thử tắt/bật tách nền hoặc khởi động lại app.");
}

void Channel::resetFrameStatistics() {
    m_frameTimestamps.clear();
    std::lock_guard guard(m_maskLock);
    m_inferenceTimestamps.clear();
}

void Channel::updateStats(const PixelBuffer& frame) {
    const double now = m_environment.clock->now();
    m_frameTimestamps.push_back(now);
    trim(m_frameTimestamps, now, fpsWindow);
    if (m_frameTimestamps.size() >= 2 && now > m_frameTimestamps.front()) {
        m_stats.fps = double(m_frameTimestamps.size() - 1) / (now - m_frameTimestamps.front());
    }
    m_stats.gpuMs = m_renderer->lastGPUMilliseconds();
    m_stats.dropped = m_dropped;
    m_stats.width = frame.width();
    m_stats.height = frame.height();
    m_stats.connected = true;
    m_stats.portHeld = false;
    m_stats.cameraPermission = 0;

    const ChannelSettings settings = settingsCopy();
    std::optional<ActiveFormat> running;
    if (m_subscribedSource) {
        running = m_registry.activeFormat(*m_subscribedSource);
        if (const auto preference = m_registry.runningPreference(*m_subscribedSource)) {
            m_stats.formatOverridden =
                namesSize(settings.formatPreference) && *preference != settings.formatPreference;
        }
    }
    ActiveFormat format = running.value_or(ActiveFormat{});
    if (format.frameRate < 1) format.frameRate = m_rateEstimator.rate();
    if (format.fourCC.empty()) format.fourCC = fourCCString(frame.format());
    format.width = frame.width();
    format.height = frame.height();
    m_stats.activeFormat = format;

    const double rate = format.frameRate > 1 ? format.frameRate : m_stats.fps;
    if (rate > 1) {
        if (auto* ndi = dynamic_cast<NDIOutput*>(sink(OutputRole::ndi))) ndi->setFrameRate(rate);
        const double budget = EngineFeatures::budgetForRate(rate, m_pipeline->activeWorkers());
        // The keyer's fallback is the engine that spends the time when no backdrop is found.
        m_pipeline->forEachEngine([budget](MatteEngine& engine) { EngineFeatures::setBudget(engine, budget); });
    }

    if (now - m_lastStatsPublish < statsInterval) return;
    m_lastStatsPublish = now;
    retryFailedOutputsIfDue(now);
    publishStats();
    if (settings.syphonEnabled || settings.ndiEnabled) {
        OutputStatusBoard::Entry entry;
        entry.fps = format.frameRate > 1 ? format.frameRate : FrameRateEstimator::snap(m_stats.fps);
        entry.out = m_stats.fps;
        entry.width = frame.width();
        entry.height = frame.height();
        entry.matte = settings.matteEnabled;
        entry.outputs = m_stats.outputs;
        m_statusBoard.update(settings.syphonName, entry);
    }
}

// Every mask counts in the model rate, also one another channel's engine run made for this
// one (a channel that follows a leader on the same source runs none of its own): otherwise
// a follower's rate, and its engine time, would stand at whatever they were when it last ran
// its engine. The time shown is that of the run that made the last mask, the leader's for a
// follower.
void Channel::recordInference(double milliseconds) {
    const double now = m_environment.clock->now();
    size_t count = 0;
    {
        std::lock_guard guard(m_maskLock);
        m_inferenceTimestamps.push_back(now);
        trim(m_inferenceTimestamps, now, modelFpsWindow);
        count = m_inferenceTimestamps.size();
    }
    if (milliseconds > 0) m_stats.inferenceMs = milliseconds;
    m_stats.modelFPS = double(count);
    m_stats.engineError.reset();
}

void Channel::evaluatePipelineIfDue() {
    const double now = m_environment.clock->now();
    if (now - m_lastEvaluation < evaluationInterval) return;
    m_lastEvaluation = now;
    const auto evaluation = m_pipeline->evaluate();
    m_stats.workers = evaluation.workers;
    m_stats.latencyMs = evaluation.delayMs;
    m_stats.dropRatio = evaluation.dropRate;
    m_stats.repeatRatio = evaluation.repeatRate;

    std::optional<std::string> matAnyoneError;
    std::string detail;
    m_pipeline->forEachEngine([&](MatteEngine& engine) {
        std::string line;
        if (auto* rvm = dynamic_cast<RVMEngine*>(&engine)) {
            line = rvm->timingText();
        } else if (auto* matAnyone = dynamic_cast<MatAnyoneEngine*>(&engine)) {
            if (!matAnyoneError) matAnyoneError = matAnyone->lastError();
            line = matAnyone->timingText();
        } else if (auto* keyer = dynamic_cast<AppleBackgroundEngine*>(&engine)) {
            line = keyer->timingText();
        } else {
            return;
        }
        detail += (detail.empty() ? "" : "\n") + line;
    });
    if (matAnyoneError) {
        m_stats.engineError = matAnyoneError;
    } else if (m_engineFallbackNote) {
        m_stats.engineError = m_engineFallbackNote;
    } else if (m_consecutiveMaskFailures >= maskFailureLimit) {
        m_stats.engineError = maskFailureText();
    } else {
        m_stats.engineError.reset();
    }
    m_stats.engineDetail = detail.empty() ? std::nullopt : std::optional<std::string>(detail);
    const auto plate = m_pipeline->plateStatus();
    m_stats.plateCoverage = plate ? plate->first : 0.0f;
    m_stats.plateCaptured = plate ? plate->second : 0.0f;

    if (now - m_lastDiagnostics >= diagnosticsInterval) {
        m_lastDiagnostics = now;
        std::string engines = m_stats.engineDetail.value_or("");
        for (size_t at = 0; (at = engines.find('\n', at)) != std::string::npos;) {
            engines.replace(at, 1, " | ");
            at += 3;
        }
        // The name and the texts are arguments, never part of the format.
        char figures[512];
        std::snprintf(figures, sizeof figures,
                      "out %.1f fps · model %.1f fps · infer %.1f ms · gpu %.1f ms · delay %.0f ms · workers %ld · "
                      "drop %.1f%% · plate %.0f%% (captured %.0f%%) · ",
                      m_stats.fps, m_stats.modelFPS, m_stats.inferenceMs, m_stats.gpuMs, m_stats.latencyMs,
                      long(m_stats.workers), m_stats.dropRatio * 100, double(m_stats.plateCoverage) * 100,
                      double(m_stats.plateCaptured) * 100);
        diagnostics("[" + name() + "] " + figures + label(m_stats.activeFormat) + " · " + engines);
    }

    const bool rvm = m_environment.engines.rvmAvailable ? m_environment.engines.rvmAvailable() : RVMEngine::isAvailable();
    if (rvm) {
        m_stats.autoTierNote.reset();
    } else {
        m_stats.autoTierNote =
            formatText(Localization::shared().string(
                           "RVM chưa được cài — đang tạm dùng %@ (dễ chớp hơn). Đặt rvm720.onnx vào %@."),
                       {PersonSegmenters::title(PersonSegmenters::modelFolder()), ModelCatalog::userModelsFolder().string()});
    }
}

Channel::RoadState Channel::roadState() const {
    RoadState state{m_dropped, m_consecutiveMaskFailures, m_matteMixLinear, m_transitionStart, m_engineFallbackNote, {}};
    for (size_t role = 0; role < outputRoleCount; ++role) state.runningNames[role] = m_outputs[role].runningName;
    return state;
}

Channel::Preview Channel::preview() const {
    std::lock_guard guard(m_previewLock);
    return m_preview;
}

}  // namespace veltrin
