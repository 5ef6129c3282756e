/*
 * Tests how cameras, frame-sharing servers, media clips and NDI senders are gathered into one list
 * of sources. The first cases replace the four listings with plain functions to check order,
 * waiting and failure; the later ones run each real discovery against a fake frame-sharing table,
 * a fake NDI library or a fake V4L2 device. Two rules recur: outputs published by the application
 * itself are left out, and each source gets an identifier apart from its display name. The fakes
 * for frame sharing are shared by the whole process, so the case that uses them puts them back at
 * its end.
 */
#include "video/SourceRegistry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "FakeNDI.h"
#include "video/framesharing/FakeFrameSharing.h"
#include "support/FakeV4l2Device.h"
#include "support/TempDir.h"
#include "support/TestClips.h"
#include "support/WaitUntil.h"
#include "video/model/MediaLibrary.h"

using namespace veltrin;
using namespace std::chrono_literals;
using veltrin::test::FakeNDI;
using veltrin::test::FakeV4l2Device;

namespace {

// The list is copied into the function, so it stays valid when the listing is called later or on
// another thread.
SourceRegistry::Listing fixed(std::vector<SourceDescriptor> sources) {
    return [sources] { return sources; };
}

const SourceDescriptor registryCamera{SourceKind::avfoundation, "usb-1", "HD Webcam"};
const SourceDescriptor server{SourceKind::syphon, "uuid-1", "Mixer — Main"};
const SourceDescriptor clip{SourceKind::media, "/shows/intro.mp4", "intro.mp4"};
const SourceDescriptor registrySender{SourceKind::ndi, "STUDIO (Cam 1)", "STUDIO (Cam 1)"};

// Describes a capture node with one YUYV format, 640x480 at 30 frames. The cases vary the path,
// card name, bus and capabilities, which are what the listing is tested on.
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

TEST(SourceRegistry, DiscoverAllListsEveryGroupInOrderWithoutBlockingItsCaller) {
    std::mutex lock;
    std::condition_variable released;
    bool networkAnswered = false;
    SourceRegistry::Listings listings{fixed({registryCamera}), fixed({server}), fixed({clip}), [&] {
        // The predicate guards against spurious wake-ups, and against the answer being given
        // before this wait has begun.
        std::unique_lock guard(lock);
        released.wait(guard, [&] { return networkAnswered; });  // the network takes its time
        return std::vector<SourceDescriptor>{registrySender};
    }};
    std::promise<std::vector<SourceDescriptor>> found;
    // The callback and the NDI listing refer to locals of this test, so the test has to see the
    // result before it returns.
    SourceRegistry::discoverAll([&](std::vector<SourceDescriptor> all) { found.set_value(std::move(all)); }, listings);
    // The caller is back while the NDI step still waits.
    auto result = found.get_future();
    // A timeout is the wanted outcome: nothing may be delivered in part while one group is still
    // being listed.
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
    {
        // The flag changes under the mutex the waiter checks it with, so the notification cannot
        // fall between its check and its sleep.
        std::lock_guard guard(lock);
        networkAnswered = true;
    }
    released.notify_all();
    ASSERT_EQ(result.wait_for(test::waitBound), std::future_status::ready);
    // The order is cameras, servers, clips, senders, whichever group was last to answer.
    EXPECT_EQ(result.get(), (std::vector<SourceDescriptor>{registryCamera, server, clip, registrySender}));
}

TEST(SourceRegistry, AGroupThatCannotBeListedLeavesTheOthers) {
    // The second listing is an empty function and the third throws; both count as a group with no
    // sources. The camera given twice stays twice, so joining the groups removes no duplicates.
    SourceRegistry::Listings listings{fixed({registryCamera, registryCamera}), {}, [] () -> std::vector<SourceDescriptor> {
                                          throw std::runtime_error("unreadable");
                                      },
                                      fixed({})};
    EXPECT_EQ(SourceRegistry::discoverAllNow(listings), (std::vector<SourceDescriptor>{registryCamera, registryCamera}));
}

TEST(SourceRegistry, FrameSharingServersAreNamedByApplicationAndOursAreLeftOut) {
    auto& fake = test::FakeFrameSharing::shared();
    fake.reset();
    // Each row tests one rule of naming or leaving out. The application name is matched by the
    // word "Veltrin" anywhere in it, with its capital, so "My Veltrin Tool" goes and "veltrin"
    // stays.
    fake.directory = {
        {"u1", "Main", "Mixer"},
        {"u2", "", "Mixer"},              // no server name: the application alone
        {"", "Orphan", "Mixer"},          // no identifier
        {"u3", "Kênh 1", "Veltrin"},      // our own outputs
        {"u4", "Out", "My Veltrin Tool"},
        {"u5", "Out", "veltrin"},         // the product word only as spelled
        {"u6", "Side", ""},               // no application name
    };
    SYBSyphon::installForTesting(test::FakeFrameSharing::table());
    const std::vector<SourceDescriptor> expected = {
        {SourceKind::syphon, "u1", "Mixer — Main"},
        {SourceKind::syphon, "u2", "Mixer"},
        {SourceKind::syphon, "u5", "veltrin — Out"},
        {SourceKind::syphon, "u6", "? — Side"},
    };
    // Names are joined as application, dash, server: "Mixer" and "Main" give "Mixer — Main". A
    // missing application name becomes "?", and a missing identifier drops the server, as nothing
    // could select it later.
    EXPECT_EQ(SourceRegistry::discoverSyphon(), expected);
    SYBSyphon::installForTesting(nullptr);  // as if no backend could be loaded
    EXPECT_TRUE(SourceRegistry::discoverSyphon().empty());
    // The fake table is global, so leaving it installed would reach into later tests.
    SYBSyphon::resetForTesting();
    fake.reset();
}

TEST(SourceRegistry, NDISendersAreListedByFullNameAndOursAreLeftOut) {
    FakeNDI& fake = FakeNDI::load();
    // Five entries with a null in the middle, so the count rather than a null marks the end, and a
    // null name has to be skipped.
    const char* names[] = {"STUDIO (Cam 1)", "STAGE (Veltrin Kênh 1)", nullptr, "STUDIO (Cam 1) [b|c]", "HOST (veltrin)"};
    fake.set_sources(names, 5);
    const std::vector<SourceDescriptor> expected = {
        {SourceKind::ndi, "STUDIO (Cam 1)", "STUDIO (Cam 1)"},
        {SourceKind::ndi, "STUDIO (Cam 1) [b|c]", "STUDIO (Cam 1) [b|c]"},
        {SourceKind::ndi, "HOST (veltrin)", "HOST (veltrin)"},
    };
    EXPECT_EQ(SourceRegistry::discoverNDI(), expected);
    // Discovery has to hand its own wait limit to the library, since that bounds how long the NDI
    // step can hold up the full list.
    EXPECT_EQ(fake.last_find_timeout(), SourceRegistry::ndiWaitMs);
    // The id is the kind, a bar and the identifier. Bars inside the sender's name are not escaped,
    // so only the first bar separates the two.
    EXPECT_EQ(expected[1].id(), "ndi|STUDIO (Cam 1) [b|c]");
}

TEST(SourceRegistry, WithoutAnNDIRuntimeTheOtherGroupsStillCome) {
    // Environment changes last as long as the process, so this runs in a fresh one and leaves the
    // other tests' NDI setup alone.
    EXPECT_IN_FRESH_PROCESS({
        ::setenv("NDI_RUNTIME_DIR_V6", "/nonexistent/ndi6", 1);
        ::unsetenv("NDI_RUNTIME_DIR_V5");
        test::PathsRedirect redirect;
        const auto file = test::makeClip(redirect.root(), "intro");
        MediaLibrary::add({file});
        auto listings = SourceRegistry::production();
        listings.cameras = fixed({registryCamera});
        EXPECT_TRUE(SourceRegistry::discoverNDI().empty());
        EXPECT_EQ(SourceRegistry::discoverAllNow(listings),
                  (std::vector<SourceDescriptor>{registryCamera, {SourceKind::media, file.string(), "intro.mkv"}}));
    });
}

TEST(SourceRegistry, ListsCaptureNodesByCardNameAndStableKey) {
    FakeV4l2Device device;
    // Two of the same model: one with a by-id link, one known only by its bus.
    device.addNode(node("/dev/video0", "HD Webcam C920", "usb-0000:00:14.0-1"));
    // On the same bus and card as the node before it, but it has no video capture capability, so
    // it must not appear as a second camera.
    device.addNode(node("/dev/video1", "HD Webcam C920", "usb-0000:00:14.0-1",
                        V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING));  // its metadata node
    device.addNode(node("/dev/video2", "HD Webcam C920", "usb-0000:00:14.0-2"));
    // Left out, while the capture node below whose card name has "veltrin" in lower case is
    // listed.
    device.addNode(node("/dev/video3", "Veltrin Camera 1", "platform:v4l2loopback-000",
                        V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING));
    device.addNode(node("/dev/video4", "veltrin lowercase", "platform:v4l2loopback-001"));
    // It can only take pictures in, not deliver them, so it is no source.
    device.addNode(node("/dev/video10", "Display Out", "platform:out", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING));
    device.addNode(node("/dev/video11", "DeckLink Mini Recorder", "pci-0000:03:00.0"));
    // These two agree in card name and bus and have no by-id link, so the key needs a suffix: the
    // first keeps the bus string and the second gets "#2".
    device.addNode(node("/dev/video12", "Depth Cam", "usb-0000:00:14.0-5"));
    device.addNode(node("/dev/video13", "Depth Cam", "usb-0000:00:14.0-5"));
    device.addLink("/dev/v4l/by-id/usb-046d_HD_Webcam_C920_AB12-video-index0", "/dev/video0");
    device.addLink("/dev/v4l/by-id/usb-046d_HD_Webcam_C920_AB12-video-index1", "/dev/video1");

    // The by-id link is preferred as the key and the bus string stands in where there is none. The
    // /dev/video path is in none of the keys, as those numbers can change when devices are plugged
    // in again.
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
    // One node exists but may not be opened, the other is gone. Neither may raise an error or
    // leave an entry.
    device.failOpen("/dev/video0", EACCES);
    device.unplug("/dev/video1");
    EXPECT_TRUE(SourceRegistry::discoverAVFoundation(device).empty());
    // Error 0 lifts the failure, so the same device now lists one camera. The other stays
    // unplugged.
    device.failOpen("/dev/video0", 0);
    ASSERT_EQ(SourceRegistry::discoverAVFoundation(device).size(), 1u);
}
