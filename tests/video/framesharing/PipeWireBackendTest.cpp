// Frames from a frame-sharing output reach a frame-sharing source through a real PipeWire
// daemon that the test starts, with and without a session manager.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "video/framesharing/FrameConsumerProcess.h"
#include "video/framesharing/PipeWireDaemon.h"
#include "base/Clock.h"
#include "diagnostics/DiagnosticsLog.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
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

// Top half opaque red, bottom half blue at a quarter alpha (B G R A bytes), as the frame
// consumer is told to expect with "0000ffff" and "ff000040".
PixelBufferRef twoTone(int w, int h) {
    auto frame = PixelBuffer::create(w, h, PixelFormat::bgra);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t top[4] = {0, 0, 255, 255}, bottom[4] = {255, 0, 0, 64};
            std::memcpy(frame->row(y) + x * 4, y < h / 2 ? top : bottom, 4);
        }
    return frame;
}

// Polls `done` every few milliseconds for at most `bound`; true once it held.
template <class Done> bool waitFor(std::chrono::milliseconds bound, const Done& done) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::optional<SYBSyphon::ServerEntry> listed(const std::string& name) {
    for (const auto& entry : SYBSyphon::serverList())
        if (entry.name == name) return entry;
    return std::nullopt;
}

std::string labelOf(const SYBSyphon::ServerEntry& entry) {
    return entry.appName + (entry.name.empty() ? "" : " — " + entry.name);
}

// Publishes `frame` every 2 ms until the consumer has ended (at most 30 s, a safety net only).
void publishUntilFinished(SYBServer& server, const PixelBuffer& frame, test::FrameConsumerProcess& consumer) {
    waitFor(30s, [&] {
        server.publish(frame, false);
        return consumer.finished();
    });
}

// The frame producer (FrameProducer.c) as a second process, ended by its id when it goes.
class FrameProducerProcess {
public:
    FrameProducerProcess(const std::string& node, const std::string& format) {
        std::vector<std::string> arguments{VELTRIN_FRAME_PRODUCER, node, format};
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
    }
    ~FrameProducerProcess() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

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
    const auto goneBy = std::chrono::steady_clock::now() + test::waitBound;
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

    const auto frame = twoTone(width, height);
    EXPECT_FALSE(server->hasClients());
    EXPECT_FALSE(server->publish(*frame, false)) << "nobody linked: nothing is copied";

    test::FrameConsumerProcess consumer("Veltrin Upright", 30, "0000ffff", "ff000040",
                                        GetParam() == PipeWireDaemon::SessionManager::none);
    ASSERT_TRUE(consumer.started());
    publishUntilFinished(*server, *frame, consumer);
    ASSERT_TRUE(consumer.finished());
    EXPECT_EQ(consumer.exitCode(), 0) << consumer.findings();
    EXPECT_NE(consumer.findings().find("width=64 height=36"), std::string::npos) << consumer.findings();

