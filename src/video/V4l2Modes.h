#pragma once
// What a V4L2 capture node offers, read through the V4l2Device seam: its capture nodes with
// their stable keys, and the modes (pixel format, size, frame-interval ranges) of one node.
//
// Keys: a camera is named by its /dev/v4l/by-id link when one leads to its node (the link
// names the maker, model and serial number, so it survives replugging into another port),
// else by the driver's bus information ("#2", "#3" added for further capture nodes on the
// same bus). Nothing here opens a path that came from outside:
// a key is only ever compared with the keys of the nodes listed here.

#include <cstdint>
#include <string>
#include <vector>

#include <linux/videodev2.h>

namespace veltrin {

class V4l2Device;

struct V4l2CaptureNode {
    std::string path;     ///< "/dev/videoN"
    std::string key;      ///< by-id link, else bus information
    std::string card;     ///< the driver's name for the device
    std::string busInfo;
};

/// The /dev/video* nodes that capture video (single-planar VIDEO_CAPTURE with streaming; not
/// metadata nodes, not output-only nodes), in node order. `accessDenied`, when given, is set
/// when some node could not be opened for lack of permission.
std::vector<V4l2CaptureNode> listCaptureNodes(V4l2Device& device, bool* accessDenied = nullptr);

/// One frame-interval range; a discrete interval has fastest == slowest.
struct V4l2IntervalRange {
    v4l2_fract fastest{};  ///< shortest frame interval, the highest rate
    v4l2_fract slowest{};
};

struct V4l2Mode {
    uint32_t pixelFormat = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<V4l2IntervalRange> intervals;  ///< in the driver's order; may be empty
};

/// The modes of an open capture node whose pixel format a camera can convert, in the
/// driver's order. Sizes given as a range are offered at their smallest and largest.
std::vector<V4l2Mode> enumerateModes(V4l2Device& device, int fd);

/// Frames per second of a frame interval; 0 for an empty one.
double rateOf(v4l2_fract interval);

}  // namespace veltrin
