#pragma once
// Finding the video sources that can be chosen right now. Every call looks afresh and keeps
// nothing; the system's own outputs and virtual cameras, which carry the product name
// "Veltrin" (exactly so spelled), are left out.
//
// Cameras: the /dev/video* nodes that capture video (metadata and output-only nodes are not
// cameras), in node order, named by the driver's card name and identified by their stable key
// (the /dev/v4l/by-id link, else the bus information; see V4l2Modes.h), so a camera keeps its
// identity across replugging. Two cameras of the same model appear twice, told apart by key.
//
// Threads: reentrant; any thread.

#include <vector>

#include "video/V4l2Device.h"
#include "video/model/SourceDescriptor.h"

namespace veltrin {

class SourceRegistry {
public:
    /// The cameras and capture cards attached now. Never fails: a node that cannot be opened
    /// or asked is left out.
    static std::vector<SourceDescriptor> discoverAVFoundation(V4l2Device& device = *V4l2Device::system());
};

}  // namespace veltrin
