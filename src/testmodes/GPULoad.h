#pragma once
// The matte benchmark's simulated foreign render load: one detached thread that renders a
// 4K frame with a strong background blur on its own renderer, three frames per round, for
// as long as the process lives, and sums the time of each round.
//
// Threads: start() may be called from any thread; the figures are guarded by one lock and
// read with averageMilliseconds(). [[thread_safe]]
//
// Errors: a renderer or buffers that cannot be made end the thread quietly; no load is
// applied and the average stays 0.

#include "testmodes/BenchRenderer.h"

namespace veltrin::GPULoad {

/// Starts the load thread on its own renderer of `backend`. The thread never ends.
void start(const RendererBackend& backend);

/// Milliseconds per round so far; 0 before the first round ends.
double averageMilliseconds();

}  // namespace veltrin::GPULoad
