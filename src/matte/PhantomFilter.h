#pragma once
// PhantomFilter: removes false person regions ("phantoms") from a matte over time.
//
// The filter works on a grid of cells, each summarising a block of mask pixels, and decides
// per connected region of the grid (8-connected) whether it is kept or dropped. It drops
//  - regions inside the LED-screen zone the user marked, unless they hold cells that belonged
//    to a kept region within the last 0.6 s and lie close to recently shown cells;
//  - regions that pop up far from anything recently shown, small and young, and not moving
//    like a person entering the picture;
//  - single cells that flicker where the picture is still, unless present cells that were
//    shown in the previous frame enclose them.
// The result is a per-cell gate (0 = suppress, 255 = keep) with a soft ramp around dropped
// regions, which the caller applies to its full-resolution matte.
//
// Two ways in:
//  - grid path: the caller builds the alpha grid, calls process() and uses the gate; it may
//    call finishFrame() while its GPU works (otherwise the next process() does);
//  - mask path: prepare() early with the frame, then apply() on the finished 'L008' mask,
//    which builds the grid, runs process() and multiplies the gate into mask and guide.
//
// Time: every decision lives on the filter's own clock, the sum of the frame intervals it
// has seen. The intervals are measured on the injected host Clock, or replaced by the
// process-wide fixed frame interval so that runs are reproducible however fast they go.
//
// Threads: configure(), requestReset() and configuration() may be called from any thread
// [[thread_safe]]. Everything else belongs to the one queue of the owning engine and must
// never run concurrently for one filter; internally, frame sampling and the mask passes
// fan out into at most 8 row bands that return before the call does.
//
// Per-frame calls never throw: a frame that cannot be filtered returns -1 and changes
// nothing the caller sees.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/Clock.h"
#include "base/PixelBuffer.h"

namespace veltrin {

class PhantomFilter {
public:
    /// LED-screen zone in normalised picture coordinates (0..1, origin top-left, y down).
    struct Zone {
        float left = 0;
        float top = 0;
        float right = 0;
        float bottom = 0;
        /// Each edge within 0…1, left no further right than right, top no lower than bottom;
        /// a non-finite edge stays as it is.
        Zone clamped() const;
        bool operator==(const Zone&) const = default;
    };

    /// What configure() stored. The filter does nothing while it is inactive.
    struct Configuration {
        bool antiFlicker = true;
        std::optional<Zone> zone;
        bool active() const { return antiFlicker || zone.has_value(); }
    };

    /// Number of values lumaSignature() returns: 18 rows of 32 samples.
    static constexpr int lumaRows = 18;
    static constexpr int lumaColumns = 32;

    explicit PhantomFilter(std::shared_ptr<Clock> clock = Clock::system());
    ~PhantomFilter();
    PhantomFilter(const PhantomFilter&) = delete;
    PhantomFilter& operator=(const PhantomFilter&) = delete;

    /// Stores the anti-flicker switch and the zone; does not reset the filter. The zone is
    /// clamped() first (an edge from a file may lie outside the picture); it is then kept
    /// only when it is wider and taller than 0.02 and its bottom lies above 0.97; otherwise
    /// none is stored. [[thread_safe]]
    void configure(bool antiFlicker, std::optional<Zone> zone);
    /// [[thread_safe]]
    Configuration configuration() const;
    /// The next process() starts from scratch (history cleared; grid and clock kept).
    /// A new filter starts with a request pending. [[thread_safe]]
    void requestReset();

    /// Process-wide fixed frame interval in seconds. While set, every filter uses it in place
    /// of the measured interval and no longer resets on a long real-time pause, so a run's
    /// decisions do not depend on how fast it runs. Values that are not finite and positive
    /// clear it. Meant for the matte benchmark and tests.
    static void setFixedFrameInterval(std::optional<double> seconds);
    static std::optional<double> fixedFrameInterval();

    /// Runs the filter on a `width` × `height` grid of cell alphas (row r at r·stride).
    /// `luma`: the frame's lumaSignature(), empty when unknown (scene-cut detection).
    /// `quadLuma`: the frame's quad luma (2·width × 2·height), empty when unknown (motion).
    /// `gate` receives width × height values, row-major, when something was removed.
    /// Returns -1 when the filter did not run (inactive, grid under 5 × 5, buffers too
    /// small), 0 when it removed nothing (gate untouched), else the number of removals:
    /// one per dropped region plus one when flickering cells were dropped (gate written).
    int process(std::span<const uint8_t> alpha, int width, int height, int stride,
                std::span<const float> luma, std::span<const float> quadLuma,
                std::span<uint8_t> gate);

    /// The deferred end of the last process(): commits its kept cells into the history and
    /// prepares the next frame's support map. Runs at most once per process().
    void finishFrame();

    /// Motion analysis of a frame ahead of its process(); `quadLuma` as for process().
    void prepareMotion(std::span<const float> quadLuma, int width, int height);

    /// Mask path, step one (optional, same frame as the following apply()): samples the
    /// BGRA frame for the grid of a maskWidth × maskHeight mask cut into cell × cell blocks.
    void prepare(const PixelBuffer& frame, int maskWidth, int maskHeight, int cell);

    /// Mask path, step two: filters the 'L008' mask in place and scales the optional '2C08'
    /// guide by the same gate. `frame` (BGRA) is sampled unless prepare() already did.
    /// Returns what process() returned, or -1.
    int apply(PixelBuffer& mask, PixelBuffer* guide, const PixelBuffer* frame, int cell);

    /// 18 × 32 luma samples (0..1) at the centres of equal bands of a BGRA picture; all 0
    /// for an empty picture or a buffer too small for the stated size.
    static std::vector<float> lumaSignature(std::span<const uint8_t> bgra, int width,
                                            int height, size_t stride);

    /// Mean luma (0..1) of 2·gw × 2·gh quads of a BGRA picture, each from at most 3 × 3
    /// pixels, into `into` (row-major). Does nothing for empty sizes or too small buffers.
    static void quadLuma(std::span<const uint8_t> bgra, int width, int height, size_t stride,
                         int gw, int gh, std::span<float> into);

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace veltrin
