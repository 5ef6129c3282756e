#pragma once
// MatteSolver: the CPU temporal refiner that runs after a model engine's mask.
//
// It looks at the mask and the camera frame on a grid of 4×4-mask-pixel cells, keeps a short
// history per cell (colour, alpha, stillness, trails), decides which cells belong to the person
// and produces a two-component guide, one pixel per cell ('2C08': keep density, solid density).
// Once the user has captured the empty background it also keeps a clean plate, one colour per
// mask pixel, follows the camera's exposure with a per-channel gain, corrects the mask where the
// frame matches the plate, and hands out the plate as a BGRA picture at mask size.
//
// Threading
// - solve() and resetHistory() run on the owning engine's serial queue only, one at a time.
//   Inside solve() the pixel and cell-row passes fan out on the process's parallel loop.
// - plateEnabled may be written from any thread at any time; solve() reads it once per frame.
// - requestLock guards captureRequested, coverageValue, trustedValue, ledZone and
//   ledZoneEnabled. Other threads touch those only while holding it; solve() holds it only to
//   take a capture request and to publish the plate figures.
//
// Ownership: the guide and plate buffers of an Output come from the solver's pools and belong
// to the caller from then on; the solver never writes a buffer after handing it out.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/PixelBuffer.h"
#include "base/PixelBufferPool.h"

namespace veltrin {

class MatteSolver {
public:
    struct Output {
        PixelBufferRef guide;  ///< '2C08', one pixel per cell; null when none could be made
        PixelBufferRef plate;  ///< 'BGRA' at mask size, alpha 255 on usable plate cells; often null
    };

    /// Normalised LED-screen zone. Stored for the owners; the solver takes no action on it.
    struct LedZone {
        float left = 0;
        float top = 0;
        float right = 1;
        float bottom = 0.6f;
    };

    /// Offset in frame pixels of the mask's area inside the frame.
    struct ImageOrigin {
        int x;
        int y;
    };

    /// Size in frame pixels that the whole mask covers.
    struct ImageContent {
        int width;
        int height;
    };

    // Tuning.
    static constexpr float motionThreshold = 0.05f;
    static constexpr float stillThreshold = 0.035f;
    static constexpr float candidate = 0.12f;
    static constexpr float candidateKeep = 0.06f;
    static constexpr float trailDrop = 0.2f;
    static constexpr float trailRatio = 0.55f;
    static constexpr float trailRelease = 0.1f;
    static constexpr uint8_t trailMaxAge = 6;
    static constexpr double holeTiny = 0.0015;
    static constexpr double holeObject = 0.03;
    static constexpr uint8_t confidentSamples = 6;
    static constexpr float cellMatch = 0.055f;
    static constexpr float cellDiffer = 0.1f;
    static constexpr float pixelLow = 0.06f;
    static constexpr float pixelHigh = 0.13f;
    static constexpr uint16_t learnFar = 4;
    static constexpr float instabilityLimit = 6.0f;

    /// Output pools keep at least this many buffers.
    static constexpr size_t poolMinimumCount = 8;

    MatteSolver();
    ~MatteSolver();
    MatteSolver(const MatteSolver&) = delete;
    MatteSolver& operator=(const MatteSolver&) = delete;

    /// Refines `alpha` ('L008', changed in place where the plate keys it) against `image` (used
    /// only when 'BGRA'). `imageContent` defaults to the mask's own size. Never throws: a mask
    /// that is not 'L008' or smaller than 9×9 gives an empty Output and is left untouched; a
    /// missing or unreadable frame is processed without colour. A capture request is taken
    /// only by a frame that can learn (plate learning on and a readable frame); until then it
    /// stays pending.
    Output solve(PixelBuffer& alpha, const PixelBuffer* image, ImageOrigin imageOrigin = {},
                 std::optional<ImageContent> imageContent = std::nullopt);

    /// Forgets the frame history (the next frame has no motion and no trails); the plate stays.
    /// Call between solve() calls, on the owner's queue.
    void resetHistory();
    bool hasPrevious() const;

    /// Runs the plain kernels every processor has instead of wider ones, so that tests can
    /// hold both to the same bytes.
    void limitToPlainKernelsForTesting();

    /// A pool with at least poolMinimumCount buffers, or null when none can be made.
    static std::shared_ptr<PixelBufferPool> makePool(int width, int height, PixelFormat format);

    /// Clean-plate learning and use. [[thread_safe]]
    std::atomic<bool> plateEnabled{true};

    std::mutex requestLock;
    bool captureRequested = false;  ///< guarded by requestLock; set to ask for a plate capture
    float coverageValue = 0;        ///< guarded by requestLock; share of all cells with a usable plate
    float trustedValue = 0;         ///< guarded by requestLock; share of all cells usable and captured
    LedZone ledZone;                ///< guarded by requestLock
    bool ledZoneEnabled = false;    ///< guarded by requestLock

    struct State;

private:
    std::unique_ptr<State> m_state;
};

}  // namespace veltrin
