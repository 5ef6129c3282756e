// Frames from a frame-sharing output reach a frame-sharing source through a real PipeWire
// daemon that the test starts, with and without a session manager.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "video/framesharing/FrameConsumerProcess.h"
#include "video/framesharing/PipeWireDaemon.h"
#include "diagnostics/DiagnosticsLog.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "video/SyphonOutput.h"
#include "video/SyphonSource.h"
#include "video/framesharing/SYBClient.h"
#include "video/framesharing/SYBServer.h"
#include "video/framesharing/SYBSyphon.h"

using namespace veltrin;
using namespace std::chrono_literals;
using test::PipeWireDaemon;

namespace {

// The picture changes size halfway, so the format is negotiated again under the stream.
constexpr int width = 64, height = 36;
constexpr int secondWidth = 48, secondHeight = 20;

// Byte `channel` of pixel (x, y) in frame `counter`; pixel (0, 0) carries the counter itself.
// Alpha runs through every value, 0 and 255 included.
uint8_t expectedByte(uint32_t counter, int x, int y, int channel) {
    if (x == 0 && y == 0) return uint8_t(counter >> (8 * channel));
    return uint8_t(x * 7 + y * 13 + channel * 61 + counter * 3);
}

void paint(PixelBuffer& frame, uint32_t counter) {
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x)
            for (int c = 0; c < 4; ++c) frame.row(y)[x * 4 + c] = expectedByte(counter, x, y, c);
}

class PipeWireBackend : public testing::TestWithParam<PipeWireDaemon::SessionManager> {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m_paths.root() / "resources" / "lib");
        std::filesystem::copy_file(VELTRIN_FRAMESHARING_MODULE,
                                   m_paths.root() / "resources" / "lib" / SYBSyphon::libraryFileName);
        SYBSyphon::resetForTesting();
        SyphonSource::forgetDeadForTesting();
    }
    void TearDown() override { SYBSyphon::resetForTesting(); }

    test::PathsRedirect m_paths;
};

}  // namespace

TEST_P(PipeWireBackend, OutputFramesReachSourceByteForByteWithRisingCounter) {
    PipeWireDaemon daemon(GetParam());
    ASSERT_TRUE(daemon.ready());
    ASSERT_TRUE(SYBSyphon::loadFramework()) << SYBSyphon::lastError().value_or("");

    SyphonOutput output;
    output.start("Veltrin 1");
    ASSERT_TRUE(output.isRunning());
    std::optional<SYBSyphon::ServerEntry> server;
    for (const auto& entry : SYBSyphon::serverList()) {
        if (entry.name == "Veltrin 1") server = entry;
        EXPECT_NE(entry.name, "Test-Camera");  // a camera device, not a program's picture
    }
    ASSERT_TRUE(server.has_value());
    ASSERT_NE(PipeWireDaemon::listing("Node").find("Test-Camera"), std::string::npos);

    const std::string label = server->appName + (server->name.empty() ? "" : " — " + server->name);
    SyphonSource source({SourceKind::syphon, server->uuid, label});
    std::atomic<int> received{0}, receivedResized{0}, corrupted{0}, outOfOrder{0};
    uint32_t lastCounter = 0;
    source.setOnFrame([&](const PixelBufferRef& frame, double) {
        const bool first = frame->width() == width && frame->height() == height;
        const bool second = frame->width() == secondWidth && frame->height() == secondHeight;
        if (!first && !second) {
            ++corrupted;
            return;
        }
        uint32_t counter = 0;
        std::memcpy(&counter, frame->row(0), 4);
        for (int y = 0; y < frame->height(); ++y)
            for (int x = 0; x < frame->width(); ++x)
                for (int c = 0; c < 4; ++c)
                    if (frame->row(y)[x * 4 + c] != expectedByte(counter, x, y, c)) {
                        ++corrupted;
                        return;
                    }
        if (counter <= lastCounter) ++outOfOrder;
        lastCounter = counter;
        ++(second ? receivedResized : received);
    });
    source.start();

    const auto frame = PixelBuffer::create(width, height, PixelFormat::bgra);
    const auto resized = PixelBuffer::create(secondWidth, secondHeight, PixelFormat::bgra);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (uint32_t counter = 1; receivedResized < 20 && std::chrono::steady_clock::now() < deadline; ++counter) {
        PixelBuffer& next = received < 40 ? *frame : *resized;
        paint(next, counter);
        output.send(next);
        std::this_thread::sleep_for(2ms);  // a paced publisher; frames may be skipped, never torn
    }
    source.stop();

    EXPECT_GE(received.load(), 40);
    EXPECT_GE(receivedResized.load(), 20);
    EXPECT_EQ(corrupted.load(), 0);
    EXPECT_EQ(outOfOrder.load(), 0);

    // The server's end is seen by a client as the server gone.
    auto client = SYBClient::create(server->uuid);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->isValid());
    output.stop();
    const auto goneBy = std::chrono::steady_clock::now() + 10s;
    while (client->isValid() && std::chrono::steady_clock::now() < goneBy) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(client->isValid());
    EXPECT_FALSE(SYBSyphon::descriptionForUUID(server->uuid).has_value());
    client.reset();

    if (GetParam() == PipeWireDaemon::SessionManager::wireplumber) {
        EXPECT_TRUE(daemon.managerAlive());
    }
}

