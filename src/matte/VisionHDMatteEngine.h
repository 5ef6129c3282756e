#pragma once
// Instance segmentation alone, for people or for every foreground object: the union of all
// instances the segmenter finds, at a working resolution that adapts to the time budget.
// Nothing in the system builds it; it takes the composite engine's sizes, budget and name.
//
// Threading: one slot queue; budgetMilliseconds may be written from the channel's queue.
// reset() clears the streaks and keeps the working size and the budget.
// Errors: makeMatte() never throws; a failed segmentation gives no result and one
// developer log line; instances that cannot be had give an all-zero mask.

#include <memory>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "matte/AdaptiveResolution.h"
#include "matte/MatteEngine.h"
#include "matte/PersonSegmenter.h"
#include "matte/VisionEngineCore.h"

namespace veltrin {

class VisionHDMatteEngine final : public BudgetedMatteEngine {
public:
    enum class Subject { people, foreground };

    struct Options {
        PersonSegmenter::Factory segmenters;  ///< empty: PersonSegmenters::factory()
        std::shared_ptr<Clock> clock;         ///< null: the system clock
    };

    explicit VisionHDMatteEngine(Subject subject);
    VisionHDMatteEngine(Subject subject, Options options);
    ~VisionHDMatteEngine() override;

    std::string displayName() const override { return m_displayName; }
    std::string backendName() const { return m_core.backendName; }
    Subject subject() const { return m_subject; }
    /// For foreground objects on a backend that finds people only: the translated text
    /// saying so (also logged once at creation); its masks then stay empty.
    const std::optional<std::string>& unavailableText() const { return m_unavailable; }

    std::optional<MatteResult> makeMatte(const PixelBufferRef& frame) override;
    void reset() override;

    const AdaptiveResolution& resolution() const { return m_core.resolution; }

private:
    Subject m_subject;
    std::string m_displayName;
    VisionEngineCore m_core;
    std::optional<std::string> m_unavailable;
};

}  // namespace veltrin
