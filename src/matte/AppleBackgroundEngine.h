#pragma once
// The default engine of a channel: keys a solid backdrop (green, blue or red) found on the
// border of each frame, and runs a model engine (its fallback) on frames without one.
//
// Every frame, the engine looks for one solid colour on the frame's border
// (SolidBackdropKey). A found colour is smoothed into the held key (a fresh key is taken as
// it is, later ones move 20 % of the way) and the frame is keyed with it; the mask carries
// the key under AppleBackground::keyAttachment. Up to six frames in a row without a colour
// (grace frames) are still keyed with the held key; the seventh, or any miss while no key is
// held, runs the fallback, forgets the key and hands on the fallback's result unchanged.
// The engine infers all this from the picture alone: no camera effect supplies the
// backdrop on this system, so a real backdrop behind the person is what it keys.
//
// The fallback is made by a factory given at construction (makeStandardKeyerFallback()
// by default: the own engine, else RVM, else the Vision composite engine); the pipeline
// reaches it through fallback() to configure its filter.
//
// Threading and lifecycle
// - makeMatte() and reset() run on the one serial queue that owns the engine; the key, the
//   miss streak and the mask pool need no lock.
// - status(), timingText() and active() may be called from any thread [[thread_safe]]:
//   they read under the status lock that makeMatte() writes under.
// - The fallback lives and dies with the engine.
//
// Errors: construction throws what a given fallback factory throws (the standard one does
// not). A frame that cannot be
// keyed (no mask buffer) gives nothing and leaves the status as it was.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "matte/AppleBackground.h"
#include "matte/MaskBufferPool.h"
#include "matte/MatteEngine.h"
#include "matte/RVMEngine.h"
#include "matte/VeltrinEngine.h"
#include "matte/VisionCompositeEngine.h"

namespace veltrin {

/// The engine the keyer runs when it finds no backdrop, and how its status reads.
struct KeyerFallback {
    std::unique_ptr<MatteEngine> engine;
    /// "veltrin" for the own engine (its timing text then stands alone in the status),
    /// otherwise the name of what runs, as the status text shows it.
    std::string name;
    /// The fallback's current timing text, read under the fallback's own lock. [[thread_safe]]
    std::function<std::string()> summary;
};

/// Builds the fallback; throws the error of the engine it could not build.
using KeyerFallbackFactory = std::function<KeyerFallback()>;

/// The own engine as fallback (name "veltrin", summary its timingText). Throws VeltrinError
/// or ModelRuntimeError.
KeyerFallback makeOwnEngineFallback(VeltrinEngine::Options options = {});

/// The RVM engine as fallback (name "RVM", summary its timingText), set to prefer its
/// fastest variant. Throws RVMError or ModelRuntimeError.
KeyerFallback makeRVMFallback(RVMEngine::Options options);

/// The Vision composite engine on the person segmenter as fallback: named after the
/// segmenter backend that really runs; its summary is the engine's display name, or, when
/// the standard segmenters miss the person model, which file is missing and how to get it.
/// Does not throw.
KeyerFallback makeVisionFallback(VisionCompositeEngine::Options options);

/// The standard choice: the own engine when it is available and loads; otherwise the RVM
/// engine for slot 0 when one of its model files exists and loads; otherwise the Vision
/// composite engine, so that a channel without a model file that loads still keys people.
/// An engine that does not load is skipped with a log line naming its file and why. Does
/// not throw.
KeyerFallback makeStandardKeyerFallback();

class AppleBackgroundEngine final : public MatteEngine {
public:
    struct Options {
        KeyerFallbackFactory makeFallback;  ///< empty: makeStandardKeyerFallback
        std::shared_ptr<Clock> clock;       ///< null: Clock::system()
    };

    /// Frames in a row without a detected key that are still keyed with the held key.
    static constexpr int graceFrames = 6;
    static constexpr float personTolerance = 0.06f;
    static constexpr float backgroundTolerance = 0.10f;
    /// Weight of a newly detected colour in the held key.
    static constexpr float keySmoothing = 0.2f;

    /// Builds the fallback, then makes sure the key picture exists (its failure is ignored).
    explicit AppleBackgroundEngine(Options options = {});
    ~AppleBackgroundEngine() override;

    std::string displayName() const override { return m_displayName; }
    std::optional<MatteResult> makeMatte(const PixelBufferRef& frame) override;
    /// Resets the fallback and forgets the key; the status keeps its text.
    void reset() override;

    MatteEngine& fallback() { return *m_fallback.engine; }
    const std::string& fallbackName() const { return m_fallback.name; }

    struct Status {
        std::string timingText;  ///< empty until the first frame
        bool active = false;     ///< the last frame was keyed (not the fallback's)
    };
    /// Both fields as one frame left them. [[thread_safe]]
    Status status() const;
    std::string timingText() const;  ///< [[thread_safe]]
    bool active() const;             ///< [[thread_safe]]

    /// The held key; nothing while the fallback runs or before the first detected key.
    std::optional<KeyColor> key() const { return m_key; }
    int missStreak() const { return int(m_missStreak); }

private:
    std::optional<MatteResult> keyed(const PixelBuffer& frame, KeyColor key, double start);
    std::optional<MatteResult> runFallback(const PixelBufferRef& frame);
    void setStatus(std::string text, bool active);

    const std::string m_displayName;
    KeyerFallback m_fallback;
    std::shared_ptr<Clock> m_clock;

    // Slot queue only.
    MaskBufferPool m_masks;
    std::optional<KeyColor> m_key;
    int64_t m_missStreak = 0;

    mutable std::mutex m_statusLock;
    std::string m_timingText;
    bool m_active = false;
};

}  // namespace veltrin
