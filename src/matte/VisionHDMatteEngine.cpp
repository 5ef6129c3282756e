/*
 * Builds a matte from instance masks alone. makeMatte() scales the frame through the shared core,
 * asks the segmenter for people or foreground instances, merges all it finds into one pooled mask,
 * drops stray regions and reports the elapsed time. A segmenter error ends the frame without a
 * result, whereas finding no instance still yields a mask.
 */
#include "matte/VisionHDMatteEngine.h"

#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "matte/MaskOps.h"
#include "matte/VisionSegmentation.h"

namespace veltrin {

VisionHDMatteEngine::VisionHDMatteEngine(Subject subject) : VisionHDMatteEngine(subject, Options{}) {}

VisionHDMatteEngine::VisionHDMatteEngine(Subject subject, Options options)
    : BudgetedMatteEngine(AdaptiveResolution::standard().budgetMilliseconds),
      m_subject(subject),
      m_displayName(Localization::shared().string("Tự động — mọi người + vật cầm")),
      m_core(options.segmenters, std::move(options.clock)) {
    // A foreground engine on a people-only backend is still built and can still be called; the
    // text only tells the user why nothing is found.
    if (subject == Subject::foreground && m_core.segmenter && !m_core.segmenter->findsForegroundObjects()) {
        m_unavailable = formatText(
            Localization::shared().string("Tách mọi vật thể tiền cảnh không có với %@ — backend này chỉ tách được người."),
            {m_core.backendName});
        SystemLog::write(*m_unavailable);
    }
}

VisionHDMatteEngine::~VisionHDMatteEngine() = default;

void VisionHDMatteEngine::reset() { m_core.reset(); }

std::optional<MatteResult> VisionHDMatteEngine::makeMatte(const PixelBufferRef& frame) {
    const double start = m_core.clock->now();
    PixelBufferRef picture = m_core.workingPicture(frame);
    if (!picture) return std::nullopt;
    SegmentationRequest request;
    request.person = false;
    request.instances = m_subject == Subject::people ? InstanceSubject::people : InstanceSubject::foreground;
    Segmentation segmentation = segmentGuarded(m_core.segmenter.get(), *picture, request);
    if (segmentation.error) {
        SystemLog::write(m_core.backendName + " HD lỗi: " + *segmentation.error);
        return std::nullopt;
    }
    PixelBufferRef mask = m_core.masks.make(picture->width(), picture->height());
    if (!mask) return std::nullopt;
    bool filled = false;
    if (segmentation.instances) {
        const auto all = segmentation.instances->allInstances();
        if (!all.empty()) {
            PixelBufferRef scaled = segmentation.instances->scaledMask(all);
            // Stays false when there are no instances, the union cannot be made or the copy fails.
            filled = scaled && MaskOps::copy(*scaled, *mask);
        }
    }
    // The mask comes from a pool, so its pixels are cleared explicitly when nothing was copied
    // over them.
    if (!filled) mask->fill(0);
    removeStrayRegions(*mask, nullptr);

    // Frames that returned early above never reach this point and so do not influence the working
    // size.
    const double milliseconds = m_core.finishFrame(start, budgetMilliseconds(), m_displayName);
    MatteResult result;
    result.mask = std::move(mask);
    result.inferenceMilliseconds = milliseconds;
    return result;
}

}  // namespace veltrin
