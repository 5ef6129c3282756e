#include "pipeline/EngineFeatures.h"

#include <algorithm>

#include "matte/AppleBackgroundEngine.h"
#include "matte/MatAnyoneEngine.h"
#include "matte/RVMEngine.h"
#include "matte/VeltrinEngine.h"

namespace veltrin {

namespace {

/// The filter of an engine that has one of its own.
PhantomFilter* ownPhantom(MatteEngine& engine) {
    if (auto* veltrin = dynamic_cast<VeltrinEngine*>(&engine)) return &veltrin->phantom();
    if (auto* rvm = dynamic_cast<RVMEngine*>(&engine)) return &rvm->phantom();
    return nullptr;
}

/// The engine a wrapping engine hands its frames to when its own keying cannot run, or
/// null. Wrappers without a filter of their own (the system-effect keyer) answer here, so
/// the configuration reaches the filter of the engine that really makes the matte; only
/// the filter is reached this way, never a fallback's solver.
MatteEngine* fallbackEngine(MatteEngine& engine) {
    if (auto* keyer = dynamic_cast<AppleBackgroundEngine*>(&engine)) return &keyer->fallback();
    return nullptr;
}

}  // namespace

EngineFeatures EngineFeatures::standard() {
    EngineFeatures features;
    features.phantom = [](MatteEngine& engine) -> PhantomFilter* {
        if (PhantomFilter* own = ownPhantom(engine)) return own;
        MatteEngine* fallback = fallbackEngine(engine);
        return fallback ? ownPhantom(*fallback) : nullptr;
    };
    features.ledZoneSolver = [](MatteEngine& engine) -> MatteSolver* {
        auto* rvm = dynamic_cast<RVMEngine*>(&engine);
        return rvm ? &rvm->solver() : nullptr;
    };
    features.plateSolver = [](MatteEngine& engine) -> MatteSolver* {
        if (auto* rvm = dynamic_cast<RVMEngine*>(&engine)) return &rvm->solver();
        if (auto* matAnyone = dynamic_cast<MatAnyoneEngine*>(&engine)) return &matAnyone->solver();
        return nullptr;
    };
    features.prefetch = [](MatteEngine& engine, const PixelBufferRef& frame) {
        if (auto* rvm = dynamic_cast<RVMEngine*>(&engine)) rvm->prefetch(frame);
    };
    return features;
}

double EngineFeatures::budgetForRate(double framesPerSecond, int workers) {
    constexpr double engineShare = 0.8;
    return 1000.0 / framesPerSecond * engineShare * std::max(1, workers);
}

void EngineFeatures::setBudget(MatteEngine& engine, double milliseconds) {
    if (auto* budgeted = dynamic_cast<BudgetedMatteEngine*>(&engine)) budgeted->setBudgetMilliseconds(milliseconds);
    if (MatteEngine* fallback = fallbackEngine(engine)) {
        if (auto* budgeted = dynamic_cast<BudgetedMatteEngine*>(fallback)) budgeted->setBudgetMilliseconds(milliseconds);
    }
}

}  // namespace veltrin
