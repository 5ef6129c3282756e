// The V4L2 camera probe: attached, permitted and denied cameras through the fake device layer.

#include "channel/CameraProbe.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/FakeV4l2Device.h"

using veltrin::CameraProbe;
using veltrin::SourceDescriptor;
using veltrin::SourceKind;
using Authorization = veltrin::CameraProbe::Authorization;

namespace {

const SourceDescriptor attached{SourceKind::avfoundation, "usb-0000:00:14.0-1", "Fake Camera"};
const SourceDescriptor unplugged{SourceKind::avfoundation, "usb-0000:00:14.0-9", "Gone"};

TEST(CameraProbe, NodeAccessDecidesPresenceAndPermission) {
    auto device = std::make_shared<veltrin::test::FakeV4l2Device>();
    device->addNode({});
    auto probe = CameraProbe::system(device);
    EXPECT_TRUE(probe->isPresent(attached));
    EXPECT_EQ(probe->authorization(attached), Authorization::authorized);
    EXPECT_FALSE(probe->isInUseByAnotherApplication(attached));
    // An unplugged camera is absent, not a permission problem.
    EXPECT_FALSE(probe->isPresent(unplugged));
    EXPECT_EQ(probe->authorization(unplugged), Authorization::authorized);

    // EACCES at open is a denial; the node may still be the camera.
    device->failOpen("/dev/video0", EACCES);
    EXPECT_TRUE(probe->isPresent(attached));
    EXPECT_EQ(probe->authorization(attached), Authorization::denied);
    // A later successful open is the grant.
    device->failOpen("/dev/video0", 0);
    EXPECT_EQ(probe->authorization(attached), Authorization::authorized);
}

}  // namespace