// Another program (a PipeWire consumer of its own) gets what we publish: upright, alpha
// untouched, every buffer stamped with a rising presentation time. When it leaves, the server
// has no clients again and stops copying frames into the unlinked stream.
TEST_P(PipeWireBackend, AnotherProgramReceivesUprightStampedFramesAndItsLeavingStopsTheCopies) {
    PipeWireDaemon daemon(GetParam());
    ASSERT_TRUE(daemon.ready());
    ASSERT_TRUE(SYBSyphon::loadFramework()) << SYBSyphon::lastError().value_or("");
    auto server = SYBServer::create("Veltrin Upright");
    ASSERT_TRUE(server);

    // Top half opaque red, bottom half blue at a quarter alpha (B G R A bytes).
    const auto frame = PixelBuffer::create(width, height, PixelFormat::bgra);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t top[4] = {0, 0, 255, 255}, bottom[4] = {255, 0, 0, 64};
            std::memcpy(frame->row(y) + x * 4, y < height / 2 ? top : bottom, 4);
        }
    EXPECT_FALSE(server->hasClients());
    EXPECT_FALSE(server->publish(*frame, false)) << "nobody linked: nothing is copied";

    test::FrameConsumerProcess consumer("Veltrin Upright", 30, "0000ffff", "ff000040",
                                        GetParam() == PipeWireDaemon::SessionManager::none);
    ASSERT_TRUE(consumer.started());
    const auto deadline = std::chrono::steady_clock::now() + 60s;  // a safety net only
    while (!consumer.finished() && std::chrono::steady_clock::now() < deadline) {
        server->publish(*frame, false);
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(consumer.finished());
    EXPECT_EQ(consumer.exitCode(), 0) << consumer.findings();
    EXPECT_NE(consumer.findings().find("width=64 height=36"), std::string::npos) << consumer.findings();

    // The consumer has gone: the daemon pauses the server's node.
    const auto goneBy = std::chrono::steady_clock::now() + 10s;
    while (server->hasClients() && std::chrono::steady_clock::now() < goneBy) {
        server->publish(*frame, false);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(server->hasClients());
    EXPECT_FALSE(server->publish(*frame, false));
    server.reset();
}

// No daemon at all: the backend loads, lists nothing, and refuses servers and clients at once.
TEST(PipeWireBackendWithoutDaemon, RefusesCleanly) {
    test::PathsRedirect paths;
    const auto run = paths.root() / "run";
    std::filesystem::create_directories(run);
    std::filesystem::create_directories(paths.root() / "resources" / "lib");
    std::filesystem::copy_file(VELTRIN_FRAMESHARING_MODULE,
                               paths.root() / "resources" / "lib" / SYBSyphon::libraryFileName);
    test::ScopedEnvironment runtime("XDG_RUNTIME_DIR", run.c_str());
    test::ScopedEnvironment remote("PIPEWIRE_REMOTE", nullptr);
    SYBSyphon::resetForTesting();
    ASSERT_TRUE(SYBSyphon::loadFramework());
    EXPECT_TRUE(SYBSyphon::serverList().empty());
    SyphonOutput output;
    try {
        output.start("Veltrin 1");
        ADD_FAILURE();
    } catch (const OutputError& error) {
        EXPECT_EQ(error.kind(), OutputError::Kind::createFailed);
    }
    EXPECT_FALSE(output.isRunning());
    SyphonSource source({SourceKind::syphon, "42", "Mixer — Main"});
    EXPECT_THROW(source.start(), SourceError);
    SYBSyphon::resetForTesting();
    // The refusal's line is still on the diagnostics log's queue: it is written while the
    // redirected folders exist, not by a thread left running while the process exits.
    DiagnosticsLog::shared().flush();
}

INSTANTIATE_TEST_SUITE_P(SessionManagers, PipeWireBackend,
                         testing::Values(PipeWireDaemon::SessionManager::none,
                                         PipeWireDaemon::SessionManager::wireplumber),
                         [](const auto& info) {
                             return info.param == PipeWireDaemon::SessionManager::none ? "WithoutSessionManager"
                                                                                       : "WithWirePlumber";
                         });
