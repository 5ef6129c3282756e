#include "matte/MatAnyoneEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "i18n/Localization.h"
#include "matte/MatAnyoneGlue.h"
#include "matte/RVMEngine.h"
#include "matte/matanyone/FakeMatAnyone.h"
#include "matte/support/RVMTestSupport.h"

namespace veltrin {
namespace {

using test::FakeMatAnyone;
constexpr int W = FakeMatAnyone::W;
constexpr int H = FakeMatAnyone::H;
constexpr int N = W * H;

/// Stands in for the RVM engine: answers the mask the test sets, counts calls and resets.
class ScriptedRVM final : public MatteEngine {
public:
    std::vector<int> person;  ///< working positions (y · W + x) at 255 in the next masks
    std::atomic<int> calls{0};
    std::atomic<int> resets{0};

    std::string displayName() const override { return "scripted"; }
    std::optional<MatteResult> makeMatte(const PixelBufferRef&) override {
        ++calls;
        auto mask = PixelBuffer::create(W, H, PixelFormat::oneComponent8);
        for (int at : person) mask->row(at / W)[at % W] = 255;
        return MatteResult{mask, 1.0, nullptr, nullptr};
    }
    void reset() override { ++resets; }
};

std::vector<int> firstPositions(int count) {
    std::vector<int> positions;
    for (int i = 0; i < count; ++i) positions.push_back(i);
    return positions;
}

/// Decoder logits that make MatAnyone 2's alpha 1 on the first `count` positions.
std::vector<float> alphaOn(int count) {
    std::vector<float> logits(N, 0.0f);
    std::fill_n(logits.begin(), count, 1.0f);
    return logits;
}

/// The kinds of the core's steps in a call list: seed, first (first-frame prediction), track.
std::vector<std::string> stepKinds(const std::vector<std::string>& calls) {
    std::vector<std::string> kinds;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] != "encoder") continue;
        const std::string next = i + 1 < calls.size() ? calls[i + 1] : "";
        kinds.push_back(next == "maskencoder" ? "seed" : next == "readout" ? "first" : next == "uncert" ? "track" : "?");
    }
    return kinds;
}

struct Rig {
    test::RVMRig base;  // folders, environment and the log
    FakeMatAnyone models;
    ScriptedRVM* rvm = nullptr;
    std::unique_ptr<MatAnyoneEngine> engine;
    PixelBufferRef frame = test::greyFrame(32, 64);

    Rig() {
        MatAnyoneEngine::Options options;
        options.modelsDirectory = models.folder();
        options.runtime = models.runtime();
        options.clock = base.clock;
        options.makeRVM = [this] {
            auto scripted = std::make_unique<ScriptedRVM>();
            rvm = scripted.get();
            return scripted;
        };
        engine = std::make_unique<MatAnyoneEngine>(std::move(options));
    }
    /// Runs frames until the call count reaches `index`; returns the last result.
    std::optional<MatteResult> runTo(int index) {
        std::optional<MatteResult> result;
        while (rvm->calls < index) result = engine->makeMatte(frame);
        return result;
    }
    void seedWith(int personCount) {
        rvm->person = firstPositions(personCount);
        runTo(1);
        ASSERT_TRUE(engine->seeded());
    }
};

TEST(MatAnyoneEngine, CreationNeedsTheModelFolderAndLoadableModels) {
    test::RVMRig base;
    try {
        MatAnyoneEngine engine;
        FAIL() << "no model folder";
    } catch (const MatAnyoneError& error) {
        EXPECT_EQ(error.kind(), MatAnyoneError::Kind::notBuiltIn);
        EXPECT_EQ(error.description(),
                  Localization::shared().string(
                      "MatAnyone 2 chưa được đóng gói trong app — chạy tools/export_matanyone2.sh rồi MAKE-APP.sh."));
    }
    FakeMatAnyone models;
    models.writeManifest(R"({"models": [{"name": "encoder"}, {"name": "nowhere"}]})");
    MatAnyoneEngine::Options options;
    options.modelsDirectory = models.folder();
    options.runtime = models.runtime();
    options.makeRVM = [] { return std::make_unique<ScriptedRVM>(); };
    try {
        MatAnyoneEngine engine(options);
        FAIL() << "a model that is not there";
    } catch (const MatAnyoneError& error) {
        EXPECT_EQ(error.kind(), MatAnyoneError::Kind::loadFailed);
    }
    EXPECT_EQ(base.logLinesContaining("Veltrin: MatAnyone 2 không nạp được: "), 1u);
}

