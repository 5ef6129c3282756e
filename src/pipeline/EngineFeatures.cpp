#include "pipeline/EngineFeatures.h"

#include "matte/VeltrinEngine.h"

namespace veltrin {

EngineFeatures EngineFeatures::standard() {
    EngineFeatures features;
    features.phantom = [](MatteEngine& engine) -> PhantomFilter* {
        auto* own = dynamic_cast<VeltrinEngine*>(&engine);
        return own ? &own->phantom() : nullptr;
    };
    features.ledZoneSolver = [](MatteEngine&) -> MatteSolver* { return nullptr; };
    features.plateSolver = [](MatteEngine&) -> MatteSolver* { return nullptr; };
    return features;
}

}  // namespace veltrin
