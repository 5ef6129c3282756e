// What another program receives from a channel's frame sharing: a channel plays a still
// picture whose top and bottom differ through the CPU renderer, and a PipeWire consumer of its
// own (a second process) checks that every frame arrives upright, opaque where the picture is
// and stamped with its time, on a private daemon with and without a session manager.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "channel/Channel.h"
#include "support/LiveChannelEnvironment.h"
#include "support/TempDir.h"
#include "video/framesharing/FrameConsumerProcess.h"
#include "video/framesharing/PipeWireDaemon.h"
#include "video/framesharing/SYBSyphon.h"

using namespace veltrin;
using namespace std::chrono_literals;
using test::PipeWireDaemon;

namespace {

/// A 24-bit BMP, its top half red and its bottom half blue. BMP stores rows bottom-up, so a
/// reader that forgot that would fail here too.
void writeTopRedBottomBlue(const std::filesystem::path& file, int width, int height) {
    const uint32_t rowBytes = uint32_t(width) * 3;  // a multiple of 4 for the widths used here
    const uint32_t pixelBytes = rowBytes * uint32_t(height);
    std::ofstream out(file, std::ios::binary);
    auto u16 = [&](uint16_t v) { out.put(char(v & 0xff)).put(char(v >> 8)); };
    auto u32 = [&](uint32_t v) { u16(uint16_t(v & 0xffff)), u16(uint16_t(v >> 16)); };
    out.write("BM", 2);
    u32(54 + pixelBytes), u32(0), u32(54);
    u32(40), u32(uint32_t(width)), u32(uint32_t(height)), u16(1), u16(24), u32(0), u32(pixelBytes), u32(2835),
        u32(2835), u32(0), u32(0);
    for (int stored = 0; stored < height; ++stored) {
        const bool bottomHalf = stored < height / 2;  // the first stored row is the bottom one
        for (int x = 0; x < width; ++x) {
            const char blue[3] = {char(255), 0, 0}, red[3] = {0, 0, char(255)};
            out.write(bottomHalf ? blue : red, 3);
        }
    }
}

// A private daemon, the backend loaded from the redirected resources, and a 64 × 48 picture
// whose top and bottom differ.
class ChannelFrameSharing : public testing::TestWithParam<PipeWireDaemon::SessionManager> {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m_paths.root() / "resources" / "lib");
        std::filesystem::copy_file(VELTRIN_FRAMESHARING_MODULE,
                                   m_paths.root() / "resources" / "lib" / SYBSyphon::libraryFileName);
        writeTopRedBottomBlue(m_picture, 64, 48);
        SYBSyphon::resetForTesting();
        m_daemon = std::make_unique<PipeWireDaemon>(GetParam());
        ASSERT_TRUE(m_daemon->ready());
        ASSERT_TRUE(SYBSyphon::loadFramework()) << SYBSyphon::lastError().value_or("");
    }
    void TearDown() override { SYBSyphon::resetForTesting(); }

    /// A channel playing the picture whole and opaque, sharing it under `name`.
    ChannelSettings sharingSettings(const std::string& name) const {
        auto settings = ChannelSettings::makeDefault(0);
        settings.source = SourceDescriptor{SourceKind::media, m_picture.string(), "picture"};
        settings.matteEnabled = false;
        settings.syphonEnabled = true;
        settings.ndiEnabled = false;
        settings.syphonName = name;
        return settings;
    }

    /// Runs a consumer of `stream` (red on top, blue at the bottom) until it ends or
    /// `deadline`, then stops the channel; the consumer's findings, or nothing (a failure is
    /// recorded) when it did not end well.
    std::optional<std::string> consume(const std::string& stream, ChannelRef& channel,
                                       std::chrono::steady_clock::time_point deadline) {
        test::FrameConsumerProcess consumer(stream, 5, "0000ffff", "ff0000ff",
                                            GetParam() == PipeWireDaemon::SessionManager::none);
        EXPECT_TRUE(consumer.started());
        while (consumer.started() && !consumer.finished() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        channel->stopAndDrain();
        channel.reset();
        EXPECT_TRUE(consumer.finished()) << "the consumer did not end by the deadline";
        if (!consumer.finished()) return std::nullopt;
        EXPECT_EQ(consumer.exitCode(), 0) << consumer.findings();
        return consumer.findings();
    }

    test::PathsRedirect m_paths;
    const std::filesystem::path m_picture = m_paths.root() / "top-red-bottom-blue.bmp";
    std::unique_ptr<PipeWireDaemon> m_daemon;
};

}  // namespace

TEST_P(ChannelFrameSharing, AnotherProgramReceivesTheChannelsPictureUprightAndStamped) {
    const auto settings = sharingSettings("Upright Channel");
    ASSERT_TRUE(settings.forProcessing().syphonFlip) << "the stored flip a show would carry";

    test::LiveChannelEnvironment live(m_paths.root());
    auto channel = Channel::create(settings, live.environment);
    channel->start();

    // A session manager links a consumer to the node it names only when that node exists.
    const auto deadline = std::chrono::steady_clock::now() + 120s;  // a safety net only
    auto listed = [] {
        for (const auto& entry : SYBSyphon::serverList())
            if (entry.name == "Upright Channel") return true;
        return false;
    };
    while (!listed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);

    const auto findings = consume("Upright Channel", channel, deadline);
    ASSERT_TRUE(findings);
    EXPECT_NE(findings->find("width=64 height=48"), std::string::npos) << *findings;
}

// The side-by-side stream is published only to a receiver, yet offers its real size (twice
// the picture's width) before anyone connects: a consumer that joins once the channel runs is
// given that size first and never a guess it would have to give up (GStreamer's pipewiresrc
// cannot), and receives both pictures, upright.
TEST_P(ChannelFrameSharing, SideBySideStreamOffersItsRealSizeBeforeAnyoneConnects) {
    test::LiveChannelEnvironment live(m_paths.root());
    auto channel = Channel::create(sharingSettings("Pair Channel"), live.environment);
    channel->start();

    // The channel has drawn a picture (bound 120 s, a safety net only).
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (channel->preview().serial == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(channel->preview().serial, 0u) << "no picture drawn";

    const auto findings = consume("Pair Channel Kép", channel, deadline);
    ASSERT_TRUE(findings);
    EXPECT_NE(findings->find("width=128 height=48 formats=1"), std::string::npos) << *findings;
}

INSTANTIATE_TEST_SUITE_P(SessionManagers, ChannelFrameSharing,
                         testing::Values(PipeWireDaemon::SessionManager::none,
                                         PipeWireDaemon::SessionManager::wireplumber),
                         [](const auto& info) {
                             return info.param == PipeWireDaemon::SessionManager::none ? "WithoutSessionManager"
                                                                                       : "WithWirePlumber";
                         });
