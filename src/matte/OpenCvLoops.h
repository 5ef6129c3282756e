#pragma once
// OpenCV's parallel loops (resizing, the layers of a network) run on the process's own pool
// (base/Parallel.h) instead of the pool OpenCV was built with. Two pools each keep threads
// looking for work between frames, and OpenCV's knows nothing of the other callers: with
// eight channels its threads took cores the channels' own loops were waiting for. On the
// shared pool OpenCV's loops get their caller's share of the cores like every other loop,
// and a loop started inside a band, or under a base/Parallel.h InlineLoops scope, runs on
// its caller's thread alone.

namespace veltrin::OpenCvLoops {

/// Puts OpenCV's parallel loops on the shared pool; the first call does it, later ones
/// nothing. Call it before OpenCV's first parallel loop, so that its own pool never starts.
void install();

}  // namespace veltrin::OpenCvLoops
