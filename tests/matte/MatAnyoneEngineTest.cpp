/*
 * Drives the matting engine and its pixel helpers with scripted models, so each expected mask or
 * step list follows from numbers set in the test. The engine tests share a rig: the test sets
 * which positions the scripted RVM reports and which logits the fake decoder gives, runs frames up
 * to a chosen call, then reads the recorded model calls, log lines and seeded state. Order matters
 * there, because checks fall on fixed call counts and the inputs are changed just before them. The
 * glue tests need no engine: they compare tensors, person masks and combined masks with reference
 * values worked out here or with the plain row kernels.
 */
#include "matte/MatAnyoneEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <tuple>

#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "matte/ModelCatalog.h"
#include "matte/MatAnyoneGlue.h"
#include "matte/RVMEngine.h"
#include "matte/matanyone/MatAnyoneCoreMLEngine.h"
#include "matte/matanyone/FakeMatAnyone.h"
#include "matte/support/RVMTestSupport.h"

namespace veltrin {
namespace {

using test::FakeMatAnyone;
constexpr int W = FakeMatAnyone::W;
constexpr int H = FakeMatAnyone::H;
// Working positions in one mask, 512 by the coverage figures below. Masks, logits and tensor
// planes share this row-major numbering, so one index means the same place in each.
constexpr int N = W * H;

/// Stands in for the RVM engine: answers the mask the test sets, counts calls and resets.
class ScriptedRVM final : public MatteEngine {
public:
    // An entry must be below N, since makeMatte turns it into a row and column without a range
    // check.
    std::vector<int> person;  ///< working positions (y · W + x) at 255 in the next masks
    std::atomic<int> calls{0};
    std::atomic<int> resets{0};

    std::string displayName() const override { return "scripted"; }
    // The answer has no guide, so personMask decides from the mask alone. The tests also tell
    // RVM's own result from a combined one by the guide.
    std::optional<MatteResult> makeMatte(const PixelBufferRef&) override {
        ++calls;
        auto mask = PixelBuffer::create(W, H, PixelFormat::oneComponent8);
        // Undoes y · W + x: position W + 1 lands on row 1, column 1.
        for (int at : person) mask->row(at / W)[at % W] = 255;
        return MatteResult{mask, 1.0, nullptr, nullptr};
    }
    void reset() override { ++resets; }
};

// Starts at position 0, as alphaOn does, so the smaller of the two sets lies wholly inside the
// larger. With 10 people and alphaOn(5), the overlap is 5 and the recall 0.5.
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
    // A step is recognised by the model that runs straight after the encoder; calls further into
    // the step are skipped. An encoder with another follower, or none, becomes "?", which no
    // expected list holds, so an unfamiliar sequence fails the comparison.
    std::vector<std::string> kinds;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] != "encoder") continue;
        const std::string next = i + 1 < calls.size() ? calls[i + 1] : "";
        kinds.push_back(next == "maskencoder" ? "seed" : next == "readout" ? "first" : next == "uncert" ? "track" : "?");
    }
    return kinds;
}

// Members are destroyed in reverse order, so the engine goes before the models and the base whose
// runtime and clock it was given. Keep the engine declared after both.
struct MatAnyoneRig {
    test::RVMRig base;  // folders, environment and the log
    FakeMatAnyone models;
    // Not owned: the engine holds the object, and this pointer is good only while the engine
    // lives. Tests use it right after construction, so the engine has to call makeRVM in its
    // constructor.
    ScriptedRVM* rvm = nullptr;
    std::unique_ptr<MatAnyoneEngine> engine;
    PixelBufferRef frame = test::greyFrame(32, 64);

