// A channel as a show runs it: a media file of people, the default engine choice on the real
// person model, the CPU renderer, and its real outputs: NDI through the test runtime's
// loopback and frame sharing through the PipeWire backend on a private daemon. Both
// receivers must get the keyed picture with its alpha: people opaque, the street clear.
// Frames flow on the real clock; the waits end on the frames, bounded by a safety net.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "FakeNDI.h"
#include "base/Paths.h"
#include "channel/Channel.h"
#include "support/LiveChannelEnvironment.h"
#include "support/TempDir.h"
#include "video/NDISource.h"
#include "video/SyphonSource.h"
#include "video/framesharing/PipeWireDaemon.h"
#include "video/framesharing/SYBSyphon.h"

using namespace veltrin;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path peopleClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

/// Counts the received pictures that are keyed: some pixels clear, some opaque.
class KeyedCatcher {
public:
    void operator()(const PixelBufferRef& frame, double) {
        if (frame->format() != PixelFormat::bgra) return;
        size_t clear = 0, opaque = 0;
        for (int y = 0; y < frame->height(); ++y) {
            const uint8_t* row = frame->row(y);
            for (int x = 0; x < frame->width(); ++x) {
                const uint8_t alpha = row[x * 4 + 3];
                clear += alpha == 0;
                opaque += alpha == 255;
            }
        }
        const size_t pixels = size_t(frame->width()) * frame->height();
        ++frames;
        if (clear > pixels / 2 && opaque > pixels / 1000) ++keyed;
    }
    std::atomic<int> frames{0};
    std::atomic<int> keyed{0};
};

/// Counts side-by-side pictures: twice the clip's width, the unkeyed left half opaque, the
/// keyed right half partly clear.
struct PairCatcher {
    void operator()(const PixelBufferRef& frame, double) {
        if (frame->format() != PixelFormat::bgra || frame->width() != 2 * 768 || frame->height() != 576) return;
        size_t leftOpaque = 0, rightClear = 0;
        for (int y = 0; y < frame->height(); ++y) {
            const uint8_t* row = frame->row(y);
            for (int x = 0; x < 768; ++x) {
                leftOpaque += row[x * 4 + 3] == 255;
                rightClear += row[(768 + x) * 4 + 3] == 0;
            }
        }
        const size_t half = size_t(768) * 576;
        if (leftOpaque == half && rightClear > half / 2) ++pairs;
    }
    std::atomic<int> pairs{0};
};

}  // namespace

TEST(ChannelLiveOutputs, MediaFileOfPeopleIsKeyedToNDIAndFrameSharingWithAlpha) {
    if (!std::filesystem::exists(peopleClip)) GTEST_SKIP() << "no clip of people at " << peopleClip;
    // The person model as the build installed it; the redirected folders get a link to it.
    const auto models = Paths::resourcesFolder() / "Models";
    if (!std::filesystem::exists(models / "selfie_segmentation.onnx")) GTEST_SKIP() << "no person model in " << models;
    test::PathsRedirect paths;
    std::filesystem::create_directories(paths.root() / "resources");
    std::filesystem::create_directory_symlink(models, paths.root() / "resources" / "Models");
    std::filesystem::create_directories(paths.root() / "resources" / "lib");
    std::filesystem::copy_file(VELTRIN_FRAMESHARING_MODULE, paths.root() / "resources" / "lib" / SYBSyphon::libraryFileName);
    SYBSyphon::resetForTesting();
    test::PipeWireDaemon daemon(test::PipeWireDaemon::SessionManager::none);
    ASSERT_TRUE(daemon.ready());
    ASSERT_TRUE(SYBSyphon::loadFramework()) << SYBSyphon::lastError().value_or("");
    test::FakeNDI::load();

    auto settings = ChannelSettings::makeDefault(0);
    settings.source = SourceDescriptor{SourceKind::media, peopleClip.string(), "vtest"};
    settings.ndiEnabled = true;
    settings.syphonName = settings.ndiName = "Live E2E";
    ASSERT_EQ(settings.forProcessing().backgroundMode, BackgroundMode::alpha);

    test::LiveChannelEnvironment live(paths.root());
    auto channel = Channel::create(settings, live.environment);
    channel->start();

    KeyedCatcher viaNDI, viaSharing;
    NDISource ndi({SourceKind::ndi, "VELTRIN-TEST (Live E2E)", "Live E2E"});
    ndi.setOnFrame([&](const PixelBufferRef& frame, double time) { viaNDI(frame, time); });
    ndi.start();
    PairCatcher sideBySide;
    NDISource pair({SourceKind::ndi, "VELTRIN-TEST (Live E2E Kep)", "Live E2E Kep"});
    pair.setOnFrame([&](const PixelBufferRef& frame, double time) { sideBySide(frame, time); });
    pair.start();

    // The side-by-side picture is made only once a receiver joins its server, which then
    // learns the picture's size from the first one: the receiver still gets pairs.
    PairCatcher sideBySideShared;
    std::unique_ptr<SyphonSource> sharing, pairSharing;
    auto join = [&](const std::string& name, std::unique_ptr<SyphonSource>& source, auto onFrame) {
        if (source) return;
        for (const auto& entry : SYBSyphon::serverList()) {
            if (entry.name != name) continue;
            const std::string label = entry.appName + (entry.name.empty() ? "" : " — " + entry.name);
            source = std::make_unique<SyphonSource>(SourceDescriptor{SourceKind::syphon, entry.uuid, label});
            source->setOnFrame(onFrame);
            source->start();
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + 180s;  // a safety net only
    while ((viaNDI.keyed < 3 || viaSharing.keyed < 3 || sideBySide.pairs < 1 || sideBySideShared.pairs < 1) &&
           std::chrono::steady_clock::now() < deadline) {
        join("Live E2E", sharing, [&](const PixelBufferRef& frame, double time) { viaSharing(frame, time); });
        join("Live E2E Kép", pairSharing, [&](const PixelBufferRef& frame, double time) { sideBySideShared(frame, time); });
        std::this_thread::sleep_for(20ms);
    }
    channel->stopAndDrain();
    if (sharing) sharing->stop();
    if (pairSharing) pairSharing->stop();
    ndi.stop();
    pair.stop();
    channel.reset();
    SYBSyphon::resetForTesting();

    EXPECT_GE(viaNDI.keyed.load(), 3) << viaNDI.frames << " frames over NDI";
    EXPECT_GE(viaSharing.keyed.load(), 3) << viaSharing.frames << " frames over frame sharing";
    EXPECT_GE(sideBySide.pairs.load(), 1);
    EXPECT_GE(sideBySideShared.pairs.load(), 1) << "side-by-side pictures over frame sharing";
}
