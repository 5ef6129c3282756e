#pragma once
// The RVM engine's assists: person segmentation through a PersonAssist and the own engine
// (VeltrinEngine on its fast grid), each run once per frame on a queue of its own while the
// engine does its own work, then joined and fused into the engine's mask. Which assists
// run is read once, at creation, from the environment and the user defaults:
//   "VELTRIN_FUSE"              rvm | vision | fused (default), lower-cased
//   "VELTRIN_RVMVELTRIN"        "0" switches the own engine off (else "Veltrin.rvmVeltrin")
//   "VELTRIN_RVMVELTRIN_UNITS"  the own engine's units (else "Veltrin.rvmVeltrinUnits", "ane")
//   "VELTRIN_VISION_FILL"       "0" stops segmentation beside the own engine
//                               (else "Veltrin.visionFill")
// A segmentation may be started early for a frame that still waits (prefetch); the frame
// that takes it must be the same buffer with the same prefetch serial, within 0.25 s.
//
// Threading: prefetch() is [[thread_safe]]; everything else runs on the engine's queue.
// The own engine runs only on "com.ordwell.veltrin.rvmVeltrin" (its reset is queued there
// too), segmentation only on the assist's queue. A join waits at most the wait limit for
// each job and logs when one runs out; a late job's result is dropped.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "base/PixelBuffer.h"
#include "base/SerialQueue.h"
#include "matte/PersonAssist.h"
#include "matte/PersonSegmenter.h"

namespace veltrin {

class VeltrinEngine;

class RVMAssists {
public:
    struct Setup {
        PersonSegmenter::Factory segmenters;
        PersonAssist::Options assistOptions;
        std::function<std::unique_ptr<VeltrinEngine>(const std::string& units)> makeVeltrin;
        std::shared_ptr<Clock> clock;
        double waitLimit = 0.25;  ///< seconds
    };

    /// One frame's jobs, as start() handed them out.
    struct Jobs {
        struct Vision;
        struct Veltrin;
        std::shared_ptr<Vision> vision;
        std::shared_ptr<Veltrin> veltrin;
    };

    /// The figures of a join for the engine's timing line; −1 where no job delivered.
    struct Joined {
        double veltrinMilliseconds = -1;
        double visionMilliseconds = -1;
        double fuseMilliseconds = 0;
    };

    /// Reads the settings, makes the assists and writes their report lines.
    explicit RVMAssists(Setup setup);
    ~RVMAssists();
    RVMAssists(const RVMAssists&) = delete;
    RVMAssists& operator=(const RVMAssists&) = delete;

    /// One throw-away segmentation, so the first frame does not pay for loading.
    void warmUp();

    /// Starts this frame's jobs: the prefetched segmentation of this very frame or a new
    /// one (while segmentation runs), and the own engine's run (when it exists).
    Jobs start(const PixelBufferRef& frame);
    /// Waits for the jobs (each at most the wait limit) and fuses what they gave into
    /// `mask` and `guide`.
    Joined joinAndFuse(const Jobs& jobs, const PixelBufferRef& mask, const PixelBufferRef& guide);

    /// [[thread_safe]]
    void prefetch(const PixelBufferRef& frame);
    /// Cancels a prefetched segmentation and queues the own engine's reset.
    void reset();

    PersonAssist* assist() const { return m_assist.get(); }
    VeltrinEngine* veltrin() const { return m_veltrin.get(); }
    bool visionEnabled() const { return m_visionEnabled; }
    /// The segmenter backend that runs, as the user sees it, or "person segmentation"
    /// while none is known; fixed at creation.
    const std::string& segmentationName() const { return m_segmentationName; }

private:
    std::shared_ptr<Jobs::Vision> startVision(const PixelBufferRef& frame);
    std::shared_ptr<Jobs::Vision> takePrefetched(const PixelBufferRef& frame);
    std::shared_ptr<Jobs::Veltrin> startVeltrin(const PixelBufferRef& frame);
    void cancelPrefetched();

    std::shared_ptr<Clock> m_clock;
    double m_waitLimit;
    std::string m_segmentationName;
    bool m_visionEnabled = true;
    std::unique_ptr<PersonAssist> m_assist;
    std::unique_ptr<VeltrinEngine> m_veltrin;

    struct Prefetched;
    std::mutex m_prefetchLock;
    std::unique_ptr<Prefetched> m_prefetched;  ///< guarded by m_prefetchLock
    std::atomic<int64_t> m_prefetchSerial{0};

    // Last: destroyed first, so a running own-engine job ends before the engine it uses.
    std::unique_ptr<SerialQueue> m_veltrinQueue;
};

}  // namespace veltrin
