#include "video/SourceRegistry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "FakeNDI.h"
#include "video/framesharing/FakeFrameSharing.h"
#include "support/TempDir.h"
#include "support/TestClips.h"
#include "video/model/MediaLibrary.h"

using namespace veltrin;
using namespace std::chrono_literals;
using veltrin::test::FakeNDI;

namespace {

SourceRegistry::Listing fixed(std::vector<SourceDescriptor> sources) {
    return [sources] { return sources; };
}

const SourceDescriptor camera{SourceKind::avfoundation, "usb-1", "HD Webcam"};
const SourceDescriptor server{SourceKind::syphon, "uuid-1", "Mixer — Main"};
const SourceDescriptor clip{SourceKind::media, "/shows/intro.mp4", "intro.mp4"};
const SourceDescriptor sender{SourceKind::ndi, "STUDIO (Cam 1)", "STUDIO (Cam 1)"};

}  // namespace

TEST(SourceRegistry, DiscoverAllListsEveryGroupInOrderWithoutBlockingItsCaller) {
    std::mutex lock;
    std::condition_variable released;
    bool networkAnswered = false;
    SourceRegistry::Listings listings{fixed({camera}), fixed({server}), fixed({clip}), [&] {
        std::unique_lock guard(lock);
        released.wait(guard, [&] { return networkAnswered; });  // the network takes its time
        return std::vector<SourceDescriptor>{sender};
    }};
    std::promise<std::vector<SourceDescriptor>> found;
    SourceRegistry::discoverAll([&](std::vector<SourceDescriptor> all) { found.set_value(std::move(all)); }, listings);
    // The caller is back while the NDI step still waits.
    auto result = found.get_future();
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
    {
        std::lock_guard guard(lock);
        networkAnswered = true;
    }
    released.notify_all();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), (std::vector<SourceDescriptor>{camera, server, clip, sender}));
}

TEST(SourceRegistry, AGroupThatCannotBeListedLeavesTheOthers) {
    SourceRegistry::Listings listings{fixed({camera, camera}), {}, [] () -> std::vector<SourceDescriptor> {
                                          throw std::runtime_error("unreadable");
                                      },
                                      fixed({})};
    EXPECT_EQ(SourceRegistry::discoverAllNow(listings), (std::vector<SourceDescriptor>{camera, camera}));
}

TEST(SourceRegistry, FrameSharingServersAreNamedByApplicationAndOursAreLeftOut) {
    auto& fake = test::FakeFrameSharing::shared();
    fake.reset();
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
    EXPECT_EQ(SourceRegistry::discoverSyphon(), expected);
    SYBSyphon::installForTesting(nullptr);  // as if no backend could be loaded
    EXPECT_TRUE(SourceRegistry::discoverSyphon().empty());
    SYBSyphon::resetForTesting();
    fake.reset();
}

TEST(SourceRegistry, NDISendersAreListedByFullNameAndOursAreLeftOut) {
    FakeNDI& fake = FakeNDI::load();
    const char* names[] = {"STUDIO (Cam 1)", "STAGE (Veltrin Kênh 1)", nullptr, "STUDIO (Cam 1) [b|c]", "HOST (veltrin)"};
    fake.set_sources(names, 5);
    const std::vector<SourceDescriptor> expected = {
        {SourceKind::ndi, "STUDIO (Cam 1)", "STUDIO (Cam 1)"},
        {SourceKind::ndi, "STUDIO (Cam 1) [b|c]", "STUDIO (Cam 1) [b|c]"},
        {SourceKind::ndi, "HOST (veltrin)", "HOST (veltrin)"},
    };
    EXPECT_EQ(SourceRegistry::discoverNDI(), expected);
    EXPECT_EQ(fake.last_find_timeout(), SourceRegistry::ndiWaitMs);
    EXPECT_EQ(expected[1].id(), "ndi|STUDIO (Cam 1) [b|c]");
}

TEST(SourceRegistry, WithoutAnNDIRuntimeTheOtherGroupsStillCome) {
    EXPECT_IN_FRESH_PROCESS({
        ::setenv("NDI_RUNTIME_DIR_V6", "/nonexistent/ndi6", 1);
        ::unsetenv("NDI_RUNTIME_DIR_V5");
        test::PathsRedirect redirect;
        const auto file = test::makeClip(redirect.root(), "intro");
        MediaLibrary::add({file});
        auto listings = SourceRegistry::production();
        listings.cameras = fixed({camera});
        EXPECT_TRUE(SourceRegistry::discoverNDI().empty());
        EXPECT_EQ(SourceRegistry::discoverAllNow(listings),
                  (std::vector<SourceDescriptor>{camera, {SourceKind::media, file.string(), "intro.mkv"}}));
    });
}