    MatAnyoneRig() {
        MatAnyoneEngine::Options options;
        options.modelsDirectory = models.folder();
        options.runtime = models.runtime();
        options.clock = base.clock;
        // Captures the rig's address, so the rig must stay where it was built. The raw pointer is
        // taken before the return hands ownership to the engine.
        options.makeRVM = [this] {
            auto scripted = std::make_unique<ScriptedRVM>();
            rvm = scripted.get();
            return scripted;
        };
        engine = std::make_unique<MatAnyoneEngine>(std::move(options));
    }
    /// Runs frames until the call count reaches `index`; returns the last result.
    std::optional<MatteResult> runTo(int index) {
        // The index is a total since construction, not a number of frames to add. If the count is
        // already reached, no frame runs and the result is empty. The loop ends only because
        // makeMatte calls RVM for this frame, seeded or not.
        std::optional<MatteResult> result;
        while (rvm->calls < index) result = engine->makeMatte(frame);
        return result;
    }
    // Leaves the call count at 1, so the next frame is call 2. At least 3 positions are needed:
    // 0.4 % of 512 is 2.05. A failed ASSERT returns from this helper only, and the calling test
    // goes on.
    void seedWith(int personCount) {
        rvm->person = firstPositions(personCount);
        runTo(1);
        ASSERT_TRUE(engine->seeded());
    }
};

// Tells two failures apart by their kind: no model folder at all gives notBuiltIn, while a folder
// whose manifest names a model that cannot be loaded gives loadFailed.
TEST(MatAnyoneEngine, CreationNeedsTheModelFolderAndLoadableModels) {
    test::RVMRig base;
    try {
        MatAnyoneEngine engine;
        FAIL() << "no model folder";
    } catch (const MatAnyoneError& error) {
        EXPECT_EQ(error.kind(), MatAnyoneError::Kind::notBuiltIn);
        EXPECT_EQ(error.description(),
                  formatText(Localization::shared().string(
                                 "Chưa có model MatAnyone 2 — đặt thư mục MatAnyone2 (có manifest.json) vào %@."),
                             {ModelCatalog::userModelsFolder().string()}));
        EXPECT_NE(error.description().find("/Veltrin/Models"), std::string::npos) << error.description();
    }
    FakeMatAnyone models;
    // The manifest itself can be read and its second entry has no model behind it, so construction
    // gets past the folder lookup and fails at loading.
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
    // One line over both attempts: the load failure is logged once, and the absent folder does not
    // write this message.
    EXPECT_EQ(base.logLinesContaining("Veltrin: MatAnyone 2 không nạp được: "), 1u);
}

TEST(MatAnyoneEngine, SeedsOnceRVMSeesEnoughOfAPerson) {
    MatAnyoneRig rig;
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
    // The hint set by the previous frame has to be cleared by the successful seed, or it would go
    // on telling the user that RVM is in use.
    EXPECT_EQ(rig.engine->lastError(), std::nullopt);
    EXPECT_EQ(stepKinds(rig.models.takeCalls()), (std::vector<std::string>{"seed", "first", "first", "first"}));
    const std::string timing = rig.engine->timingText();
    const std::string ending = " · + RVM · " + Localization::shared().string("mồi");
    EXPECT_EQ(timing.substr(timing.size() - ending.size()), ending);
    // 3 / 512 is 0.586 %, which the log rounds to one decimal.
    EXPECT_EQ(rig.base.logLinesContaining("Veltrin: MatAnyone 2 đã mồi (phủ 0.6%)"), 1u);

    // Tracking memorises every fifth frame, and reads the 30 best-matching memory positions.
    std::vector<int> memorised;
    // Counts frames since the seed at call 2, so frames 5 and 10 are calls 7 and 12: the rhythm
    // follows the seed, not the call count. The last frame is call 14, before the recall check at
    // call 20 could add a memory step of its own.
    for (int frame = 1; frame <= 12; ++frame) {
        rig.runTo(2 + frame);
        // Emptied after each frame, so a summary call found here belongs to this frame.
        const auto calls = rig.models.takeCalls();
        if (std::count(calls.begin(), calls.end(), "objsummary")) memorised.push_back(frame);
    }
    EXPECT_EQ(memorised, (std::vector<int>{5, 10}));
    EXPECT_EQ(rig.engine->tracker().memory().topK(), 30);
}

