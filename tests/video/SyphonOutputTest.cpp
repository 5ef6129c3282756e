/*
 * Tests the output that shares frames with other programs, against a fake backend in place of
 * PipeWire. Start creates a server under a name, send hands it frames, stop removes it, and
 * liveState reports what the backend says of it. The fake is one object for the whole process:
 * tests set its switches to bring about a refusal or a status, then read its counters and servers.
 * Failed starts are checked through the kind, payload and text of the OutputError they throw.
 */
#include "video/SyphonOutput.h"

#include <gtest/gtest.h>

#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "support/LanguageScope.h"
#include "support/LogCapture.h"
#include "video/framesharing/FakeFrameSharing.h"
#include "video/framesharing/SYBSyphon.h"

using namespace veltrin;
using test::FakeFrameSharing;

namespace {

// Gives each test a fresh fake behind the backend table and takes both away afterwards. Tests may
// install another table midway, as TearDown undoes that as well.
class SyphonOutputTest : public testing::Test {
protected:
    void SetUp() override {
        fake().reset();
        SYBSyphon::installForTesting(FakeFrameSharing::table());
    }
    void TearDown() override {
        fake().reset();
        SYBSyphon::resetForTesting();
    }
    static FakeFrameSharing& fake() { return FakeFrameSharing::shared(); }
};

// Returns the error so that a test can look at all its parts. If start succeeds, the failure is
// recorded and a kind that no caller here expects is returned; exceptions of other types pass
// through.
OutputError outputStartError(SyphonOutput& output, const std::string& name) {
    try {
        output.start(name);
    } catch (const OutputError& error) {
        return error;
    }
    ADD_FAILURE() << "start did not fail";
    return OutputError(OutputError::Kind::ndiUnavailable, "");
}

}  // namespace

TEST_F(SyphonOutputTest, PublishesAndRenames) {
    SyphonOutput output;
    const auto frame = PixelBuffer::create(4, 2, PixelFormat::bgra);
    output.send(*frame);  // stopped: nothing reaches the backend
    EXPECT_EQ(fake().serversCreated, 0);

    test::LogCapture log;
    output.start("Veltrin 1");
    EXPECT_TRUE(output.isRunning());
    EXPECT_EQ(log.linesContaining("Veltrin: Syphon server 'Veltrin 1' đã lên"), 1u);
    output.send(*frame);
    // Applies to frames sent from here on, without a restart: of the two published, one is
    // flipped.
    output.setFlipVertically(true);
    output.send(*frame);
    ASSERT_EQ(fake().servers().size(), 1u);
    EXPECT_EQ(fake().servers()[0]->published, 2);
    EXPECT_EQ(fake().servers()[0]->flippedFrames, 1);

    output.start("Veltrin 2");  // a rename is a stop and a new start
    // Still one server, so the old name is gone and receivers do not see the channel twice.
    ASSERT_EQ(fake().servers().size(), 1u);
    EXPECT_EQ(fake().servers()[0]->name, "Veltrin 2");
    output.stop();
    EXPECT_FALSE(output.isRunning());
    EXPECT_TRUE(fake().servers().empty());
    // Stopping a stopped output has to be harmless.
    output.stop();
}

