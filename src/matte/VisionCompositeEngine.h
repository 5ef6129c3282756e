#pragma once
// The engine a channel runs when it has no RVM model: person segmentation together with the
// foreground instances that touch the people, so that a person and what the person holds
// are kept, at a working resolution that adapts to the channel's time budget.
//
// Per frame: scale the frame to the current long side, ask the segmenter for the person
// mask and the foreground instances of that one picture, copy the person mask into a pooled
// 'L008' mask, merge the instances that lie within two cells of a person cell on a 96 × 96
// grid (MaskOps::gatedUnion), blend the mask with the previous frame's, drop small stray
// regions, and account the frame's time in AdaptiveResolution. The segmenter is the
// PersonSegmenter seam: the pretrained model, or background subtraction; backendName() says
// which, for the user.
//
// The working long side is what the segmenter resolves, also for a frame smaller than it
// (used as it is): stepping the long side down on slow frames makes the working picture and
// its mask smaller, and how many views the segmenter runs at that long side, in how many
// turns, is the segmenter's own choice (ModelPersonSegmenter::viewPlan), logged in a line
// of its own.
//
// The blend is half this frame, half the last blended one moved with the picture (the
// segmenter measures the motion), and a pixel changes sides of one half only when it clears
// it by a band: a patch the model finds for one frame only stays below the keying threshold
// and outlines do not flicker, while a walker keeps no trail behind and no lag in front.
// Without a measured motion the last mask is blended where it lies. With several pipeline
// slots each instance blends the frames it is given.
//
// Threading and lifecycle: stateless in the pipeline's sense; one instance per pipeline
// slot, called on that slot's queue only (instances share no index, scaler or pool).
// budgetMilliseconds may be written from the channel's queue. reset() clears the streaks
// and the previous mask, and keeps the working size and the budget.
//
// Errors: makeMatte() never throws. A failed segmentation, or a person mask whose size the
// picture cannot have given it, gives no result and one developer log line; an empty frame
// gives no result without reaching the segmenter; failures in the held-object step only
// lose the held objects for that frame.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "matte/AdaptiveResolution.h"
#include "matte/MaskBufferPool.h"
#include "matte/MatteEngine.h"
#include "matte/PersonSegmenter.h"
#include "matte/VisionEngineCore.h"
#include "matte/VisionInputScaler.h"

namespace veltrin {

class MaskFollower;

class VisionCompositeEngine final : public BudgetedMatteEngine {
public:
    struct Options {
        PersonSegmenter::Factory segmenters;  ///< empty: PersonSegmenters::factory()
        std::shared_ptr<Clock> clock;         ///< null: the system clock
    };

    VisionCompositeEngine();
    explicit VisionCompositeEngine(Options options);
    ~VisionCompositeEngine() override;

    /// The translated "Tự động — mọi người + vật cầm".
    std::string displayName() const override { return m_displayName; }
    /// The segmenter backend that runs (the model's name, or background subtraction).
    std::string backendName() const { return m_core.backendName; }
    /// How many views the segmenter ran for the last frame (0 before the first).
    int lastViewCount() const { return m_lastViewCount; }

    std::optional<MatteResult> makeMatte(const PixelBufferRef& frame) override;
    void reset() override;
    /// Holds the working long side at `longSide` from now on, whatever the frames' times:
    /// one step of the ladder, measured alone.
    void holdLongSide(int longSide);

    /// The instances of which at least half of the cells (on a 96 × 96 grid) lie within two
    /// cells of a person cell; empty when the person mask cannot be read.
    static std::set<int> instancesTouchingPeople(const InstanceMasks& instances, const PixelBuffer& personMask);

    const AdaptiveResolution& resolution() const { return m_core.resolution; }
    const VisionInputScaler& scaler() const { return m_core.scaler; }
    const MaskBufferPool& masks() const { return m_core.masks; }

    static constexpr int gridSide = 96;

private:
    using Grid = std::vector<uint8_t>;
    static std::optional<Grid> grid(const PixelBuffer& mask, int width, int height);
    static Grid dilate(const Grid& grid, int width, int height, int radius);
    void mergeHeldObjects(PixelBuffer& mask, const PixelBuffer& person, const InstanceMasks* instances,
                          const PixelBuffer& picture);
    void steady(PixelBuffer& mask, const PictureMotion& motion);

    std::string m_displayName;
    VisionEngineCore m_core;
    PixelBufferRef m_previous;  ///< the last frame's blended mask; null after reset()
    std::unique_ptr<MaskFollower> m_follower;  ///< moves m_previous with the picture
    int m_lastViewCount = 0;
};

}  // namespace veltrin