    // The consumer has gone: the daemon pauses the server's node.
    const auto goneBy = std::chrono::steady_clock::now() + test::waitBound;
    while (server->hasClients() && std::chrono::steady_clock::now() < goneBy) {
        server->publish(*frame, false);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(server->hasClients());
    EXPECT_FALSE(server->publish(*frame, false));
    server.reset();
}

// A side-by-side picture is twice as wide as the channel's. Another program receives it at
// its own size whether it connects before the first picture (it then gives up the size it
// was offered first) or after the publisher has offered the size (it is given that size at
// once, as a consumer that cannot change size later needs).
TEST_P(PipeWireBackend, ConsumerReceivesTheSideBySidePictureAtItsOwnSizeWheneverItJoins) {
    PipeWireDaemon daemon(GetParam());
    ASSERT_TRUE(daemon.ready());
    ASSERT_TRUE(SYBSyphon::loadFramework()) << SYBSyphon::lastError().value_or("");
    const auto pair = twoTone(2 * width, height);
    for (const bool offeredFirst : {false, true}) {
        SCOPED_TRACE(offeredFirst ? "size offered before the consumer joined" : "consumer joined before any picture");
        auto server = SYBServer::create("Veltrin Pair Kép");
        ASSERT_TRUE(server);
        if (offeredFirst) server->offerSize(2 * width, height);
        test::FrameConsumerProcess consumer("Veltrin Pair Kép", 10, "0000ffff", "ff000040",
                                            GetParam() == PipeWireDaemon::SessionManager::none);
        ASSERT_TRUE(consumer.started());
        // Linked and agreed on a size (bound 10 s) before the first picture is published.
        EXPECT_TRUE(waitFor(test::waitBound, [&] { return server->hasClients(); }))
            << "not linked: " << test::waitBoundText();
        publishUntilFinished(*server, *pair, consumer);
        ASSERT_TRUE(consumer.finished());
        EXPECT_EQ(consumer.exitCode(), 0) << consumer.findings();
        EXPECT_NE(consumer.findings().find("width=128 height=36"), std::string::npos) << consumer.findings();
        if (offeredFirst) {
            EXPECT_NE(consumer.findings().find("formats=1"), std::string::npos) << consumer.findings();
        }
    }
}

// The daemon goes away under a running output and comes back: the output says it does not
// send at once, is published again under its name with nobody touching it, and consumers that
// connect again (another program, and our own source restarted as its channel does after the
// failure it reported) receive frames again.
TEST_P(PipeWireBackend, OutputComesBackUnderItsNameWhenTheDaemonRestarts) {
    PipeWireDaemon daemon(GetParam());
    ASSERT_TRUE(daemon.ready());
    ASSERT_TRUE(SYBSyphon::loadFramework()) << SYBSyphon::lastError().value_or("");
    auto server = SYBServer::create("Veltrin Restart");
    ASSERT_TRUE(server);
    EXPECT_EQ(server->status(), SYBServer::Status::waiting);
    const auto frame = twoTone(width, height);

    const auto entry = listed("Veltrin Restart");
    ASSERT_TRUE(entry.has_value());
    auto clock = std::make_shared<ManualClock>(100.0);
    SyphonSource source({SourceKind::syphon, entry->uuid, labelOf(*entry)}, clock, SerialQueue::Threading::manual);
    std::atomic<int> received{0};
    std::vector<SourceError::Kind> failures;
    source.setOnFrame([&](const PixelBufferRef&, double) { ++received; });
    source.setOnFailure([&](const std::exception_ptr& error) {
        failures.push_back(sourceError(error) ? sourceError(error)->kind() : SourceError::Kind::explained);
    });
    const auto receivesFrames = [&] {
        const int before = received;
        return waitFor(test::waitBound, [&] {
            server->publish(*frame, false);
            source.frameQueue().runUntilIdle();
            return received > before;
        });
    };
    source.start();
    ASSERT_TRUE(receivesFrames()) << "no frame: " << test::waitBoundText();
    EXPECT_EQ(server->status(), SYBServer::Status::sending);

    daemon.kill();
    EXPECT_TRUE(waitFor(test::waitBound, [&] {
        return server->status() == SYBServer::Status::noDaemon && !server->publish(*frame, false);
    })) << "still taken as sending after the daemon died: " << test::waitBoundText();
    EXPECT_FALSE(SYBServer::create("Veltrin Other"));
    EXPECT_EQ(SYBServer::createFailure(), SYBServer::Status::noDaemon);
    clock->advance(SyphonSource::idleCheckInterval);
    source.frameQueue().runUntilIdle();
    EXPECT_EQ(failures, std::vector{SourceError::Kind::serverNotFound});

    ASSERT_TRUE(daemon.restart());
    // Nothing here calls into the backend that would connect it: it comes back by itself.
    EXPECT_TRUE(waitFor(test::waitBound, [&] { return server->status() == SYBServer::Status::waiting; }))
        << "not published again: " << test::waitBoundText();
    EXPECT_NE(PipeWireDaemon::listing("Node").find("Veltrin Restart"), std::string::npos);

    test::FrameConsumerProcess consumer("Veltrin Restart", 10, "0000ffff", "ff000040",
                                        GetParam() == PipeWireDaemon::SessionManager::none);
    ASSERT_TRUE(consumer.started());
    publishUntilFinished(*server, *frame, consumer);
    ASSERT_TRUE(consumer.finished());
    EXPECT_EQ(consumer.exitCode(), 0) << consumer.findings();

    // The restarted daemon numbers its nodes afresh; the identifier marked dead above must
    // not hide the server published again under the same label.
    EXPECT_NO_THROW(source.start());
    EXPECT_TRUE(receivesFrames()) << "no frame after the restart: " << test::waitBoundText();
    source.stop();
}

// A producer that offers only formats we cannot read is linked and stays silent; our client
// learns that the link could not agree a format (a BGRA producer, for contrast, is read).
TEST_P(PipeWireBackend, ProducerOfAnUnreadableFormatIsToldApart) {
    PipeWireDaemon daemon(GetParam());
    ASSERT_TRUE(daemon.ready());
    ASSERT_TRUE(SYBSyphon::loadFramework()) << SYBSyphon::lastError().value_or("");
    for (const std::string format : {"I420", "RGBx", "GRAY8", "BGRA"}) {
        SCOPED_TRACE(format);
        const std::string name = "Producer " + format;
        FrameProducerProcess producer(name, format);
        ASSERT_TRUE(producer.started());
        std::optional<SYBSyphon::ServerEntry> entry;
        ASSERT_TRUE(waitFor(test::waitBound, [&] { return (entry = listed(name)).has_value(); }))
            << "not listed: " << test::waitBoundText();
        auto client = SYBClient::create(entry->uuid);
        ASSERT_TRUE(client);
        if (format == "BGRA") {
            EXPECT_TRUE(waitFor(test::waitBound, [&] { return client->withNewFrame([](const vfs_frame&) {}); }))
                << "no frame: " << test::waitBoundText();
            EXPECT_FALSE(client->formatUnreadable());
        } else {
            EXPECT_TRUE(waitFor(test::waitBound, [&] { return client->formatUnreadable(); }))
                << "not told: " << test::waitBoundText();
            EXPECT_TRUE(client->isValid());
        }
    }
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
