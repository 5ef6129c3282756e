/*
 * Asks OpenCV for each layer's output shapes, counts them as float32 bytes, and returns a reason
 * when one layer or the sum of all layers is over its limit.
 */
#include "matte/NetworkChecks.h"

#include <algorithm>
#include <cstdint>

namespace veltrin::NetworkChecks {

std::optional<std::string> workingSizeProblem(const cv::dnn::Net& net, const std::vector<std::vector<int>>& inputShapes) {
    std::vector<int> layers;
    std::vector<std::vector<cv::dnn::MatShape>> inShapes;
    std::vector<std::vector<cv::dnn::MatShape>> outShapes;
    try {
        // The backend computes every layer's shape from the input's without running it; a
        // size that overflows its own arithmetic is reported as an exception.
        net.getLayersShapes(std::vector<cv::dnn::MatShape>(inputShapes.begin(), inputShapes.end()), layers, inShapes,
                            outShapes);
    } catch (const cv::Exception& error) {
        // This handler must come before the std::exception one, its base class; `err` holds the
        // bare message, without the source location that what() adds.
        return std::string("its sizes for the input cannot be computed (") + (error.err.empty() ? error.what() : error.err) +
               ")";
    } catch (const std::exception& error) {
        return std::string("its sizes for the input cannot be computed (") + error.what() + ")";
    }
    constexpr uint64_t limit = maxWorkingBytes;
    uint64_t total = 0;
    for (const auto& shapes : outShapes) {
        uint64_t layer = 0;
        for (const auto& shape : shapes) {
            uint64_t bytes = sizeof(float);
            for (int dimension : shape) {
                if (dimension < 0) return std::string("it makes a layer of negative size");
                // Dividing first keeps the product from wrapping: anything over the limit sticks
                // at limit + 1, unless a later zero dimension makes it 0. A 1x32x1080x1920 shape
                // gives 265,420,800 bytes.
                if (dimension != 0 && bytes > limit / uint64_t(dimension)) bytes = limit + 1;
                else bytes *= uint64_t(dimension);
            }
            layer = std::min(limit + 1, layer + bytes);
        }
        if (layer > maxLayerBytes) {
            return "one layer would take more than " + std::to_string(maxLayerBytes >> 20) + " MB of working memory";
        }
        // Capping at limit + 1 rules out overflow while still failing the check below; a total of
        // exactly the limit passes.
        total = std::min(limit + 1, total + layer);
    }
    if (total > limit) {
        return "one frame would take more than " + std::to_string(maxWorkingBytes >> 20) + " MB of working memory";
    }
    return std::nullopt;
}

}  // namespace veltrin::NetworkChecks
