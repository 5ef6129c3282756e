#include "matte/AppleBackgroundEngine.h"

#include <utility>
#include <vector>

#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "matte/ModelRuntime.h"
#include "matte/PersonSegmenters.h"
#include "matte/RVMEngine.h"
#include "matte/SolidBackdropKey.h"
#include "matte/Veltrin.h"
#include "matte/VisionCompositeEngine.h"

namespace veltrin {

KeyerFallback makeOwnEngineFallback(VeltrinEngine::Options options) {
    auto engine = std::make_unique<VeltrinEngine>(std::move(options));
    VeltrinEngine* own = engine.get();
    return {std::move(engine), "veltrin", [own] { return own->timingText(); }};
}

KeyerFallback makeRVMFallback(RVMEngine::Options options) {
    auto engine = std::make_unique<RVMEngine>(std::move(options));
    engine->setPreferFastest(true);
    RVMEngine* rvm = engine.get();
    return {std::move(engine), "RVM", [rvm] { return rvm->timingText(); }};
}

KeyerFallback makeVisionFallback(VisionCompositeEngine::Options options) {
    // The standard segmenters fall back to background subtraction without the person
    // model; the status then says which file is missing and how to get it.
    std::optional<std::string> missing;
    if (!options.segmenters) missing = PersonSegmenters::missingModelNote(PersonSegmenters::modelFolder());
    auto engine = std::make_unique<VisionCompositeEngine>(std::move(options));
    const std::string summary = missing ? *missing : engine->displayName();
    std::string name = engine->backendName();
    return {std::move(engine), std::move(name), [summary] { return summary; }};
}

namespace {

/// The RVM files that are there and why they failed: a runtime error names its own file,
/// the engine's own errors are about all of them.
std::string rvmFailureText(const std::exception& error) {
    if (const auto* runtime = dynamic_cast<const ModelRuntimeError*>(&error)) {
        return runtime->file().string() + ": " + runtime->detail();
    }
    std::string files;
    auto add = [&files](const std::string& name) {
        if (const auto file = RVMEngine::modelURL(name)) files += (files.empty() ? "" : ", ") + file->string();
    };
    for (const auto& spec : RVMEngine::variantsOnDisk()) add(spec.name);
    add(RVMEngine::qualityOnDisk().name);
    return files + ": " + error.what();
}

}  // namespace

KeyerFallback makeStandardKeyerFallback() {
    if (Veltrin::isAvailable()) {
        try {
            return makeOwnEngineFallback();
        } catch (const std::exception& error) {
            SystemLog::write(std::string("veltrin không nạp được (") + error.what() + ") — dùng RVM");
        }
    }
    // Without a model file that loads, a new channel still keys people: the segmenter's
    // engine takes the place of an RVM engine that could not load anything. A damaged or
    // foreign RVM file must not stop the channel, so its failure is only logged.
    std::optional<std::string> rvmFailure;
    if (RVMEngine::isAvailable()) {
        try {
            RVMEngine::Options options;
            options.slot = 0;
            return makeRVMFallback(std::move(options));
        } catch (const std::exception& error) {
            rvmFailure = rvmFailureText(error);
        }
    }
    KeyerFallback vision = makeVisionFallback({});
    if (rvmFailure) SystemLog::write("RVM không nạp được (" + *rvmFailure + ") — dùng " + vision.name);
    return vision;
}

AppleBackgroundEngine::AppleBackgroundEngine(Options options)
    : m_displayName(Localization::shared().string("Tách nền phông màu đặc")),
      m_fallback(options.makeFallback ? options.makeFallback() : makeStandardKeyerFallback()),
      m_clock(options.clock ? std::move(options.clock) : Clock::system()) {
    AppleBackground::ensureKeyImage();
}

AppleBackgroundEngine::~AppleBackgroundEngine() = default;

std::optional<MatteResult> AppleBackgroundEngine::makeMatte(const PixelBufferRef& frame) {
    if (!frame) return std::nullopt;
    const double start = m_clock->now();
    // Only BGRA frames are read as four bytes per pixel; any other frame counts as a miss,
    // and while a key is held the grace road sends it to the fallback as well.
    const bool bgra = frame->format() == PixelFormat::bgra;
    if (const auto found = bgra ? SolidBackdropKey::detect(*frame) : std::nullopt) {
        m_missStreak = 0;
        if (!m_key) {
            m_key = found;
        } else {
            const float keep = 1.0f - keySmoothing;
            m_key = KeyColor{keep * m_key->red + keySmoothing * found->red,
                             keep * m_key->green + keySmoothing * found->green,
                             keep * m_key->blue + keySmoothing * found->blue};
        }
        return keyed(*frame, *m_key, start);
    }
    ++m_missStreak;
    if (m_missStreak > graceFrames || !m_key || !bgra) {
        m_key.reset();
        return runFallback(frame);
    }
    return keyed(*frame, *m_key, start);
}

std::optional<MatteResult> AppleBackgroundEngine::runFallback(const PixelBufferRef& frame) {
    auto result = m_fallback.engine->makeMatte(frame);
    std::string summary = m_fallback.summary ? m_fallback.summary() : std::string();
    if (m_fallback.name != "veltrin") {
        summary = formatText(Localization::shared().string(
                                 "Chưa thấy phông màu đặc quanh mép hình (xanh lá, xanh dương hoặc đỏ) — đang dùng %@ · "),
                             {m_fallback.name}) +
                  summary;
    }
    setStatus(std::move(summary), false);
    return result;
}

std::optional<MatteResult> AppleBackgroundEngine::keyed(const PixelBuffer& frame, KeyColor key, double start) {
    auto mask = m_masks.make(frame.width(), frame.height());
    if (!mask) return std::nullopt;
    const auto table = SolidBackdropKey::table(key, personTolerance, backgroundTolerance);
    if (!SolidBackdropKey::apply(table, frame, *mask)) return std::nullopt;
    mask->setAttachment(AppleBackground::keyAttachment, std::vector<float>{key.red, key.green, key.blue});
    const double elapsed = (m_clock->now() - start) * 1000.0;
    setStatus(formatText(Localization::shared().string("Phông màu đặc · nền RGB %.0f,%.0f,%.0f · tách màu %.1f ms"),
                         {key.red * 255.0f, key.green * 255.0f, key.blue * 255.0f, elapsed}),
              true);
    return MatteResult{std::move(mask), elapsed, nullptr, nullptr};
}

void AppleBackgroundEngine::reset() {
    m_fallback.engine->reset();
    m_key.reset();
    m_missStreak = 0;
}

void AppleBackgroundEngine::setStatus(std::string text, bool active) {
    std::lock_guard guard(m_statusLock);
    m_timingText = std::move(text);
    m_active = active;
}

AppleBackgroundEngine::Status AppleBackgroundEngine::status() const {
    std::lock_guard guard(m_statusLock);
    return {m_timingText, m_active};
}

std::string AppleBackgroundEngine::timingText() const { return status().timingText; }

bool AppleBackgroundEngine::active() const { return status().active; }

}  // namespace veltrin
