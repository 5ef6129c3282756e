#pragma once
// Person segmentation by the pretrained selfie-segmentation model, run in OpenCV DNN.
//
// The resources folder's Models/ holds the model in two shapes: "selfie_segmentation.onnx"
// (256 × 256, for balanced and accurate quality) and "selfie_segmentation_landscape.onnx"
// (144 × 256, for fast). Each takes the picture as RGB in 0..1, scaled to the model's size
// without letterboxing, and gives the person's probability per pixel. The person mask ('L008')
// comes at the frame's shape scaled to the model's long side (never larger than the frame).
// People instances are its connected regions; the model finds no other objects, so a
// foreground request gets no instances (held objects are not found with this backend).
//
// Threading: one thread at a time (the seam's rule); the forward pass itself spreads over
// OpenCV's threads. Errors: segment() never throws; OpenCV failures become the error text.

#include <filesystem>
#include <memory>
#include <string>

#include "matte/PersonSegmenter.h"

namespace veltrin {

class ModelPersonSegmenter final : public PersonSegmenter {
public:
    static constexpr const char* squareFileName = "selfie_segmentation.onnx";
    static constexpr const char* landscapeFileName = "selfie_segmentation_landscape.onnx";

    /// Loads the model files from `folder`; null (with a developer log line) when the
    /// square model is missing or does not load. The landscape model is optional: without
    /// it fast quality uses the square one.
    static std::unique_ptr<ModelPersonSegmenter> load(const std::filesystem::path& folder);

    ~ModelPersonSegmenter() override;

    std::string backendName() const override { return "Selfie Segmentation"; }
    bool findsForegroundObjects() const override { return false; }
    SegmentationQuality quality() const override { return m_quality; }
    void setQuality(SegmentationQuality quality) override { m_quality = quality; }
    bool preferAccelerator() override { return false; }
    Segmentation segment(const PixelBuffer& frame, const SegmentationRequest& request) override;

    /// The model's input size for the current quality (width, height).
    std::pair<int, int> inputSize() const;

    /// Wall time of the last forward pass alone, in milliseconds (0 before the first), so
    /// benchmarks and status can tell the network's share from the work around it.
    double lastForwardMilliseconds() const { return m_lastForwardMilliseconds; }

    struct Network;  ///< one loaded model file and its working buffers

private:
    ModelPersonSegmenter(std::unique_ptr<Network> square, std::unique_ptr<Network> landscape);
    Network& network() const;

    std::unique_ptr<Network> m_square;
    std::unique_ptr<Network> m_landscape;
    SegmentationQuality m_quality = SegmentationQuality::balanced;
    double m_lastForwardMilliseconds = 0.0;
};

/// The working size of a mask for a frame: the frame scaled to `longSide` on its longer
/// side, each side rounded and at least 1, never larger than the frame.
std::pair<int, int> segmentationWorkingSize(int frameWidth, int frameHeight, int longSide);

}  // namespace veltrin
