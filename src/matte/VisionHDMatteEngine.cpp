#include "matte/VisionHDMatteEngine.h"

#include "base/SystemLog.h"
#include "i18n/Localization.h"
#include "matte/MaskOps.h"
#include "matte/PersonSegmenters.h"
#include "matte/VisionSegmentation.h"

namespace veltrin {

VisionHDMatteEngine::VisionHDMatteEngine(Subject subject) : VisionHDMatteEngine(subject, Options{}) {}

VisionHDMatteEngine::VisionHDMatteEngine(Subject subject, Options options)
    : BudgetedMatteEngine(AdaptiveResolution::standard().budgetMilliseconds),
      m_subject(subject),
      m_displayName(Localization::shared().string("Tự động — mọi người + vật cầm")),
      m_clock(options.clock ? std::move(options.clock) : Clock::system()) {
    const auto& factory = options.segmenters ? options.segmenters : PersonSegmenters::factory();
    m_segmenter = factory();
    m_backendName = segmenterName(m_segmenter.get());
}

VisionHDMatteEngine::~VisionHDMatteEngine() = default;

void VisionHDMatteEngine::reset() {
    m_resolution.slowStreak = 0;
    m_resolution.fastStreak = 0;
}

std::optional<MatteResult> VisionHDMatteEngine::makeMatte(const PixelBufferRef& frame) {
    const double start = m_clock->now();
    if (!frame || frame->width() <= 0 || frame->height() <= 0) return std::nullopt;
    PixelBufferRef picture = m_scaler.scaled(frame, m_resolution.longSide());
    if (!picture) return std::nullopt;
    SegmentationRequest request;
    request.person = false;
    request.instances = m_subject == Subject::people ? InstanceSubject::people : InstanceSubject::foreground;
    Segmentation segmentation = segmentGuarded(m_segmenter.get(), *picture, request);
    if (segmentation.error) {
        SystemLog::write(m_backendName + " HD lỗi: " + *segmentation.error);
        return std::nullopt;
    }
    PixelBufferRef mask = m_masks.make(picture->width(), picture->height());
    if (!mask) return std::nullopt;
    bool filled = false;
    if (segmentation.instances) {
        const auto all = segmentation.instances->allInstances();
        if (!all.empty()) {
            PixelBufferRef scaled = segmentation.instances->scaledMask(all);
            filled = scaled && MaskOps::copy(*scaled, *mask);
        }
    }
    if (!filled) mask->fill(0);
    removeStrayRegions(*mask, nullptr);

    const double milliseconds = (m_clock->now() - start) * 1000.0;
    m_resolution.budgetMilliseconds = budgetMilliseconds();
    m_resolution.record(milliseconds, m_displayName);
    MatteResult result;
    result.mask = std::move(mask);
    result.inferenceMilliseconds = milliseconds;
    return result;
}

}  // namespace veltrin