TEST_F(SyphonOutputTest, Failures) {
    SyphonOutput output;
    fake().refuseServers = true;
    auto error = outputStartError(output, "Veltrin 1");
    EXPECT_EQ(error.kind(), OutputError::Kind::createFailed);
    // The payload names what could not be created, and the description puts it into its text.
    EXPECT_EQ(error.payload(), "PipeWire stream 'Veltrin 1'");
    EXPECT_EQ(error.description(), formatText(Localization::shared().string("Không tạo được %@."), {"PipeWire stream 'Veltrin 1'"}));
    EXPECT_FALSE(output.isRunning());

    fake().refuseServers = false;
    // C3 opens a two-byte character, but 28 is a plain "(" and cannot continue it. The name is
    // shown as "?" as a whole, so the invalid bytes do not get into the error text.
    error = outputStartError(output, "Veltrin \xc3\x28");  // not UTF-8: refused before the backend sees it
    EXPECT_EQ(error.payload(), "PipeWire stream '?'");
    EXPECT_EQ(fake().serversCreated, 0);

    // A null table stands for a library that could not be loaded. That has its own error kind, as
    // opposed to a backend that is there but refuses.
    SYBSyphon::installForTesting(nullptr);
    error = outputStartError(output, "Veltrin 1");
    EXPECT_EQ(error.kind(), OutputError::Kind::syphonUnavailable);
    EXPECT_EQ(error.payload(), Localization::shared().string("không tìm thấy libveltrin-framesharing.so"));
    EXPECT_EQ(error.description(), formatText(Localization::shared().string("Chia sẻ khung hình qua PipeWire không dùng được: %@"), {error.payload()}));
    EXPECT_FALSE(output.isRunning());
}

// Without the backend the channel card says why, in the window's language.
TEST_F(SyphonOutputTest, WithoutTheBackendTheReasonIsInTheWindowsLanguage) {
    SYBSyphon::installForTesting(nullptr);
    // In force until the end of the test. The texts below are written out, so they would catch a
    // missing translation that a lookup on both sides would hide.
    test::LanguageScope english(AppLanguage::english);
    SyphonOutput output;
    const OutputError error = outputStartError(output, "Veltrin 1");
    EXPECT_EQ(error.kind(), OutputError::Kind::syphonUnavailable);
    EXPECT_EQ(error.payload(), "libveltrin-framesharing.so not found");
    EXPECT_EQ(error.description(), "Frame sharing over PipeWire unavailable: libveltrin-framesharing.so not found");
}

// What the output tells of itself follows what the backend says of its server; a backend that
// cannot say is asked whether a receiver is linked. Without a daemon, a start says so.
TEST_F(SyphonOutputTest, LiveStateFollowsWhatTheBackendSaysOfTheServer) {
    SYBSyphon::installForTesting(FakeFrameSharing::tableWithStatus());
    SyphonOutput output;
    EXPECT_EQ(output.liveState(), OutputState{}) << "stopped";
    output.start("Veltrin 1");
    const auto lost = OutputState::notSending(SyphonOutput::lostDaemonText());
    // Waiting equals the default state, the same as a stopped output: no receiver is linked, and
    // that is not a fault. The last row repeats sending after two failures, so neither may stick.
    const struct {
        int status;
        OutputState expected;
    } cases[] = {
        {VFS_SERVER_WAITING, {}},
        {VFS_SERVER_SENDING, {OutputState::Kind::sending, {}}},
        {VFS_SERVER_NO_DAEMON, lost},
        {VFS_SERVER_REFUSED, OutputState::notSending(Localization::shared().string("PipeWire từ chối stream này"))},
        {VFS_SERVER_SENDING, {OutputState::Kind::sending, {}}},  // the daemon is back
    };
    // One running output goes through all the states without a restart, so each call has to ask
    // the backend anew.
    for (const auto& c : cases) {
        fake().serverStatus = c.status;
        EXPECT_EQ(output.liveState(), c.expected) << "status " << c.status;
    }

    fake().refuseServers = true;
    // With a status given for the failure, its reason is added in brackets after the stream's
    // name. The plain refusal in the Failures test has no such addition.
    fake().createFailureStatus = VFS_SERVER_NO_DAEMON;
    const OutputError error = outputStartError(output, "Veltrin 2");
    EXPECT_EQ(error.payload(), "PipeWire stream 'Veltrin 2' (" + SyphonOutput::lostDaemonText() + ")");

    // This table cannot report a status, so the state comes from whether the server has clients:
    // none gives the default state, one or more gives sending.
    SYBSyphon::installForTesting(FakeFrameSharing::table());
    fake().refuseServers = false;
    output.start("Veltrin 3");
    EXPECT_EQ(output.liveState(), OutputState{});
    fake().serversHaveClients = true;
    EXPECT_EQ(output.liveState().kind, OutputState::Kind::sending);
}
