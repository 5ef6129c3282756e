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

/// The most bytes all layer outputs of one frame may take together.
inline constexpr size_t maxWorkingBytes = size_t(2) << 30;

/// Why the network cannot take inputs of these shapes (in the network's input order) within
/// maxWorkingBytes, or nothing when it can.
std::optional<std::string> workingSizeProblem(const cv::dnn::Net& net, const std::vector<std::vector<int>>& inputShapes);

}  // namespace veltrin::NetworkChecks
