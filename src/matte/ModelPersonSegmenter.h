#pragma once
// Person segmentation by the pretrained selfie-segmentation model, run in OpenCV DNN.
//
// The resources folder's Models/ holds the model in two shapes: "selfie_segmentation.onnx"
// (256 × 256, for balanced and accurate quality) and "selfie_segmentation_landscape.onnx"
// (144 × 256, for fast). Each takes the picture as RGB in 0..1, scaled to the model's size
// without letterboxing, and gives the person's probability per pixel. The person mask ('L008')
// comes at the frame's shape scaled to the model's long side (never larger than the frame).
// Asked to resolve a picture at a long side that one look cannot, it covers the picture with
// overlapping views (SegmentationViews: a grid wherever a view would span more than twice
// the model's size at the long side its view plan resolves, plus the whole picture), runs
// them in turns as its plan says (views held from earlier frames carried with the picture's
// motion, ViewMotion), in parallel bands,
// each on a copy of the network borrowed for the frame, and merges them; the mask then comes
// at the views' resolution. The copies of a model file are shared by every segmenter of the
// process and loaded when a forward pass finds them all busy, so a second channel adds few.
// Asked for the picture's motion, it measures it (ViewMotion) also on frames that run every
// view. People instances are its connected regions; the model finds no other objects, so a
// foreground request gets no instances (held objects are not found with this backend).
//
// Threading: one thread at a time (the seam's rule); the views' bands spread over OpenCV's
// threads, and each view's forward pass runs on its band's thread alone. Errors: segment() never throws; OpenCV failures become the error text.

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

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

    static constexpr const char* title = "Selfie Segmentation";
    std::string backendName() const override { return title; }
    bool findsForegroundObjects() const override { return false; }
    SegmentationQuality quality() const override { return m_quality; }
    void setQuality(SegmentationQuality quality) override { m_quality = quality; }
    bool preferAccelerator() override { return false; }
    Segmentation segment(const PixelBuffer& frame, const SegmentationRequest& request) override;
    int lastViewCount() const override { return m_lastViewCount; }
    /// The views the last frame ran, by their index in the layout (0: the whole picture).
    const std::vector<int>& lastRunViews() const;

    /// How the views cover a picture asked at one long side: the long side the grid
    /// resolves (as the asked one, a small picture being enlarged 1.5 times at most, then
    /// scaled by gridLongSide / the asked long side), in how many turns the views run (one
    /// turn a frame, each view held from its last turn in between; the first frame of a
    /// layout runs all), and whether the whole-picture view takes its turn among them or
    /// runs every frame.
    struct ViewPlan {
        /// As many turns as there are views to share them: one view a frame.
        static constexpr int oneViewAFrame = std::numeric_limits<int>::max();

        int gridLongSide = 0;
        int gridTurns = 1;
        bool wholeTakesTurn = false;
        bool operator==(const ViewPlan&) const = default;
    };
    /// The plan for a long side: above 1280 every view of that long side's grid each frame.
    /// From 1280 down, the finer grid of 1600 in turns: at 1280 in 3 with the whole view, at
    /// 1024 and 768 in 4; below one view a frame, the whole view every round and between
    /// them the grid view gone stalest (the frames it waited, how far its content moved
    /// meanwhile). While a person stands near the camera (`personNear`), the grid of 1280
    /// instead: at 1280 every view each frame, at 1024 in 2 turns beside the whole view, at
    /// 768 in 4 turns with the whole view, below one view a frame. 0 (one look) stays 0.
    static ViewPlan viewPlan(int longSide, bool personNear);

    /// A person stands near the camera when a column of the mask is keyed without a break
    /// over this share of its height. The plan takes the finer grid only after this many
    /// frames without one (at the start too), so that a performer stepping back and forth
    /// does not lay the views out anew every frame.
    static constexpr double nearPersonHeight = 0.3;
    static constexpr int framesToForgetNearPerson = 30;

    /// The model's input size for the current quality (width, height).
    std::pair<int, int> inputSize() const;

    /// Wall time of the last forward pass alone, in milliseconds (0 before the first), so
    /// benchmarks and status can tell the network's share from the work around it.
    double lastForwardMilliseconds() const { return m_lastForwardMilliseconds; }

    /// Copies of this segmenter's model files loaded in the process so far (all segmenters
    /// of the same files share them).
    int loadedNetworkCopies() const;

    struct Network;      ///< one loaded model file and its working buffers
    class NetworkPool;   ///< the process's copies of one model file
    struct Views;        ///< the view layout, merge and mask pool of the frames so far

private:
    ModelPersonSegmenter(std::shared_ptr<NetworkPool> square, std::shared_ptr<NetworkPool> landscape);
    NetworkPool& network() const;
    void logPlan(int longSide, bool wholeTakesTurn, int turns);

    std::shared_ptr<NetworkPool> m_square;
    std::shared_ptr<NetworkPool> m_landscape;
    std::unique_ptr<Views> m_views;
    SegmentationQuality m_quality = SegmentationQuality::balanced;
    double m_lastForwardMilliseconds = 0.0;
    int m_lastViewCount = 0;
};

/// The working size of a mask for a frame: the frame scaled to `longSide` on its longer
/// side, each side rounded and at least 1, never larger than the frame.
std::pair<int, int> segmentationWorkingSize(int frameWidth, int frameHeight, int longSide);

}  // namespace veltrin
