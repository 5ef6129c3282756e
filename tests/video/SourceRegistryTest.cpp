#include "video/SourceRegistry.h"

#include <gtest/gtest.h>

#include "support/FakeV4l2Device.h"

using namespace veltrin;
using test::FakeV4l2Device;

namespace {

FakeV4l2Device::NodeSpec node(const std::string& path, const std::string& card, const std::string& bus,
                              uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING) {
    FakeV4l2Device::NodeSpec spec;
    spec.path = path;
    spec.card = card;
    spec.busInfo = bus;
    spec.deviceCaps = caps;
    spec.formats = {{V4L2_PIX_FMT_YUYV, {{640, 480, FakeV4l2Device::rates({30}), {}}}}};
    return spec;
}

}  // namespace

TEST(SourceRegistry, ListsCaptureNodesByCardNameAndStableKey) {
    FakeV4l2Device device;
    // Two of the same model: one with a by-id link, one known only by its bus.
    device.addNode(node("/dev/video0", "HD Webcam C920", "usb-0000:00:14.0-1"));
    device.addNode(node("/dev/video1", "HD Webcam C920", "usb-0000:00:14.0-1",
                        V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING));  // its metadata node
    device.addNode(node("/dev/video2", "HD Webcam C920", "usb-0000:00:14.0-2"));
    device.addNode(node("/dev/video3", "Veltrin Camera 1", "platform:v4l2loopback-000",
                        V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING));
    device.addNode(node("/dev/video4", "veltrin lowercase", "platform:v4l2loopback-001"));
    device.addNode(node("/dev/video10", "Display Out", "platform:out", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING));
    device.addNode(node("/dev/video11", "DeckLink Mini Recorder", "pci-0000:03:00.0"));
    device.addNode(node("/dev/video12", "Depth Cam", "usb-0000:00:14.0-5"));
    device.addNode(node("/dev/video13", "Depth Cam", "usb-0000:00:14.0-5"));
    device.addLink("/dev/v4l/by-id/usb-046d_HD_Webcam_C920_AB12-video-index0", "/dev/video0");
    device.addLink("/dev/v4l/by-id/usb-046d_HD_Webcam_C920_AB12-video-index1", "/dev/video1");

    const std::vector<SourceDescriptor> expected = {
        {SourceKind::avfoundation, "/dev/v4l/by-id/usb-046d_HD_Webcam_C920_AB12-video-index0", "HD Webcam C920"},
        {SourceKind::avfoundation, "usb-0000:00:14.0-2", "HD Webcam C920"},
        {SourceKind::avfoundation, "platform:v4l2loopback-001", "veltrin lowercase"},
        {SourceKind::avfoundation, "pci-0000:03:00.0", "DeckLink Mini Recorder"},
        {SourceKind::avfoundation, "usb-0000:00:14.0-5", "Depth Cam"},
        {SourceKind::avfoundation, "usb-0000:00:14.0-5#2", "Depth Cam"},
    };
    EXPECT_EQ(SourceRegistry::discoverAVFoundation(device), expected);
}

TEST(SourceRegistry, LeavesOutNodesThatCannotBeOpened) {
    FakeV4l2Device device;
    device.addNode(node("/dev/video0", "Cam A", "usb-1"));
    device.addNode(node("/dev/video1", "Cam B", "usb-2"));
    device.failOpen("/dev/video0", EACCES);
    device.unplug("/dev/video1");
    EXPECT_TRUE(SourceRegistry::discoverAVFoundation(device).empty());
    device.failOpen("/dev/video0", 0);
    ASSERT_EQ(SourceRegistry::discoverAVFoundation(device).size(), 1u);
}
