#pragma once
// EngineFeatures: how the pipeline reaches the parts of an engine that only some engine
// classes have: the false-blob filter (own, or of a fallback engine), the solver that takes
// the LED zone, the solver whose clean plate is shown, and the early person-detection start.
//
// The pipeline sits below the engine classes of other layers, so the channel, which builds
// the engines, hands in the features that know all of them; standard() knows the engines of
// the matte layer: the filter of the own and the RVM engine, the RVM engine's solver for
// the LED zone and its prefetch, the solver of the RVM and the MatAnyone engine for the
// plate. The segmentation-only engines have none of these.
// Each function answers null (or does nothing) for an engine that lacks the feature.
//
// Threads: the functions are called outside the pipeline lock, from the channel's queues and
// the source thread; they must only reach parts of the engine that are [[thread_safe]].

#include <functional>

#include "base/PixelBuffer.h"

namespace veltrin {

class MatteEngine;
class MatteSolver;
class PhantomFilter;

struct EngineFeatures {
    std::function<PhantomFilter*(MatteEngine&)> phantom;
    std::function<MatteSolver*(MatteEngine&)> ledZoneSolver;
    std::function<MatteSolver*(MatteEngine&)> plateSolver;
    /// Starts the engine's person detection for a frame that waits for it; may be empty.
    std::function<void(MatteEngine&, const PixelBufferRef&)> prefetch;

    static EngineFeatures standard();

    /// The time budget of one engine run for a source at `framesPerSecond` with `workers`
    /// engines taking turns: four fifths of the frame interval per worker, the rest being
    /// the road's (render, publish).
    static double budgetForRate(double framesPerSecond, int workers);
    /// Gives the budget to the engine that spends the time: the engine itself when it
    /// steers by one, else a wrapper's fallback engine that does. [[thread_safe]]
    static void setBudget(MatteEngine& engine, double milliseconds);
};

}  // namespace veltrin