TEST(MatAnyoneEngine, SeedsOnceRVMSeesEnoughOfAPerson) {
    Rig rig;
    // 2 of 512 positions (0.39 %) is below 0.4 %: RVM's own result, and the reason why.
    rig.rvm->person = firstPositions(2);
    auto result = rig.runTo(1);
    ASSERT_TRUE(result);
    EXPECT_FALSE(rig.engine->seeded());
    EXPECT_EQ(rig.engine->lastError(),
              Localization::shared().string(
                  "Chưa thấy người trong khung — đang dùng RVM, thấy người là MatAnyone 2 tự bám."));
    EXPECT_TRUE(rig.models.takeCalls().empty());  // MatAnyone 2 did not run

    // 3 positions (0.59 %): one seed step and three first-frame predictions, then combined.
    rig.rvm->person = firstPositions(3);
    result = rig.runTo(2);
    ASSERT_TRUE(result);
    EXPECT_TRUE(rig.engine->seeded());
    EXPECT_EQ(rig.engine->lastError(), std::nullopt);
    EXPECT_EQ(stepKinds(rig.models.takeCalls()), (std::vector<std::string>{"seed", "first", "first", "first"}));
    const std::string timing = rig.engine->timingText();
    const std::string ending = " · + RVM · " + Localization::shared().string("mồi");
    EXPECT_EQ(timing.substr(timing.size() - ending.size()), ending);
    EXPECT_EQ(rig.base.logLinesContaining("Veltrin: MatAnyone 2 đã mồi (phủ 0.6%)"), 1u);
}

