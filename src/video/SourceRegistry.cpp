#include "video/SourceRegistry.h"

#include "video/V4l2Modes.h"

namespace veltrin {

std::vector<SourceDescriptor> SourceRegistry::discoverAVFoundation(V4l2Device& device) {
    std::vector<SourceDescriptor> cameras;
    for (const V4l2CaptureNode& node : listCaptureNodes(device)) {
        if (node.card.find("Veltrin") != std::string::npos) continue;  // our own virtual cameras
        cameras.push_back({SourceKind::avfoundation, node.key, node.card});
    }
    return cameras;
}

}  // namespace veltrin
