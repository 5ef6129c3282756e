/*
 * Tests how the hub finds output devices, gives them slots and writes frames, against a fake V4L2
 * device that records what reaches each node. A test adds nodes first, then connects the hub,
 * sends frames by slot number and reads back the bytes and descriptor counts seen by the device.
 * Frames that cannot be delivered are expected to be dropped without stopping later ones.
 */
#include "video/VirtualCameraHub.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/FakeV4l2Device.h"
#include "support/LogCapture.h"

using namespace veltrin;
using test::FakeV4l2Device;

namespace {

// Describes an output node that takes 32-bit frames of 16 by 8 or 32 by 16 at 30 frames a second;
// other sizes are not offered.
FakeV4l2Device::NodeSpec loopback(const std::string& path, const std::string& card) {
    FakeV4l2Device::NodeSpec spec;
    spec.path = path;
    spec.card = card;
    spec.driver = "v4l2 loopback";
    spec.deviceCaps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
    spec.formats = {{V4L2_PIX_FMT_BGR32, {{16, 8, FakeV4l2Device::rates({30}), {}}, {32, 16, FakeV4l2Device::rates({30}), {}}}}};
    return spec;
}

PixelBufferRef frameOf(int width, int height, uint8_t fill) {
    auto frame = PixelBuffer::create(width, height, PixelFormat::bgra);
    // Filled row by row because rows may be padded in memory; only the width times 4 picture bytes
    // are set.
    for (int y = 0; y < height; ++y) std::fill_n(frame->row(y), size_t(width) * 4, fill);
    return frame;
}

}  // namespace

TEST(VirtualCameraHub, ConnectsTheFirstEightVeltrinOutputsByNameAndIgnoresTheRest) {
    auto device = std::make_shared<FakeV4l2Device>();
    for (int i = 0; i < 10; ++i) {
        // Nodes are numbered against the name order, so sorting by name is what picks them.
        device->addNode(loopback("/dev/video" + std::to_string(20 - i), "Veltrin Camera " + std::to_string(i)));
    }
    device->addNode(loopback("/dev/video30", "OBS Virtual Camera"));
    FakeV4l2Device::NodeSpec camera;
    camera.path = "/dev/video0";
    camera.card = "Veltrin capture card";  // a capture node, not an output
    device->addNode(camera);

    VirtualCameraHub hub(device);
    EXPECT_EQ(hub.connectAll(), 8);
    // All ten matching outputs are counted, though only eight are connected.
    EXPECT_EQ(hub.installedDeviceCount(), 10);

    hub.send(frameOf(16, 8, 7), 0);
    hub.send(frameOf(16, 8, 9), 7);
    hub.send(frameOf(16, 8, 9), 8);  // no ninth slot
    EXPECT_EQ(device->observed("/dev/video20").written.size(), 1u) << "slot 0 is \"Veltrin Camera 0\"";
    EXPECT_EQ(device->observed("/dev/video13").written.size(), 1u) << "slot 7 is \"Veltrin Camera 7\"";
    // Node 12 carries "Veltrin Camera 8", the ninth name in order, so it has no slot.
    EXPECT_TRUE(device->observed("/dev/video12").written.empty());
    EXPECT_TRUE(device->observed("/dev/video30").written.empty());

    // A second connect closes the earlier descriptors before opening anew.
    EXPECT_EQ(hub.connectAll(), 8);
    EXPECT_EQ(device->observed("/dev/video20").openDescriptors, 1);

    // A reader that falls behind must cost a dropped frame, never a channel stuck in write():
    // every open, the probing ones included, is non-blocking.
    for (int node = 11; node <= 20; ++node)
        EXPECT_EQ(device->observed("/dev/video" + std::to_string(node)).blockingOpens, 0) << node;
}

TEST(VirtualCameraHub, WithoutDevicesNothingConnectsAndSendsAreIgnored) {
    auto device = std::make_shared<FakeV4l2Device>();
    VirtualCameraHub hub(device);
    EXPECT_EQ(hub.connectAll(), 0);
    EXPECT_EQ(hub.installedDeviceCount(), 0);
    hub.send(frameOf(16, 8, 1), 0);
    EXPECT_NE(VirtualCameraHub::setupHint().find("card_label=\"Veltrin Camera\""), std::string::npos);
}

TEST(VirtualCameraHub, AFullDeviceOrAnUnacceptedSizeDropsTheFrameAndCountsIt) {
    auto device = std::make_shared<FakeV4l2Device>();
    device->addNode(loopback("/dev/video4", "Veltrin Camera"));
    test::LogCapture log;
    VirtualCameraHub hub(device);
    // The sends below rely on this single device being slot 0.
    ASSERT_EQ(hub.connectAll(), 1);

    hub.send(frameOf(16, 8, 0x42), 0);
    // EAGAIN is what a non-blocking write reports when the device has no room; the next two
    // writes, 0x43 and 0x44, meet it.
    device->failWrites("/dev/video4", EAGAIN, 2);
    hub.send(frameOf(16, 8, 0x43), 0);
    hub.send(frameOf(16, 8, 0x44), 0);
    hub.send(frameOf(20, 10, 0x45), 0);  // a size the device does not offer
    hub.send(frameOf(16, 8, 0x46), 0);

    const auto observed = device->observed("/dev/video4");
    // Of five sends, 0x42 and 0x46 arrive; two meet the full device and one has the wrong size,
    // which gives the three drops below.
    ASSERT_EQ(observed.written.size(), 2u);
    EXPECT_EQ(observed.written[0], std::vector<uint8_t>(16 * 8 * 4, 0x42)) << "rows are written without padding";
    EXPECT_EQ(observed.written[1].front(), 0x46);
    EXPECT_EQ(hub.droppedFrames(0), 3u);
    EXPECT_EQ(log.linesContaining("camera ảo"), 0u) << "a full device is not an error";
}