// Recall is the share of RVM's person positions that MatAnyone 2 also shows. Below 0.70 the check
// adds a memory frame after the tracking step, and a second very low check in a row seeds afresh.
TEST(MatAnyoneEngine, EveryTwentiethCallChecksRecall) {
    struct Case {
        const char* name;
        int at20, at40;  // how many of RVM's person positions MatAnyone 2 shows
        std::vector<std::string> kinds20, kinds40;
        // 100 where a case needs hundredths: ten positions can give 0.6 or 0.7 but not 0.69.
        int people = 10;  // RVM's person positions
    };
    const std::vector<std::string> track{"track"};
    const std::vector<std::string> memory{"track", "seed"};
    // A reseed within a check runs two first-frame predictions after the seed step, where the
    // first seeding runs three. The tracking step comes first because its alpha is what the recall
    // is measured on.
    const std::vector<std::string> reseed{"track", "seed", "first", "first"};
    // The 69 and 70 rows fix the limit from both sides: 69 / 100 adds the union, 70 / 100 does
    // not. In the last row 2 / 10 is low twice; the first check only adds memory and the second
    // reseeds.
    const Case cases[] = {
        {"recall 0.5 adds the union", 5, 8, memory, track},
        {"recall 0.69 adds the union", 69, 80, memory, track, 100},
        {"recall 0.70 is kept as it is", 70, 70, track, track, 100},
        {"recall 0.8 is kept as it is", 8, 8, track, track},
        {"two low checks reseed", 2, 2, memory, reseed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MatAnyoneRig rig;
        rig.seedWith(c.people);
        rig.runTo(19);
        // Changed between calls 19 and 20, so the checked frame is the first to show this alpha.
        // Taking the calls next drops those of the seeding and of frames 2 to 19.
        rig.models.logits = alphaOn(c.at20);
        rig.models.takeCalls();
        rig.runTo(20);
        EXPECT_EQ(stepKinds(rig.models.takeCalls()), c.kinds20);
        if (c.kinds20 == memory) {
            // The memory frame holds the union: RVM's positions and MatAnyone 2's own.
            const auto& masks = rig.models.inputsOf.at("maskencoder").back().at("masks").values;
            EXPECT_EQ(std::count(masks.begin(), masks.end(), 1.0f), c.people);
            // The last RVM position lies outside MatAnyone 2's smaller set, so its 1 can only have
            // come from RVM. With 10 and 5, that is position 9.
            EXPECT_EQ(masks[size_t(c.people) - 1], 1.0f);
        }
        // Calls 21 to 39 still run on the poor alpha of the first check; the new logits arrive
        // just before the second.
        rig.runTo(39);
        rig.models.logits = alphaOn(c.at40);
        rig.models.takeCalls();
        rig.runTo(40);
        EXPECT_EQ(stepKinds(rig.models.takeCalls()), c.kinds40);
        EXPECT_TRUE(rig.engine->seeded());
    }
}

// Recall is 2 / 10 at calls 20 and 40. Exactly one line is expected, so the first low check does
// not write it and the second does.
TEST(MatAnyoneEngine, ReseedLogsTheRecallAsAWholePercentage) {
    MatAnyoneRig rig;
    rig.seedWith(10);
    rig.models.logits = alphaOn(2);
    rig.runTo(40);
    EXPECT_EQ(rig.base.logLinesContaining("Veltrin: MatAnyone 2 mồi lại (bám chỉ còn 20% người)"), 1u);
}

// A check counts towards giving up when MatAnyone 2 shows something while RVM sees nobody. Two
// such checks in a row drop the seed; any other outcome starts the count again.
TEST(MatAnyoneEngine, GivesUpAfterTwoChecksWithNobodyInView) {
    struct Case {
        const char* name;
        std::vector<int> maAt;  // MatAnyone 2's shown positions at checks 20, 40, 60 (RVM sees nobody, or 10)
        std::vector<bool> nobody;
        bool seededAfter;
    };
    // In the third row both sides are empty at call 40, which agrees that the view is empty and
    // breaks the streak, so the check at 60 is the first of a new one.
    const Case cases[] = {
        {"two in a row", {10, 10}, {true, true}, false},
        {"a normal check between", {10, 10, 10}, {true, false, true}, true},
        {"no mask either clears the streak", {10, 0, 10}, {true, true, true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MatAnyoneRig rig;
        rig.seedWith(10);
        for (size_t i = 0; i < c.maAt.size(); ++i) {
            const int check = 20 * int(i + 1);
            // Frames up to here keep the previous check's inputs. In the second case RVM therefore
            // sees nobody from call 20 to 39, yet that counts as one check, since only the
            // twentieth calls are judged.
            rig.runTo(check - 1);
            rig.models.logits = alphaOn(c.maAt[i]);
            rig.rvm->person = c.nobody[i] ? std::vector<int>{} : firstPositions(10);
            rig.runTo(check);
        }
        EXPECT_EQ(rig.engine->seeded(), c.seededAfter);
        // Giving up also resets RVM, once; a streak that was broken leaves it alone.
        EXPECT_EQ(rig.rvm->resets.load(), c.seededAfter ? 0 : 1);
        EXPECT_EQ(rig.base.logLinesContaining("MatAnyone 2 — khung không còn người, chờ mồi lại"), c.seededAfter ? 0u : 1u);
    }
}

// The check schedule runs on the total number of calls and survives a reset. The new seed is at
// call 11, yet the next check comes at call 20, nine frames later, and not at call 31.
TEST(MatAnyoneEngine, ResetKeepsTheCallCount) {
    MatAnyoneRig rig;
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
    // 5 of 10 positions is a recall of 0.5, so the memory step proves that the check took place at
    // this call.
    EXPECT_EQ(stepKinds(rig.models.takeCalls()), (std::vector<std::string>{"track", "seed"}));
}

TEST(MatAnyoneEngine, FailedTrackingStepFallsBackToRVM) {
    MatAnyoneRig rig;
    rig.seedWith(10);
    // Set after seeding, so the seed succeeds and the failure falls in the tracking step of call
    // 2.
    rig.models.failing = {"decoder"};
    auto result = rig.runTo(2);
    ASSERT_TRUE(result);
    // The failed step costs the seed as well as the frame's alpha, so later frames have to seed
    // again.
    EXPECT_FALSE(rig.engine->seeded());
    EXPECT_TRUE(rig.engine->lastError());
    EXPECT_EQ(result->mask->width(), W);
    EXPECT_FALSE(result->guide);  // RVM's own result, not combined
}

TEST(MatAnyoneEngine, FrameWithoutPicturesGivesNothing) {
    MatAnyoneRig rig;
    EXPECT_FALSE(rig.engine->makeMatte(nullptr));
    // The null frame is turned away before RVM is asked, so it does not move the call count that
    // times the checks.
    EXPECT_EQ(rig.rvm->calls.load(), 0);
}

// Values are held to 0 … 1 before the conversion, because converting NaN or an out-of-range float
// to an integer type is undefined in C++. 0.5 gives 127.5 + 0.5 = 128.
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
    // One keep byte per 4 × 4 block of the mask. 226 and 128 raise their blocks to 200, while 113
    // and 0 leave them at 10, so row 0 changes on the left and row 7 on the right. The second
    // guide byte plays no part here.
    const uint8_t keep[2][2] = {{226, 113}, {0, 128}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) guide->row(y)[2 * x] = keep[y][x];
    MatAnyoneGlue::raiseWhereKept(*mask, *rvmMask, *guide);
    EXPECT_EQ(test::rowOf(*mask, 0), (std::vector<uint8_t>{200, 200, 200, 200, 10, 10, 10, 10}));
    EXPECT_EQ(test::rowOf(*mask, 7), (std::vector<uint8_t>{10, 10, 10, 10, 200, 200, 200, 200}));
}

/// Bilinear sample of a width × height picture at target pixel (x, y) of a picture
/// targetWidth × targetHeight, pixel centres aligned and edges clamped; unrounded.
double bilinearAt(const std::function<double(int, int)>& value, int width, int height, int targetWidth,
                  int targetHeight, int x, int y) {
    auto axis = [](int source, int target, int at) {
        // Narrowing 64 to 16, target 0 sits at 0.5 · 4 − 0.5 = 1.5: samples 1 and 2, half each.
        // The clamp removes negative positions at the near edge, so the int conversion below
        // rounds down.
        const double position = std::clamp((at + 0.5) * source / target - 0.5, 0.0, double(source - 1));
        // At the far edge both indices are source − 1 and the fraction is 0. A source one pixel
        // wide reads pixel 0 twice.
        const int first = std::min(int(position), source - 1);
        return std::make_tuple(first, std::min(first + 1, source - 1), position - first);
    };
    const auto [x0, x1, fx] = axis(width, targetWidth, x);
    const auto [y0, y1, fy] = axis(height, targetHeight, y);
    const double above = value(x0, y0) * (1 - fx) + value(x1, y0) * fx;
    const double below = value(x0, y1) * (1 - fx) + value(x1, y1) * fx;
    return above * (1 - fy) + below * fy;
}

// Scaling blends in floats and rounds once: within one and a half levels of the exact
// bilinear value of the bytes (the combined mask blends the alpha before its rounding to
// bytes), and exact where the size does not change.
constexpr double scaledTolerance = 1.5;

/// Each case once on the plain row kernels and once on the widest the processor has.
template <class Case, size_t Count> std::vector<std::pair<Case, glue::Lanes>> casesOnEveryLane(const Case (&cases)[Count]) {
    std::vector<std::pair<Case, glue::Lanes>> all;
    // On a processor whose widest path is the plain one, both rounds use the plain kernels: the
    // cases run twice and still pass.
    for (glue::Lanes lanes : {glue::Lanes::one, glue::widestLanes()}) {
        for (const Case& c : cases) all.emplace_back(c, lanes);
    }
    return all;
}

std::string laneName(glue::Lanes lanes) { return lanes == glue::Lanes::one ? " plain" : " wide"; }

TEST(MatAnyoneGlue, TensorIsTheFrameScaledBilinearlyAsRGBPlanes) {
    struct Case {
        int width, height;
    };
    // Same size, narrowing, widening, and a frame one pixel wide (no pair of columns to read).
    const Case cases[] = {{16, 32}, {64, 96}, {7, 300}, {97, 61}, {40, 70}, {20, 24}, {1, 3}};
    for (const auto& [c, lanes] : casesOnEveryLane(cases)) {
        SCOPED_TRACE(std::to_string(c.width) + "×" + std::to_string(c.height) + laneName(lanes));
        const auto frame = test::frameOf(c.width, c.height, test::pattern);
        MatAnyoneGlue glue(W, H, lanes);
        const auto* tensor = glue.tensor(*frame);
        ASSERT_TRUE(tensor);
        EXPECT_EQ(tensor->shape, (std::vector<int64_t>{1, 3, H, W}));
        const bool same = c.width == W && c.height == H;
        for (int plane = 0; plane < 3; ++plane) {
            const int byte = 2 - plane;  // R, G, B from BGRA
            auto value = [&](int x, int y) { return double(frame->row(y)[4 * x + byte]); };
            for (int y = 0; y < H; ++y) {
                for (int x = 0; x < W; ++x) {
                    // Planes lie one after another, each N floats long. The tensor holds 0 … 1,
                    // and × 255 brings it back to byte levels for the comparison.
                    const double got = tensor->data[size_t(plane * N + y * W + x)] * 255.0;
                    const double want = bilinearAt(value, c.width, c.height, W, H, x, y);
                    // At equal size nothing is blended, so the small allowance covers only the
                    // float division and multiplication by 255.
                    ASSERT_NEAR(got, want, same ? 1e-3 : scaledTolerance) << "plane " << plane << " at " << x << "," << y;
                }
            }
        }
    }
    MatAnyoneGlue glue(W, H);
    // A frame of one component has no colour planes to read and gives a null tensor.
    EXPECT_FALSE(glue.tensor(*PixelBuffer::create(8, 8, PixelFormat::oneComponent8)));
}

TEST(MatAnyoneGlue, CombinedMaskIsTheAlphaScaledBilinearlyThenRaisedWhereKept) {
    std::vector<float> alpha(N);
    // Steps of 37 modulo 101 give 0, 0.37, 0.74, 0.10 and so on, so neighbours differ widely and a
    // sample taken one position off shows up.
    for (int i = 0; i < N; ++i) alpha[size_t(i)] = float((i * 37) % 101) / 100.0f;
    // Values the model should not give: NaN is background, the rest are held to 0 … 1.
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -0.4f, 1.6f};
    // Positions 0, 23, 46 and 69 get NaN, infinity, −0.4 and 1.6, then the round repeats. The
    // expected values come from alphaToBytes, so combining must treat these the same way before it
    // blends; one NaN let through would spoil its neighbours.
    for (int i = 0; i < N; i += 23) alpha[size_t(i)] = odd[size_t(i / 23) % 4];
    std::vector<uint8_t> bytes(N);
    MatAnyoneGlue::alphaToBytes(alpha, bytes.data());
    auto value = [&](int x, int y) { return double(bytes[size_t(y * W + x)]); };
    struct Case {
        int width, height;
        bool guided;
    };
    const Case cases[] = {{W, H, false}, {40, 72, false}, {13, 90, false}, {40, 72, true}};
    for (const auto& [c, lanes] : casesOnEveryLane(cases)) {
        SCOPED_TRACE(std::to_string(c.width) + "×" + std::to_string(c.height) + (c.guided ? " guided" : "") +
                     laneName(lanes));
        // With no guide, the 250 must not appear anywhere: RVM's mask is used for raising only
        // where a guide says so.
        MatteResult rvm{test::uniformMask(c.width, c.height, 250), 1.0, nullptr, nullptr};
        if (c.guided) {
            // Only the second cell column keeps: RVM's 250 shows through in mask columns 4 … 7.
            rvm.guide = PixelBuffer::create((c.width + 3) / 4, (c.height + 3) / 4, PixelFormat::twoComponent8);
            // Guide sizes round up, so a last cell that covers fewer than four pixels still
            // exists.
            for (int y = 0; y < rvm.guide->height(); ++y) {
                for (int x = 0; x < rvm.guide->width(); ++x) rvm.guide->row(y)[2 * x] = x == 1 ? 200 : 100;
            }
        }
        auto mask = PixelBuffer::create(c.width, c.height, PixelFormat::oneComponent8);
        MatAnyoneGlue glue(W, H, lanes);
        ASSERT_TRUE(glue.combineInto(alpha, rvm, *mask));
        const bool same = c.width == W && c.height == H;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const bool raised = c.guided && x >= 4 && x < 8;
                const double scaled = bilinearAt(value, W, H, c.width, c.height, x, y);
                // Raising takes the larger value, so an alpha already above 250 stays as it is.
                const double want = raised ? std::max(scaled, 250.0) : scaled;
                ASSERT_NEAR(mask->row(y)[x], want, same ? 0.0 : scaledTolerance) << "at " << x << "," << y;
            }
        }
    }
    MatAnyoneGlue glue(W, H);
    auto mask = PixelBuffer::create(8, 8, PixelFormat::oneComponent8);
    // One value short of the working size: the alpha is refused before it could be read past its
    // end.
    EXPECT_FALSE(glue.combineInto(std::span(alpha).first(N - 1), {mask, 1.0, nullptr, nullptr}, *mask));
}

