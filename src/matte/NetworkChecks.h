#pragma once
// What the model loaders check on an imported OpenCV network before an engine uses it: the
// sizes the network would make for the input the engine feeds must fit in working memory,
// so that a model declaring huge sizes is refused at load instead of taking gigabytes on
// its first frame.
//
// Threading: works on the caller's network only; no shared state. Never throws.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

namespace veltrin::NetworkChecks {

/// The most bytes one layer's outputs may take (a full-HD picture in 32 float planes takes
/// a quarter of it), and all layers' outputs of one frame together (the backend reuses
/// most of them, so the real need is far smaller).
inline constexpr size_t maxLayerBytes = size_t(1) << 30;
inline constexpr size_t maxWorkingBytes = size_t(8) << 30;

/// Why the network cannot take inputs of these shapes (in the network's input order) within
/// maxLayerBytes and maxWorkingBytes, or nothing when it can.
std::optional<std::string> workingSizeProblem(const cv::dnn::Net& net, const std::vector<std::vector<int>>& inputShapes);

}  // namespace veltrin::NetworkChecks
