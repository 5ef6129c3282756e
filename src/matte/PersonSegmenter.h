#pragma once
// The seam between the engines and whatever finds people in a picture: one BGRA frame in,
// a person mask and, on request, instance masks (people, or every foreground object) out.
// Backends (a person-segmentation model, background subtraction with connected regions)
// live behind it; engines and assists see only this interface, so their logic is tested
// with a scripted segmenter.
//
// Threading and lifecycle
// - One segmenter is used by one thread at a time (its owner's queue); it needs no lock.
//   Settings are changed before use or on that same thread.
// - A segmenter may keep state from frame to frame (a background model, a recurrent
//   network); every frame goes through it in order.
// - Masks handed out belong to the caller; the segmenter never writes them again.
//
// Masks are one-component buffers: 'L008' (255 = inside) or 'L00f' (1.0 = inside). The
// person mask comes at the segmenter's own working size, which need not be the frame's.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/PixelBuffer.h"

namespace veltrin {

/// Speed against detail of a person segmentation.
enum class SegmentationQuality { fast, balanced, accurate };

/// What an instance request separates.
enum class InstanceSubject {
    people,      ///< one instance per person
    foreground,  ///< one instance per salient object, people and what they hold alike
};

/// The instances found in one picture. Indices are small positive integers.
class InstanceMasks {
public:
    virtual ~InstanceMasks() = default;

    /// Every instance found; empty when there is none.
    virtual std::set<int> allInstances() const = 0;

    /// The union of the chosen instances at the segmenter's own working size ('L008' or
    /// 'L00f'), or null when it cannot be made (an unknown index, no memory).
    virtual PixelBufferRef mask(const std::set<int>& instances) const = 0;

    /// The same union scaled to the size of the frame that was segmented, or null.
    virtual PixelBufferRef scaledMask(const std::set<int>& instances) const = 0;
};

/// Which results one segment() call is to produce. Every result of a call comes from the
/// same picture.
struct SegmentationRequest {
    bool person = true;                        ///< the person mask
    std::optional<InstanceSubject> instances;  ///< instance masks of this subject, or none
    /// The long side, in pixels, at which the picture is to be resolved; 0 for one look at
    /// the whole picture. A backend with a fixed input size covers a picture it cannot
    /// resolve in one look at that size with overlapping views, how many and in how many
    /// turns being its own choice for that long side, and its person mask then comes at
    /// the views' resolution (never larger than the picture). Backends without a fixed
    /// input ignore it.
    int resolveLongSide = 0;
    /// Also how the picture moved since the last one given to this segmenter
    /// (Segmentation::motion), for a caller that keeps masks from frame to frame.
    bool motion = false;
};

/// How a picture moved since the last one: for each place of a reduced copy of the picture
/// (same aspect, `width` × `height`), how far in pixels of that copy its content lay in the
/// last picture, as pairs (x, y) row by row. It points into its maker's memory and is valid
/// until the maker's next call.
struct PictureMotion {
    int width = 0;
    int height = 0;
    const float* offsets = nullptr;  ///< width × height pairs; null: no motion known

    bool empty() const { return !offsets || width < 1 || height < 1; }
};

struct Segmentation {
    /// Set when the segmenter failed; then neither result is given. A short description
    /// for the callers' log lines.
    std::optional<std::string> error;
    /// The person mask, or null when it was not asked for or the segmenter had no result.
    PixelBufferRef personMask;
    /// The instances, or null when they were not asked for or there was no observation.
    std::shared_ptr<const InstanceMasks> instances;
    /// How the picture moved, when asked for and the backend measures it; empty when it
    /// does not, or the last picture had another size.
    PictureMotion motion;
};

class PersonSegmenter {
public:
    /// Makes a fresh segmenter with the default settings (balanced quality, no accelerator
    /// preference), or null when no backend is available. Owners that need a second,
    /// independent segmenter (a warm-up beside the working one) call it again.
    using Factory = std::function<std::unique_ptr<PersonSegmenter>()>;

    virtual ~PersonSegmenter() = default;

    /// The name of the backend that really runs, as the user sees it (a model's name, or
    /// background subtraction with the condition it needs); empty for a backend without one.
    virtual std::string backendName() const { return {}; }

    /// How many views of the picture the last segment() call ran the model on (1 for a
    /// backend that looks at the picture once).
    virtual int lastViewCount() const { return 1; }

    /// Whether a foreground request can find objects other than people; a backend that
    /// knows people only answers such a request without instances.
    virtual bool findsForegroundObjects() const { return true; }

    virtual SegmentationQuality quality() const = 0;
    virtual void setQuality(SegmentationQuality quality) = 0;

    /// Asks the backend to run on an accelerator rather than the general-purpose cores.
    /// True when at least one of its stages will; false when it has none to offer.
    virtual bool preferAccelerator() = 0;

    /// Segments one frame (BGRA; any other format gives an error). Never throws: every
    /// failure is reported through Segmentation::error.
    virtual Segmentation segment(const PixelBuffer& frame, const SegmentationRequest& request) = 0;

protected:
    PersonSegmenter() = default;
    PersonSegmenter(const PersonSegmenter&) = delete;
    PersonSegmenter& operator=(const PersonSegmenter&) = delete;
};

}  // namespace veltrin