TEST(MatAnyoneGlue, WideRowKernelsGiveThePlainResults) {
    // The test builds the eight-lane glue outright, so it must not go on where those instructions
    // are absent.
    if (glue::widestLanes() == glue::Lanes::one) GTEST_SKIP() << "this processor has no AVX2";
    // A fixed seed repeats the same pictures on each run, so a mismatch can be reproduced.
    uint32_t seed = 12345;
    // Unsigned arithmetic wraps at 32 bits by definition. Users take the high bits, because the
    // low bits of such a generator repeat after short periods.
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    // Working sizes with whole blocks of eight and leftovers; frames and masks narrowed and
    // widened (the last so far that nearby positions' samples lie too far apart for the
    // wide path); masks wider than a block of 32 raised pixels and with leftovers.
    struct Case {
        int width, height, frameWidth, frameHeight, maskWidth, maskHeight;
    };
    const Case cases[] = {{72, 40, 245, 131, 133, 77}, {29, 17, 50, 30, 61, 29}, {40, 24, 40, 24, 17, 9},
                          {16, 8, 300, 200, 150, 90}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "×" + std::to_string(c.height));
        const auto frame = test::frameOf(c.frameWidth, c.frameHeight, [&](int, int) {
            const uint32_t bits = next();
            return test::Pixel{uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8)};
        });
        std::vector<float> alpha(size_t(c.width) * size_t(c.height));
        const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -0.3f, 1.7f};
        // Indices 5, 42, 79 and 116 receive infinity, −0.3, 1.7 and NaN, so even the smallest
        // area, 128 positions, holds all four. The others are 24-bit integers over 2^24, which a
        // float holds exactly, from 0 to just under 1.
        for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = i % 37 == 5 ? odd[i % 4] : float(next() >> 8) / float(1 << 24);
        // RVM's mask and a guide whose cells keep or not at random (each byte's own value).
        MatteResult rvm{PixelBuffer::create(c.maskWidth, c.maskHeight, PixelFormat::oneComponent8), 1.0,
                        PixelBuffer::create((c.maskWidth + 3) / 4, (c.maskHeight + 3) / 4, PixelFormat::twoComponent8),
                        nullptr};
        for (const auto& picture : {rvm.mask, rvm.guide}) {
            for (int y = 0; y < picture->height(); ++y) {
                // Fills whole rows, so both guide bytes, keep and solid, get values of their own.
                for (size_t i = 0; i < picture->bytesPerRow(); ++i) picture->row(y)[i] = uint8_t(next() >> 24);
            }
        }
        MatAnyoneGlue plain(c.width, c.height, glue::Lanes::one);
        MatAnyoneGlue wide(c.width, c.height, glue::Lanes::eight);
        const auto* plainTensor = plain.tensor(*frame);
        const auto* wideTensor = wide.tensor(*frame);
        ASSERT_TRUE(plainTensor && wideTensor);
        // Exact equality, with no tolerance: the wide kernels must round at the same points as the
        // plain ones, so a change to the arithmetic of one has to be made in the other.
        EXPECT_EQ(plainTensor->data, wideTensor->data);
        const auto* plainPerson = plain.personMask(rvm);
        const auto* widePerson = wide.personMask(rvm);
        ASSERT_TRUE(plainPerson && widePerson);
        EXPECT_EQ(*plainPerson, *widePerson);
        auto plainMask = PixelBuffer::create(c.maskWidth, c.maskHeight, PixelFormat::oneComponent8);
        auto wideMask = PixelBuffer::create(c.maskWidth, c.maskHeight, PixelFormat::oneComponent8);
        ASSERT_TRUE(plain.combineInto(alpha, rvm, *plainMask));
        ASSERT_TRUE(wide.combineInto(alpha, rvm, *wideMask));
        for (int y = 0; y < c.maskHeight; ++y) ASSERT_EQ(test::rowOf(*plainMask, y), test::rowOf(*wideMask, y)) << "row " << y;
    }
}

