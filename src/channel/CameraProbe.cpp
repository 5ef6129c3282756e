#include "channel/CameraProbe.h"

#include <algorithm>

#include "video/V4l2Device.h"
#include "video/V4l2Modes.h"

namespace veltrin {

namespace {

class V4l2CameraProbe final : public CameraProbe {
public:
    explicit V4l2CameraProbe(std::shared_ptr<V4l2Device> device) : m_device(std::move(device)) {}

    // A listed node opened; a node that refused to open for lack of permission is not listed,
    // so an unlisted camera while some node refused counts as denied.
    Authorization authorization(const SourceDescriptor& camera) override {
        const Scan scan = this->scan(camera);
        return scan.listed || !scan.accessDenied ? Authorization::authorized : Authorization::denied;
    }
    bool isPresent(const SourceDescriptor& camera) override {
        const Scan scan = this->scan(camera);
        return scan.listed || scan.accessDenied;
    }
    bool isInUseByAnotherApplication(const SourceDescriptor&) override { return false; }

private:
    struct Scan {
        bool listed = false;
        bool accessDenied = false;
    };
    Scan scan(const SourceDescriptor& camera) {
        Scan scan;
        const auto nodes = listCaptureNodes(*m_device, &scan.accessDenied);
        scan.listed = std::any_of(nodes.begin(), nodes.end(),
                                  [&](const V4l2CaptureNode& node) { return node.key == camera.identifier; });
        return scan;
    }

    const std::shared_ptr<V4l2Device> m_device;
};

}  // namespace

std::shared_ptr<CameraProbe> CameraProbe::system(std::shared_ptr<V4l2Device> device) {
    return std::make_shared<V4l2CameraProbe>(device ? std::move(device) : V4l2Device::system());
}

}  // namespace veltrin
