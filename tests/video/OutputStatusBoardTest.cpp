#include "video/OutputStatusBoard.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "base/Clock.h"
#include "base/FileIO.h"
#include "base/SerialQueue.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using veltrin::ensureDirectory;
using veltrin::ManualClock;
using veltrin::readFile;
using veltrin::SerialQueue;
namespace test = veltrin::test;

// The fixture carries the type's name, so the suite is named after it; inside, the board
// itself is spelled veltrin::OutputStatusBoard.
class OutputStatusBoard : public testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(100.0);
    std::shared_ptr<SerialQueue> queue =
        std::make_shared<SerialQueue>("status", clock, SerialQueue::Threading::manual);
    test::TempDir dir;
    std::filesystem::path file = dir.path() / "outputs.json";
    double wall = 1'700'000'000.25;
    veltrin::OutputStatusBoard board{{clock, queue, [this] { return file; }, [this] { return wall; }}};

    /// Moves the clock on in small steps, running every tick that falls due on the way.
    void advance(double seconds) {
        for (double step = 0; step < seconds - 1e-9; step += 0.05) {
            clock->advance(0.05);
            queue->runUntilIdle();
        }
    }
    std::optional<nlohmann::json> document() const {
        auto text = readFile(file);
        if (!text) return std::nullopt;
        return nlohmann::json::parse(*text);
    }
};

TEST_F(OutputStatusBoard, FirstWriteComesTwoTenthsAfterTheFirstUpdateAsCompactSortedJson) {
    advance(2);
    EXPECT_FALSE(document()) << "no update, no file";

    board.update("Veltrin 1", {30, 29.5, 1920, 1080, false});
    advance(0.15);
    EXPECT_FALSE(document());
    advance(0.1);
    EXPECT_EQ(*readFile(file),
              R"({"Veltrin 1":{"fps":30.0,"h":1080,"matte":0,"out":29.5,"t":1700000000.25,"w":1920}})");
}

// Each output the channel asks for is listed with its state; only one that does not send
// carries a reason. A channel without outputs to list has no "outputs" key.
TEST_F(OutputStatusBoard, EveryOutputIsListedWithItsStateAndOnlyAFailureSaysWhy) {
    using veltrin::OutputReport;
    using veltrin::OutputState;
    veltrin::OutputStatusBoard::Entry entry{30, 29.5, 1920, 1080, true};
    entry.outputs = {
        {OutputReport::Family::frameSharing, "Veltrin 1", {OutputState::Kind::sending, {}}},
        {OutputReport::Family::frameSharing, "Veltrin 1 Kép", {}},
        {OutputReport::Family::ndi, "Veltrin 1", OutputState::notSending("NDI không dùng được: không tìm thấy libndi")},
    };
    board.update("Veltrin 1", entry);
    board.update("Veltrin 2", {25, 25, 1280, 720, false});
    advance(0.25);
    const auto written = document();
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["Veltrin 1"]["outputs"],
              nlohmann::json::parse(R"([{"kind":"frameSharing","name":"Veltrin 1","state":"sending"},
                                        {"kind":"frameSharing","name":"Veltrin 1 Kép","state":"waiting"},
                                        {"kind":"ndi","name":"Veltrin 1","state":"notSending",
                                         "reason":"NDI không dùng được: không tìm thấy libndi"}])"));
    EXPECT_FALSE((*written)["Veltrin 2"].contains("outputs"));
}

TEST_F(OutputStatusBoard, StaleRecordsLeaveAtTheNextTickAndTheFileEmpties) {
    board.update("A", {25, 25, 1280, 720, true});
    board.update("B", {30, 30, 640, 360, true});
    advance(0.25);  // first write
    ASSERT_EQ(document()->size(), 2u);

    // From here ticks fall at whole seconds after the first write. B keeps being renewed
    // until 2.9 s before a tick; A's last record is 3.5 s old at that tick.
    advance(1.0);
    board.update("B", {30, 30, 640, 360, true});
    advance(2.9);
    const auto kept = document();
    EXPECT_FALSE(kept->contains("A"));
    EXPECT_TRUE(kept->contains("B"));

    advance(1.2);
    EXPECT_EQ(*readFile(file), "{}");
}

TEST_F(OutputStatusBoard, OneNameSharedByTwoChannelsKeepsTheLaterRecord) {
    board.update("Shared", {30, 30, 1920, 1080, false});
    board.update("Shared", {25, 24.9, 1280, 720, true});
    advance(0.25);
    const auto record = (*document())["Shared"];
    EXPECT_EQ(record["w"], 1280);
    EXPECT_EQ(record["matte"], 1);
    EXPECT_TRUE(record["matte"].is_number_integer());
}

TEST_F(OutputStatusBoard, BadNamesAndNumbersNeverStopTheWriter) {
    test::LogCapture log;
    board.update("bad \xC3", {30, 30, 10, 10, false});
    board.update("bad \xC3", {30, 30, 10, 10, false});
    board.update("ok", {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 10, 10,
                        false});
    advance(0.25);
    const auto written = document();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->size(), 1u);
    EXPECT_EQ((*written)["ok"]["fps"], 0.0);
    EXPECT_EQ((*written)["ok"]["out"], 0.0);
    EXPECT_EQ(log.linesContaining("UTF-8"), 1u);
}

TEST_F(OutputStatusBoard, AMissingFolderLeavesNothingBehindAndTheNextTickWrites) {
    file = dir.path() / "not yet" / "outputs.json";
    board.update("A", {30, 30, 10, 10, false});
    advance(0.25);
    EXPECT_FALSE(document());
    ASSERT_TRUE(ensureDirectory(file.parent_path()));
    advance(1.5);
    EXPECT_TRUE(document());
}