TEST(MatAnyoneEngine, EveryTwentiethCallChecksRecall) {
    struct Case {
        const char* name;
        int at20, at40;  // how many of RVM's 10 person positions MatAnyone 2 shows
        std::vector<std::string> kinds20, kinds40;
    };
    const std::vector<std::string> track{"track"};
    const std::vector<std::string> memory{"track", "seed"};
    const std::vector<std::string> reseed{"track", "seed", "first", "first"};
    const Case cases[] = {
        {"recall 0.5 adds the union", 5, 8, memory, track},
        {"recall 0.8 is kept as it is", 8, 8, track, track},
        {"two low checks reseed", 2, 2, memory, reseed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.seedWith(10);
        rig.runTo(19);
        rig.models.logits = alphaOn(c.at20);
        rig.models.takeCalls();
        rig.runTo(20);
        EXPECT_EQ(stepKinds(rig.models.takeCalls()), c.kinds20);
        if (c.kinds20 == memory) {
            // The memory frame holds the union: RVM's ten positions and MatAnyone 2's own.
            const auto& masks = rig.models.inputsOf.at("maskencoder").back().at("masks").values;
            EXPECT_EQ(std::count(masks.begin(), masks.end(), 1.0f), 10);
            EXPECT_EQ(masks[9], 1.0f);
        }
        rig.runTo(39);
        rig.models.logits = alphaOn(c.at40);
        rig.models.takeCalls();
        rig.runTo(40);
        EXPECT_EQ(stepKinds(rig.models.takeCalls()), c.kinds40);
        EXPECT_TRUE(rig.engine->seeded());
    }
}

TEST(MatAnyoneEngine, ReseedLogsTheRecallAsAWholePercentage) {
    Rig rig;
    rig.seedWith(10);
    rig.models.logits = alphaOn(2);
    rig.runTo(40);
    EXPECT_EQ(rig.base.logLinesContaining("Veltrin: MatAnyone 2 mồi lại (bám chỉ còn 20% người)"), 1u);
}

TEST(MatAnyoneEngine, GivesUpAfterTwoChecksWithNobodyInView) {
    struct Case {
        const char* name;
        std::vector<int> maAt;  // MatAnyone 2's shown positions at checks 20, 40, 60 (RVM sees nobody, or 10)
        std::vector<bool> nobody;
        bool seededAfter;
    };
    const Case cases[] = {
        {"two in a row", {10, 10}, {true, true}, false},
        {"a normal check between", {10, 10, 10}, {true, false, true}, true},
        {"no mask either clears the streak", {10, 0, 10}, {true, true, true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.seedWith(10);
        for (size_t i = 0; i < c.maAt.size(); ++i) {
            const int check = 20 * int(i + 1);
            rig.runTo(check - 1);
            rig.models.logits = alphaOn(c.maAt[i]);
            rig.rvm->person = c.nobody[i] ? std::vector<int>{} : firstPositions(10);
            rig.runTo(check);
        }
        EXPECT_EQ(rig.engine->seeded(), c.seededAfter);
        EXPECT_EQ(rig.rvm->resets.load(), c.seededAfter ? 0 : 1);
        EXPECT_EQ(rig.base.logLinesContaining("MatAnyone 2 — khung không còn người, chờ mồi lại"), c.seededAfter ? 0u : 1u);
    }
}

TEST(MatAnyoneEngine, ResetKeepsTheCallCount) {
    Rig rig;
    rig.seedWith(10);
    rig.runTo(10);
    rig.engine->reset();
    EXPECT_FALSE(rig.engine->seeded());
    EXPECT_EQ(rig.rvm->resets.load(), 1);
    rig.runTo(11);  // seeds again
    EXPECT_TRUE(rig.engine->seeded());
    rig.runTo(19);
    rig.models.logits = alphaOn(5);
    rig.models.takeCalls();
    rig.runTo(20);
    EXPECT_EQ(stepKinds(rig.models.takeCalls()), (std::vector<std::string>{"track", "seed"}));
}

TEST(MatAnyoneEngine, FailedTrackingStepFallsBackToRVM) {
    Rig rig;
    rig.seedWith(10);
    rig.models.failing = {"decoder"};
    auto result = rig.runTo(2);
    ASSERT_TRUE(result);
    EXPECT_FALSE(rig.engine->seeded());
    EXPECT_TRUE(rig.engine->lastError());
    EXPECT_EQ(result->mask->width(), W);
    EXPECT_FALSE(result->guide);  // RVM's own result, not combined
}

TEST(MatAnyoneEngine, FrameWithoutPicturesGivesNothing) {
    Rig rig;
    EXPECT_FALSE(rig.engine->makeMatte(nullptr));
    EXPECT_EQ(rig.rvm->calls.load(), 0);
}

TEST(MatAnyoneGlue, AlphaBecomesBytesWithNaNAsBackground) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // value × 255 + 0.5, truncated: 0.998 lands on 254.99, 0.999 on 255.2.
    const std::vector<float> alpha{0.999f, 0.998f, -0.2f, 0.5f, 1.5f, nan, inf, -inf};
    std::vector<uint8_t> bytes(alpha.size());
    MatAnyoneGlue::alphaToBytes(alpha, bytes.data());
    EXPECT_EQ(bytes, (std::vector<uint8_t>{255, 254, 0, 128, 255, 0, 255, 0}));
}

TEST(MatAnyoneGlue, RVMRaisesTheMaskOnlyWhereItsGuideKeeps) {
    auto mask = test::uniformMask(8, 8, 10);
    auto rvmMask = test::uniformMask(8, 8, 200);
    auto guide = PixelBuffer::create(2, 2, PixelFormat::twoComponent8);
    const uint8_t keep[2][2] = {{226, 113}, {0, 128}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) guide->row(y)[2 * x] = keep[y][x];
    MatAnyoneGlue::raiseWhereKept(*mask, *rvmMask, *guide);
    EXPECT_EQ(test::rowOf(*mask, 0), (std::vector<uint8_t>{200, 200, 200, 200, 10, 10, 10, 10}));
    EXPECT_EQ(test::rowOf(*mask, 7), (std::vector<uint8_t>{10, 10, 10, 10, 200, 200, 200, 200}));
}

TEST(MatAnyoneEngine, RunsOnFixtureModelsWithAnRVMEngineBeside) {
    test::RVMRig base;
    MatAnyoneEngine::Options options;
    options.modelsDirectory = std::filesystem::path(VELTRIN_TEST_FIXTURES) / "models" / "matanyone2";
    options.makeRVM = [] {
        RVMEngine::Options rvm = test::tinyFixtureOptions();
        rvm.forceUnits = ComputeUnits::cpuAndGPU;
        return std::make_unique<RVMEngine>(std::move(rvm));
    };
    MatAnyoneEngine engine(options);
    auto* rvm = dynamic_cast<RVMEngine*>(&engine.rvm());
    ASSERT_TRUE(rvm);
    EXPECT_TRUE(rvm->preferFastest());
    EXPECT_FALSE(rvm->solver().plateEnabled);
    const auto frame = test::frameOf(128, 72, test::pattern);
    for (int i = 0; i < 4; ++i) {
        auto result = engine.makeMatte(frame);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->mask->width(), 64);
        EXPECT_EQ(result->mask->height(), 36);
    }
}

}  // namespace
}  // namespace veltrin
