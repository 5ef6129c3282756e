#pragma once
// One engine slot of a MattePipeline: the engine, the serial queue it runs on, and the
// figures the pipeline keeps for it. `busy` and `averageMs` are guarded by the pipeline lock;
// the engine and queue are fixed for the slot's life.

#include <memory>

#include "base/SerialQueue.h"
#include "matte/MatteEngine.h"
#include "pipeline/MattePipeline.h"

namespace veltrin {

struct MattePipeline::Slot {
    std::shared_ptr<MatteEngine> engine;
    std::shared_ptr<SerialQueue> queue;
    bool busy = false;
    double averageMs = 0;
};

}  // namespace veltrin
