/*
 * Builds a mask of the people in a frame plus the foreground objects lying mostly beside them.
 * makeMatte() segments a working picture, copies the person mask, joins in the instances chosen on
 * a coarse grid, blends the result with the last mask moved along the picture's motion, and then
 * removes stray regions. m_previous carries the blend from frame to frame, so frames must come in
 * order.
 */
#include "matte/VisionCompositeEngine.h"

#include <algorithm>
#include <cmath>

#include "base/SystemLog.h"
#include "i18n/Localization.h"
#include "matte/MaskOps.h"
#include "matte/ViewMotion.h"
#include "matte/VisionSegmentation.h"

namespace veltrin {

namespace {

constexpr int nearCells = 2;
constexpr int heldObjectRadius = 8;
constexpr int keyHalf = 128;  // a mask value from here up counts as keyed
constexpr int keyBand = 12;   // how far past one half a pixel must go to change sides

}  // namespace

VisionCompositeEngine::VisionCompositeEngine() : VisionCompositeEngine(Options{}) {}

VisionCompositeEngine::VisionCompositeEngine(Options options)
    : BudgetedMatteEngine(AdaptiveResolution::standard().budgetMilliseconds),
      m_displayName(Localization::shared().string("Tự động — mọi người + vật cầm")),
      m_core(options.segmenters, std::move(options.clock)),
      m_follower(std::make_unique<MaskFollower>()) {
    if (m_core.segmenter) m_core.segmenter->setQuality(SegmentationQuality::balanced);
}

VisionCompositeEngine::~VisionCompositeEngine() = default;

void VisionCompositeEngine::holdLongSide(int longSide) {
    m_core.resolution.longSides = {longSide};
    // The index has to return to 0: one left over from a longer list would point past the single
    // entry.
    m_core.resolution.index = 0;
}

void VisionCompositeEngine::reset() {
    m_core.reset();
    // Without a previous mask the next frame is taken unblended, so nothing of the old scene shows
    // through.
    m_previous.reset();
}

std::optional<MatteResult> VisionCompositeEngine::makeMatte(const PixelBufferRef& frame) {
    const double start = m_core.clock->now();
    PixelBufferRef picture = m_core.workingPicture(frame);
    if (!picture) return std::nullopt;

    const SegmentationRequest request{true, InstanceSubject::foreground, m_core.resolution.longSide(), true};
    Segmentation segmentation = segmentGuarded(m_core.segmenter.get(), *picture, request);
    // A failed frame leaves before steady(), so m_previous keeps the last blended mask for the
    // next frame that succeeds.
    if (segmentation.error) {
        SystemLog::write(m_core.backendName + " tự động lỗi: " + *segmentation.error);
        return std::nullopt;
    }
    const PixelBuffer* person = segmentation.personMask.get();
    if (person && !isPictureShaped(*person, *picture)) {
        SystemLog::write(m_core.backendName + " tự động lỗi: mặt nạ " + std::to_string(person->width()) + "×" +
                         std::to_string(person->height()) + " không hợp với ảnh " + std::to_string(picture->width()) +
                         "×" + std::to_string(picture->height()));
        return std::nullopt;
    }
    PixelBufferRef mask = m_core.masks.make(picture->width(), picture->height());
    if (!mask) return std::nullopt;

    if (person) {
        if (!MaskOps::copy(*person, *mask)) mask->fill(0);
        mergeHeldObjects(*mask, *person, segmentation.instances.get(), *picture);
    } else {
        // An empty mask still goes through steady(), so a person who vanishes fades rather than
        // dropping out at once: a previous value of 255 becomes 128, then 64.
        mask->fill(0);
    }
    steady(*mask, segmentation.motion);
    // steady() has already stored its blend, so what is removed here still counts in the next
    // frame's blend.
    removeStrayRegions(*mask, person);
    m_lastViewCount = m_core.segmenter ? m_core.segmenter->lastViewCount() : 0;

    const double milliseconds = m_core.finishFrame(start, budgetMilliseconds(), m_displayName);
    MatteResult result;
    result.mask = std::move(mask);
    result.inferenceMilliseconds = milliseconds;
    return result;
}

// Half this frame, half the last blended one where its content lies now; and a pixel
// changes sides of one half only when it clears it by the band, so that boundaries do not
// flip back and forth between frames by a pixel. Left where it lay, the last mask keyed the
// pavement behind every walker and cut the front off (at one view a frame on a street clip,
// it halved the people kept).
void VisionCompositeEngine::steady(PixelBuffer& mask, const PictureMotion& motion) {
    if (!m_previous || m_previous->width() != mask.width() || m_previous->height() != mask.height()) {
        // A new size starts over: the first frame stands as it is.
        m_previous = PixelBuffer::create(mask.width(), mask.height(), PixelFormat::oneComponent8);
        if (!m_previous) return;
        for (int y = 0; y < mask.height(); ++y) std::copy_n(mask.row(y), mask.width(), m_previous->row(y));
        return;
    }
    try {
        m_follower->follow(*m_previous, motion);
    } catch (const cv::Exception&) {
        // Blended where it lay: one frame of lag, as without a motion.
    }
    for (int y = 0; y < mask.height(); ++y) {
        uint8_t* current = mask.row(y);
        uint8_t* previous = m_previous->row(y);
        for (int x = 0; x < mask.width(); ++x) {
            int blended = (int(current[x]) + int(previous[x]) + 1) >> 1;
            if (previous[x] < keyHalf) {
                // From 100, a current value of 170 blends to 135, inside the band, and is held at
                // 127; 190 gives 145 and crosses.
                if (blended >= keyHalf && blended < keyHalf + keyBand) blended = keyHalf - 1;
            } else if (blended < keyHalf && blended >= keyHalf - keyBand) {
                // The other way, from 140 a current value of 100 blends to 120 and is held at 128,
                // while 80 gives 110 and crosses.
                blended = keyHalf;
            }
            current[x] = uint8_t(blended);
            // Storing the value after the band makes the held side the starting point of the next
            // frame. As blends are blended again, an older frame's weight halves with each new
            // one.
            previous[x] = uint8_t(blended);
        }
    }
}

// Each early return leaves the mask as it came in, so a failure here costs the held objects but
// not the frame.
void VisionCompositeEngine::mergeHeldObjects(PixelBuffer& mask, const PixelBuffer& person,
                                             const InstanceMasks* instances, const PixelBuffer& picture) {
    if (!instances || instances->allInstances().empty()) return;
    const std::set<int> touching = instancesTouchingPeople(*instances, person);
    if (touching.empty()) return;
    PixelBufferRef scaled = instances->scaledMask(touching);
    if (!scaled) return;
    // The scaled mask is a buffer of our own already; only another format or size needs a copy.
    PixelBufferRef detail = scaled;
    if (scaled->format() != PixelFormat::oneComponent8 || scaled->width() != picture.width() ||
        scaled->height() != picture.height()) {
        detail = PixelBuffer::create(picture.width(), picture.height(), PixelFormat::oneComponent8);
        if (!detail || !MaskOps::copy(*scaled, *detail)) return;
    }
    MaskOps::gatedUnion(mask, *detail, heldObjectRadius);
}

// Judges instances by position alone: one is taken when at least half of its grid cells lie on the
// people's cells or within nearCells of them.
std::set<int> VisionCompositeEngine::instancesTouchingPeople(const InstanceMasks& instances,
                                                            const PixelBuffer& personMask) {
    std::set<int> taken;
    const std::optional<Grid> people = grid(personMask, gridSide, gridSide);
    if (!people) return taken;
    const Grid near = dilate(*people, gridSide, gridSide, nearCells);
    for (int index : instances.allInstances()) {
        PixelBufferRef own = instances.mask({index});
        if (!own) continue;
        const std::optional<Grid> cells = grid(*own, gridSide, gridSide);
        if (!cells) continue;
        size_t n = 0;
        size_t k = 0;
        for (size_t i = 0; i < cells->size(); ++i) {
            if (!(*cells)[i]) continue;
            ++n;
            k += near[i] ? 1 : 0;
        }
        // The whole-number form of k / n ≥ 1/2: of 7 cells, 4 are enough and 3 are not. Without n
        // > 0, an instance that no sample point hit would pass as 0 ≥ 0.
        if (n > 0 && 2 * k >= n) taken.insert(index);
    }
    return taken;
}

// Reads one pixel at the centre of each cell instead of averaging, so parts that fall between the
// sample points do not count. For example, 64 cells over 640 pixels read columns 5, 15 … 635.
std::optional<VisionCompositeEngine::Grid> VisionCompositeEngine::grid(const PixelBuffer& mask, int width,
                                                                      int height) {
    const bool isFloat = mask.format() == PixelFormat::oneComponent32Float;
    if (!isFloat && mask.format() != PixelFormat::oneComponent8) return std::nullopt;
    if (mask.width() <= 0 || mask.height() <= 0 || !mask.data()) return std::nullopt;
    Grid cells(size_t(width) * size_t(height), 0);
    for (int i = 0; i < height; ++i) {
        const int row = std::clamp(int(std::floor((i + 0.5) / height * mask.height())), 0, mask.height() - 1);
        for (int j = 0; j < width; ++j) {
            const int column = std::clamp(int(std::floor((j + 0.5) / width * mask.width())), 0, mask.width() - 1);
            // Scaling bytes to 0 … 1 lets both formats share one threshold: 128 / 255 is just
            // above one half and counts, 127 / 255 does not.
            const float value = isFloat ? mask.rowAs<float>(row)[column] : float(mask.row(row)[column]) / 255.0f;
            cells[size_t(i) * size_t(width) + size_t(j)] = value > 0.5f ? 1 : 0;
        }
    }
    return cells;
}

// Grows the set cells by a square, along the rows first and then along the columns. With radius 2,
// a lone cell at (5, 5) fills rows and columns 3 to 7.
VisionCompositeEngine::Grid VisionCompositeEngine::dilate(const Grid& grid, int width, int height, int radius) {
    // Each pass needs a buffer of its own: written in place, a freshly set cell would be read as a
    // source and spread on to the end of the row.
    Grid horizontal(grid.size(), 0);
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            if (!grid[size_t(i) * size_t(width) + size_t(j)]) continue;
            for (int c = std::max(0, j - radius); c <= std::min(width - 1, j + radius); ++c) {
                horizontal[size_t(i) * size_t(width) + size_t(c)] = 1;
            }
        }
    }
    Grid result(grid.size(), 0);
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            if (!horizontal[size_t(i) * size_t(width) + size_t(j)]) continue;
            for (int r = std::max(0, i - radius); r <= std::min(height - 1, i + radius); ++r) {
                result[size_t(r) * size_t(width) + size_t(j)] = 1;
            }
        }
    }
    return result;
}

}  // namespace veltrin
