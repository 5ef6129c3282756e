// The channel's engines and its live settings updates: which engine family loadEngine()
// installs in the pipeline, and what a settings edit on a running channel sets off.
//
// On this system the camera background effect of the operating system does not exist: it
// reads as switched off (never as a system too old for it), so the system-effect name
// installs the solid-backdrop keyer, whose own fallback road (own engine, RVM, the Vision
// composite engine on the person model) keys people when no backdrop is found. MatAnyone 2
// needs no newer system here, only its model folder.

#include <algorithm>
#include <cctype>

#include "base/SystemLog.h"
#include "channel/Channel.h"
#include "i18n/Localization.h"
#include "matte/AppleBackgroundEngine.h"
#include "matte/MatAnyoneEngine.h"
#include "matte/RVMEngine.h"
#include "matte/VisionCompositeEngine.h"
#include "video/NDIOutput.h"

namespace veltrin {

namespace {

/// The user-facing text of an engine's error.
std::string describe(const std::exception& error) {
    if (const auto* matAnyone = dynamic_cast<const MatAnyoneError*>(&error)) return matAnyone->description();
    return error.what();
}

bool containsMatAnyone(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return lower.find("matanyone") != std::string::npos;
}

bool sameSource(const std::optional<SourceDescriptor>& a, const std::optional<SourceDescriptor>& b) { return a == b; }

}  // namespace

void Channel::loadEngine(const std::optional<std::string>& modelFileName) {
    if (m_environment.installEngines) {
        m_environment.installEngines(*m_pipeline, modelFileName);
    } else {
        installChoice(modelFileName);
    }
    std::lock_guard guard(m_maskLock);
    m_inferenceTimestamps.clear();
}

void Channel::installChoice(const std::optional<std::string>& modelFileName) {
    const auto& choice = m_environment.engines;
    const std::string name = modelFileName.value_or("");
    m_engineFallbackNote.reset();
    // One slot of an engine that keeps state between frames.
    auto installSingle = [&](const std::function<std::shared_ptr<MatteEngine>()>& make) {
        m_pipeline->setEngines([make](int) { return make(); }, false, 1);
        m_stats.autoTierNote.reset();
    };

    if (name == ChannelSettings::appleBackgroundEngine) {
        try {
            installSingle(choice.systemKeyer ? choice.systemKeyer
                                             : [] { return std::make_shared<AppleBackgroundEngine>(); });
            return;
        } catch (const std::exception& error) {
            SystemLog::write("Veltrin: tách nền macOS không nạp được (" + describe(error) + ") — dùng RVM");
            m_engineFallbackNote = describe(error);
        }
    }

    if (name == "builtin:matanyone2" || containsMatAnyone(name)) {
        const bool present = choice.matAnyoneModels ? choice.matAnyoneModels()
                                                    : MatAnyoneSupport::modelsDirectory().has_value();
        if (present) {
            try {
                installSingle(choice.matAnyone ? choice.matAnyone : [] { return std::make_shared<MatAnyoneEngine>(); });
                return;
            } catch (const std::exception& error) {
                SystemLog::write("Veltrin: MatAnyone 2 không nạp được (" + describe(error) + ") — dùng RVM");
                m_engineFallbackNote = describe(error);
            }
        } else {
            m_engineFallbackNote = MatAnyoneError(MatAnyoneError::Kind::notBuiltIn).description();
        }
    }

    // The last resort; its failure is the load's.
    const bool rvm = choice.rvmAvailable ? choice.rvmAvailable() : RVMEngine::isAvailable();
    if (rvm) {
        auto make = choice.rvm ? choice.rvm : [](int slot) {
            RVMEngine::Options options;
            options.slot = slot;
            return std::shared_ptr<MatteEngine>(std::make_shared<RVMEngine>(std::move(options)));
        };
        m_pipeline->setEngines(make, false, 1);
    } else {
        // Stateless: the pipeline spreads it over 2, processors / 4 or 6 slots.
        m_pipeline->setEngine(choice.composite ? choice.composite : [] { return std::make_shared<VisionCompositeEngine>(); },
                              true);
    }
}

void Channel::update(const ChannelSettings& settings) {
    ChannelSettings next = settings.forProcessing();
    ChannelSettings old;
    {
        std::lock_guard guard(m_settingsLock);
        old = std::exchange(m_settings, next);
    }
    // At once: the work queue hands the output flag over before its next publish.
    m_ndiUnpremultiply = next.backgroundMode == BackgroundMode::alpha;
    m_pipeline->setLowLatency(next.lowLatency);

    const bool sourceChanged = !sameSource(old.source, next.source);
    const bool restart = sourceChanged || old.formatPreference != next.formatPreference ||
                         maxPixels(old.quality) != maxPixels(next.quality);
    const bool engine = old.modelFileName != next.modelFileName || old.syncMask != next.syncMask;
    const bool outputs = old.rawOutputEnabled != next.rawOutputEnabled ||
                         old.cameraShareEnabled != next.cameraShareEnabled ||
                         old.syphonEnabled != next.syphonEnabled || old.ndiEnabled != next.ndiEnabled ||
                         old.virtualCameraEnabled != next.virtualCameraEnabled || old.syphonName != next.syphonName ||
                         old.ndiName != next.ndiName;
    if (engine) onWorkQueue([](Channel& self) { self.m_engineLoaded = false; });

    if (restart) {
        switchSource(sourceChanged && next.sourceTransition == SourceTransition::fade);
        return;
    }
    if (engine) {
        int64_t token = 0;
        {
            std::lock_guard guard(m_lifecycleLock);
            token = ++m_generation;
        }
        onWorkQueue([token, modelFileName = next.modelFileName](Channel& self) {
            if (self.generation() != token) return;
            if (self.isWantedRunning()) {
                self.runStart(token);
                return;
            }
            try {
                self.loadEngine(modelFileName);
                self.m_engineLoaded = true;
            } catch (const std::exception& error) {
                self.m_stats.lastErrorText = describe(error);
                self.publishStats();
            }
        });
    }
    if (outputs) onWorkQueue([](Channel& self) { self.applyOutputs(); });
}

}  // namespace veltrin