TEST(MatAnyoneGlue, PersonMaskTakesTheNearestMaskPixelAndItsGuideCell) {
    // A working area of 4 × 2 over a mask of 8 × 4: position (x, y) reads mask pixel
    // (2x, 2y); the odd pixels say the opposite and must not be read. One guide cell per
    // position: keep ≥ 64 and (mask ≥ 128 or solid ≥ 128).
    struct Position {
        uint8_t keep, solid, alpha;
        float person;
    };
    // The rows sit on the limits. Keep 63 loses although mask and solid are 255; keep 64 with
    // solid 128 wins over an empty mask; keep 200 cannot help when both others are 127.
    const Position positions[8] = {{64, 0, 128, 1}, {63, 255, 255, 0}, {64, 128, 0, 1},  {200, 127, 127, 0},
                                   {255, 0, 255, 1}, {0, 0, 0, 0},      {64, 0, 127, 0}, {100, 200, 200, 1}};
    auto mask = PixelBuffer::create(8, 4, PixelFormat::oneComponent8);
    // A guide cell spans 2 mask pixels here, not 4 as in the tests above, so the cell must be
    // found from the guide's own size. Position 5 is (1, 1): mask pixel (2, 2) and cell (1, 1).
    auto guide = PixelBuffer::create(4, 2, PixelFormat::twoComponent8);
    for (int i = 0; i < 8; ++i) {
        const int x = i % 4, y = i / 4;
        const Position& p = positions[i];
        for (int dy = 0; dy < 2; ++dy) {
            // 255 − alpha always falls on the other side of 128 (128 becomes 127), so reading a
            // neighbouring pixel would flip the mask's answer.
            for (int dx = 0; dx < 2; ++dx) mask->row(2 * y + dy)[2 * x + dx] = dx == 0 && dy == 0 ? p.alpha : 255 - p.alpha;
        }
        guide->row(y)[2 * x] = p.keep;
        guide->row(y)[2 * x + 1] = p.solid;
    }
    MatAnyoneGlue glue(4, 2);
    const auto* guided = glue.personMask({mask, 1.0, guide, nullptr});
    ASSERT_TRUE(guided);
    // Checked before the second personMask call, so the test does not depend on the first pointer
    // outliving it.
    for (int i = 0; i < 8; ++i) EXPECT_EQ((*guided)[size_t(i)], positions[i].person) << "position " << i;
    const auto* unguided = glue.personMask({mask, 1.0, nullptr, nullptr});
    ASSERT_TRUE(unguided);
    // Without a guide the mask decides alone: position 1 becomes a person and position 2 stops
    // being one, the reverse of the guided answers.
    for (int i = 0; i < 8; ++i) EXPECT_EQ((*unguided)[size_t(i)], positions[i].alpha >= 128 ? 1.0f : 0.0f) << "position " << i;
    // A mask in the wrong pixel format gives null.
    EXPECT_FALSE(glue.personMask({PixelBuffer::create(8, 4, PixelFormat::twoComponent8), 1.0, nullptr, nullptr}));
}

// Runs both engines on model files from the fixtures instead of scripted answers. No runtime or
// clock is set, so the options' defaults are used.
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
    // Reads the settings before any frame has run, so they show the state that construction
    // leaves: fastest mode on and the plate off.
    auto* rvm = dynamic_cast<RVMEngine*>(&engine.rvm());
    ASSERT_TRUE(rvm);
    EXPECT_TRUE(rvm->preferFastest());
    EXPECT_FALSE(rvm->solver().plateEnabled);
    const auto frame = test::frameOf(128, 72, test::pattern);
    for (int i = 0; i < 4; ++i) {
        auto result = engine.makeMatte(frame);
        ASSERT_TRUE(result);
        // Half the frame's 128 × 72 on each side. The test does not ask whether seeding took
        // place, so this size has to hold both for RVM's own result and for a combined one.
        EXPECT_EQ(result->mask->width(), 64);
        EXPECT_EQ(result->mask->height(), 36);
    }
}

}  // namespace
}  // namespace veltrin
