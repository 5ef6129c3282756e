/*
 * Tests the engine that keys a person out against a plain coloured backdrop and hands the frame to
 * another engine when it finds none. Most tests use a rig with a fake fallback and a clock that
 * moves by hand, and follow the state kept between frames: the held key colour, the count of
 * misses and the status. One test draws a camera-like picture and measures the mask. The last
 * builds the engine with its default fallback and adds model files step by step to see which
 * engine gets chosen.
 */
#include "matte/AppleBackgroundEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "matte/ModelCatalog.h"
#include "matte/PersonSegmenters.h"
#include "matte/RVMEngine.h"
#include "matte/VisionCompositeEngine.h"
#include "matte/support/VeltrinTestSupport.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using test::frameOf;
using test::Pixel;

/// A fallback that answers every frame with a result of its own and counts what it got.
class FakeFallback final : public MatteEngine {
public:
    std::string displayName() const override { return "fake"; }
    std::optional<MatteResult> makeMatte(const PixelBufferRef& frame) override {
        // Keeps the reference itself, so tests can compare pointers and prove that the very same
        // frame was passed on.
        frames.push_back(frame);
        // The 2 by 2 mask and the 1 by 1 guide cannot be confused with a keyed result, whose mask
        // is 320 wide and which has no guide.
        last = MatteResult{PixelBuffer::create(2, 2, PixelFormat::oneComponent8), 3.5,
                           PixelBuffer::create(1, 1, PixelFormat::twoComponent8), nullptr};
        return last;
    }
    void reset() override { ++resets; }

    std::vector<PixelBufferRef> frames;
    MatteResult last;
    int resets = 0;
};

// An engine with a fake fallback. The paths are declared first, so they are redirected before the
// engine is built and restored after it is gone. The factory captures this, so the rig must not be
// copied or moved.
struct BackgroundRig {
    test::PathsRedirect paths;
    // Time stands still unless a test advances it, so a measured duration comes out as 0.0 ms.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(50.0);
    // Does not own the fake: null until the factory has run, and usable while the engine lives.
    FakeFallback* fallback = nullptr;
    std::unique_ptr<AppleBackgroundEngine> engine;

    explicit BackgroundRig(std::string fallbackName = "RVM") {
        engine = std::make_unique<AppleBackgroundEngine>(AppleBackgroundEngine::Options{
            [this, fallbackName] {
                auto fake = std::make_unique<FakeFallback>();
                // Taken before the move, which leaves the unique_ptr empty.
                fallback = fake.get();
                return KeyerFallback{std::move(fake), fallbackName, [] { return std::string("fake 3.5 ms"); }};
            },
            clock});
    }
};

/// A backdrop of one colour with a dark red person standing in the lower middle.
PixelBufferRef backdropFrame(Pixel backdrop, int width = 320, int height = 180) {
    return frameOf(width, height, [=](int x, int y) {
        // At 320 by 180 the person covers x from 107 to 212 and y from 61 to the bottom row, which
        // leaves the top, left and right edges to the backdrop. A Pixel lists blue, green, red, so
        // {30, 40, 120} is the dark red.
        const bool person = x > width / 3 && x < 2 * width / 3 && y > height / 3;
        return person ? Pixel{30, 40, 120} : backdrop;
    });
}

PixelBufferRef noBackdropFrame() { return frameOf(320, 180, test::pattern); }

const Pixel green{0, 255, 0};

// Builds the expected status from the same lookup key the engine uses, so the tests do not depend
// on the chosen language. Key channels run from 0 to 1 and are shown from 0 to 255.
std::string keyedStatus(KeyColor key, double milliseconds) {
    return formatText(Localization::shared().string("Phông màu đặc · nền RGB %.0f,%.0f,%.0f · tách màu %.1f ms"),
                      {key.red * 255.0f, key.green * 255.0f, key.blue * 255.0f, milliseconds});
}

// Expects a keyed result for a frame 320 wide. The key is read back from the mask, because it
// travels with that buffer. A failed ASSERT leaves this helper but not the test that called it.
void expectKeyed(const std::optional<MatteResult>& result, KeyColor key) {
    ASSERT_TRUE(result);
    ASSERT_EQ(result->mask->format(), PixelFormat::oneComponent8);
    EXPECT_EQ(result->mask->width(), 320);
    const auto carried = AppleBackground::keyColor(*result->mask);
    ASSERT_TRUE(carried);
    EXPECT_NEAR(carried->red, key.red, 1e-6f);
    EXPECT_NEAR(carried->green, key.green, 1e-6f);
    EXPECT_NEAR(carried->blue, key.blue, 1e-6f);
    EXPECT_FALSE(result->guide);
    EXPECT_FALSE(result->plate);
}

TEST(AppleBackgroundEngine, KeysThroughSixGraceFramesAndFallsBackOnTheSeventh) {
    BackgroundRig rig;
    const auto keyed = rig.engine->makeMatte(backdropFrame(green));
    expectKeyed(keyed, {0, 1, 0});
    // One point near the top left corner and one well inside the person; a mask of 0 means removed
    // and 255 means kept.
    EXPECT_EQ(keyed->mask->row(2)[2], 0);     // backdrop
    EXPECT_EQ(keyed->mask->row(170)[160], 255);  // person
    EXPECT_TRUE(rig.engine->active());

    // During the grace frames the engine still keys with the colour it holds, unchanged by the
    // misses, while the streak counts from 1 to 6.
    for (int miss = 1; miss <= 6; ++miss) {
        rig.clock->advance(0.001);
        expectKeyed(rig.engine->makeMatte(noBackdropFrame()), {0, 1, 0});
        EXPECT_EQ(rig.engine->missStreak(), miss);
    }
    EXPECT_TRUE(rig.fallback->frames.empty());

    const auto frame = noBackdropFrame();
    const auto fellBack = rig.engine->makeMatte(frame);
    ASSERT_TRUE(fellBack);
    // Buffers are compared by pointer, so a copied or converted mask would fail.
    EXPECT_EQ(fellBack->mask, rig.fallback->last.mask);  // handed on unchanged
    EXPECT_EQ(fellBack->guide, rig.fallback->last.guide);
    EXPECT_EQ(fellBack->inferenceMilliseconds, 3.5);
    // The fallback gets the seventh miss alone; the six grace frames were not sent to it.
    EXPECT_EQ(rig.fallback->frames, std::vector<PixelBufferRef>{frame});
    EXPECT_FALSE(rig.engine->active());
    // Falling back also drops the key, so the next backdrop found is not blended with the old one.
    EXPECT_FALSE(rig.engine->key());
}

TEST(AppleBackgroundEngine, StatusNamesTheKeyAndTheFallback) {
    struct Case {
        std::string fallbackName;
        std::string fallbackStatus;
    };
    const std::string noBackdrop = formatText(
        Localization::shared().string(
            "Chưa thấy phông màu đặc quanh mép hình (xanh lá, xanh dương hoặc đỏ) — đang dùng %@ · "),
        {"RVM"});
    // The fallback's name decides the text: "veltrin" shows its own status alone, while another
    // name gets the note about the missing backdrop in front.
    const Case cases[] = {{"veltrin", "fake 3.5 ms"}, {"RVM", noBackdrop + "fake 3.5 ms"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fallbackName);
        BackgroundRig rig(c.fallbackName);
        EXPECT_EQ(rig.engine->status().timingText, "");
        EXPECT_FALSE(rig.engine->active());
        EXPECT_EQ(rig.engine->fallbackName(), c.fallbackName);

        // A miss before any key goes straight to the fallback.
        ASSERT_TRUE(rig.engine->makeMatte(noBackdropFrame()));
        EXPECT_EQ(rig.fallback->frames.size(), 1u);
        EXPECT_EQ(rig.engine->timingText(), c.fallbackStatus);
        EXPECT_FALSE(rig.engine->active());

        ASSERT_TRUE(rig.engine->makeMatte(backdropFrame({20, 200, 10})));
        const auto status = rig.engine->status();
        EXPECT_TRUE(status.active);
        // The pixel {20, 200, 10} is blue, green, red, so the status reads 10,200,20. The time is
        // 0.0 because the clock was never advanced.
        EXPECT_EQ(status.timingText, keyedStatus({10 / 255.0f, 200 / 255.0f, 20 / 255.0f}, 0.0));
    }
}

TEST(AppleBackgroundEngine, SmoothsKeysButStartsAfreshAfterAFallback) {
    BackgroundRig rig;
    const KeyColor first{0, 1, 0};
    const KeyColor second{0, 200 / 255.0f, 0};
    expectKeyed(rig.engine->makeMatte(backdropFrame(green)), first);
    // A new key is 0.8 of the held one plus 0.2 of the one just measured. On the 0 to 255 scale,
    // green goes from 255 to 0.8 * 255 + 0.2 * 200 = 244, and with the same backdrop again to 0.8
    // * 244 + 40 = 235.2.
    const KeyColor smoothed{0, 0.8f * 1.0f + 0.2f * second.green, 0};
    expectKeyed(rig.engine->makeMatte(backdropFrame({0, 200, 0})), smoothed);
    const KeyColor twice{0, 0.8f * smoothed.green + 0.2f * second.green, 0};
    expectKeyed(rig.engine->makeMatte(backdropFrame({0, 200, 0})), twice);

    // Six misses are grace frames and the seventh falls back and clears the key, hence one frame
    // at the fallback. The next key is then 200 as measured; blending would have kept it higher.
    for (int miss = 0; miss < 7; ++miss) rig.engine->makeMatte(noBackdropFrame());
    EXPECT_EQ(rig.fallback->frames.size(), 1u);
    expectKeyed(rig.engine->makeMatte(backdropFrame({0, 200, 0})), second);
    EXPECT_EQ(rig.engine->missStreak(), 0);
}

// reset() also reaches the fallback. It clears the key but not the status, so active() stays true
// until the next frame. Without a held key there is no grace, and a single miss goes to the
// fallback.
TEST(AppleBackgroundEngine, ResetForgetsTheKeySoTheNextMissFallsBack) {
    BackgroundRig rig;
    ASSERT_TRUE(rig.engine->makeMatte(backdropFrame(green)));
    rig.engine->reset();
    EXPECT_EQ(rig.fallback->resets, 1);
    EXPECT_FALSE(rig.engine->key());
    EXPECT_TRUE(rig.engine->active());  // the status keeps its last values
    rig.engine->makeMatte(noBackdropFrame());
    EXPECT_EQ(rig.fallback->frames.size(), 1u);
}

// Only BGRA frames are read four bytes a pixel: a frame of another format, even while a key
// is held, goes to the fallback (the sanitizer would catch a read past its rows).
TEST(AppleBackgroundEngine, FramesThatAreNotBGRAGoToTheFallback) {
    for (PixelFormat format : {PixelFormat::oneComponent8, PixelFormat::uyvy, PixelFormat::nv12}) {
        SCOPED_TRACE(fourCCString(format));
        BackgroundRig rig;
        // Keys one frame first, so that a key is held: an ordinary miss would now be a grace
        // frame, whereas a frame in another format must go to the fallback at once and drop the
        // key.
        ASSERT_TRUE(rig.engine->makeMatte(backdropFrame(green)));
        const auto frame = PixelBuffer::create(320, 180, format);
        frame->fill(0);
        const auto result = rig.engine->makeMatte(frame);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->mask, rig.fallback->last.mask);
        EXPECT_EQ(rig.fallback->frames, std::vector<PixelBufferRef>{frame});
        EXPECT_FALSE(rig.engine->key());
    }
}

TEST(AppleBackgroundEngine, EachKeyedMaskCarriesTheKeyOfItsOwnFrame) {
    BackgroundRig rig;
    const auto a = rig.engine->makeMatte(backdropFrame(green));
    // Keeps the first result alive while the second is made. If the engine reused its mask buffer,
    // the second key would overwrite the first.
    const auto b = rig.engine->makeMatte(backdropFrame({0, 100, 0}));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->mask, b->mask);
    EXPECT_EQ(AppleBackground::keyColor(*a->mask), (KeyColor{0, 1, 0}));
    // The second mask carries the smoothed key, not the measured colour: green is 0.8 * 255 + 0.2
    // * 100 = 224 on the 0 to 255 scale.
    EXPECT_EQ(AppleBackground::keyColor(*b->mask), rig.engine->key());
}

// A studio backdrop as a camera sees it: green cloth lit a little unevenly, with folds and
// sensor noise, a person standing in front of it down to the bottom edge, a lens that
// softens the outline and colour sampled at half resolution (4:2:0), as a camera's video
// format carries it. The keyer must find the cloth and keep the person.
TEST(AppleBackgroundEngine, KeysARealBackdropAndKeepsThePerson) {
    constexpr int width = 640, height = 360;
    cv::Mat picture(height, width, CV_8UC3);
    // The true outline, 255 where the person is; it shapes the picture and later serves to judge
    // the mask.
    cv::Mat person(height, width, CV_8UC1, cv::Scalar(0));
    cv::ellipse(person, {320, 110}, {38, 48}, 0, 0, 360, 255, cv::FILLED);              // head
    cv::rectangle(person, cv::Rect(250, 160, 140, 200), 255, cv::FILLED);             // body
    cv::rectangle(person, cv::Rect(210, 170, 40, 130), 255, cv::FILLED);              // arms
    cv::rectangle(person, cv::Rect(390, 170, 40, 130), 255, cv::FILLED);
    // A fixed seed gives the same noise on each run, so a result near the limits does not change
    // from run to run.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-4, 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The light stays between 0.93 and 1.04, so the cloth's green of 185 varies from about
            // 172 to 192 before noise.
            const double light = 1.0 + 0.04 * std::sin(x / 23.0) * std::cos(y / 31.0) - 0.03 * (x / double(width));
            cv::Vec3d rgb{50 * light, 185 * light, 70 * light};  // the cloth
            if (person.at<uint8_t>(y, x)) {
                if (y < 160) rgb = y < 80 ? cv::Vec3d{45, 32, 28} : cv::Vec3d{222, 176, 150};  // hair, face
                else if (y < 250) rgb = (x < 250 || x >= 390) ? cv::Vec3d{215, 170, 140} : cv::Vec3d{235, 235, 230};
                else rgb = {55, 72, 140};  // jeans
            }
            // The colours above are red, green, blue, while OpenCV's picture is blue, green, red,
            // hence the reversed indices. saturate_cast rounds and clamps, so noise cannot wrap a
            // bright value round to a dark one.
            picture.at<cv::Vec3b>(y, x) = {cv::saturate_cast<uint8_t>(rgb[2] + noise(random)),
                                           cv::saturate_cast<uint8_t>(rgb[1] + noise(random)),
                                           cv::saturate_cast<uint8_t>(rgb[0] + noise(random))};
        }
    }
    cv::GaussianBlur(picture, picture, {3, 3}, 0.8);
    cv::Mat ycrcb, chroma;
    cv::cvtColor(picture, ycrcb, cv::COLOR_BGR2YCrCb);
    // Averages blocks of 2 by 2 pixels, and the next step stretches the result back to full size,
    // which leaves the colour blurred across the outline.
    cv::resize(ycrcb, chroma, {width / 2, height / 2}, 0, 0, cv::INTER_AREA);
    cv::resize(chroma, chroma, {width, height}, 0, 0, cv::INTER_LINEAR);
    // Pairs of source and target channels: 1 to 1 and 2 to 2. The colour channels are replaced by
    // their blurred versions, while channel 0, the brightness, stays sharp.
    const int fromTo[] = {1, 1, 2, 2};
    cv::mixChannels(&chroma, 1, &ycrcb, 1, fromTo, 2);
    cv::Mat decoded;
    cv::cvtColor(ycrcb, decoded, cv::COLOR_YCrCb2BGR);
    const auto frame = PixelBuffer::create(width, height, PixelFormat::bgra);
    // Wraps the frame's own memory with its row stride. The conversion below writes straight into
    // the frame because size and type already match; with a mismatch OpenCV would allocate a new
    // picture and leave the frame unwritten.
    cv::Mat bgra(height, width, CV_8UC4, frame->data(), frame->bytesPerRow());
    cv::cvtColor(decoded, bgra, cv::COLOR_BGR2BGRA);

    BackgroundRig rig;
    const auto result = rig.engine->makeMatte(frame);
    ASSERT_TRUE(result);
    ASSERT_TRUE(rig.engine->active());
    const auto key = AppleBackground::keyColor(*result->mask);
    ASSERT_TRUE(key);
    // Allows 8 steps either way, since the uneven light and the noise shift the measured green
    // away from the nominal 185.
    EXPECT_NEAR(key->green * 255, 185, 8);
    // A view of the result's mask without a copy, so it is valid only as long as the result is.
    const cv::Mat mask(height, width, CV_8UC1, result->mask->data(), result->mask->bytesPerRow());

    // Judge away from the outline, where JPEG blends the two.
    cv::Mat inside, outside;
    // Four passes with the default 3 by 3 kernel shrink the person by 4 pixels, and the dilation
    // grows it by 4, so a band on both sides of the outline is left out of the count.
    cv::erode(person, inside, cv::Mat(), {-1, -1}, 4);
    cv::dilate(person, outside, cv::Mat(), {-1, -1}, 4);
    cv::bitwise_not(outside, outside);
    cv::Mat keptPerson, keptBackdrop;
    // The two limits are strict in opposite directions: inside the person a pixel must be nearly
    // solid to count as kept, while on the backdrop the faintest trace counts as a failure to
    // remove it.
    cv::bitwise_and(mask >= 250, inside, keptPerson);
    cv::bitwise_and(mask > 0, outside, keptBackdrop);
    EXPECT_GE(cv::countNonZero(keptPerson), int(0.999 * cv::countNonZero(inside)));
    EXPECT_LE(cv::countNonZero(keptBackdrop), int(0.002 * cv::countNonZero(outside)));
}

// The standard fallback: the own engine, else RVM, else (no model file at all) the Vision
// composite engine, so that a new channel keys people out of the box.
TEST(AppleBackgroundEngine, StandardFallbackTakesTheFirstEngineThatLoads) {
    test::CleanVeltrinEnvironment clean;
    test::ScopedEnvironment units{"VELTRIN_UNITS", nullptr};
    test::PathsRedirect paths;
    std::vector<std::string> log;
    std::mutex logLock;
    // The sink locks because a log line may arrive from another thread, and the checks below lock
    // before they read the log.
    SystemLog::setSinkForTesting([&](const std::string& line) {
        std::lock_guard guard(logLock);
        log.push_back(line);
    });
    auto noBackdropStatus = [](const std::string& name) {
        return formatText(Localization::shared().string(
                              "Chưa thấy phông màu đặc quanh mép hình (xanh lá, xanh dương hoặc đỏ) — đang dùng %@ · "),
                          {name});
    };
    // The blocks below run in order and build on each other: files placed by one stay for the next
    // unless it removes them. They go from no model at all, through files that fail to load, to a
    // working RVM model and then the own model.
    const fs::path models = fs::path(VELTRIN_TEST_FIXTURES) / "models";

    {
        SCOPED_TRACE("no model file");
        AppleBackgroundEngine engine;
        // A cast of the pointer gives null for another engine class, where a cast of the reference
        // would throw.
        auto* vision = dynamic_cast<VisionCompositeEngine*>(&engine.fallback());
        ASSERT_NE(vision, nullptr);
        // The status names what really runs, the missing person model and how to get it.
        EXPECT_EQ(engine.fallbackName(), vision->backendName());
        // The status is empty until a frame has been handled, so one is needed before the text is
        // compared.
        engine.makeMatte(noBackdropFrame());
        const auto missing = PersonSegmenters::missingModelNote(PersonSegmenters::modelFolder());
        ASSERT_TRUE(missing);
        EXPECT_NE(missing->find("selfie_segmentation.onnx"), std::string::npos);
        EXPECT_NE(missing->find("scripts/setup"), std::string::npos);
        EXPECT_EQ(engine.timingText(), noBackdropStatus(vision->backendName()) + *missing);
        EXPECT_TRUE(fs::exists(AppleBackground::keyImageLocation()));
        AppleBackgroundEngine second;
        // Taken only after both engines are built: the sink takes the same lock, and a line logged
        // on this thread while holding it would block forever.
        std::lock_guard guard(logLock);
        // Two engines were built without the person model, yet the note about it must be logged
        // once.
        EXPECT_EQ(std::count(log.begin(), log.end(), "Veltrin: " + *missing), 1);
    }
    {
        SCOPED_TRACE("an own model that does not load");
        test::installModel(Veltrin::Grid::fast);  // an empty file
        AppleBackgroundEngine engine;
        // The chain ends at the Vision engine although the log line names RVM: that is the next
        // engine tried after the own one, and it has no model file yet.
        EXPECT_NE(dynamic_cast<VisionCompositeEngine*>(&engine.fallback()), nullptr);
        std::lock_guard guard(logLock);
        ASSERT_FALSE(log.empty());
        // rfind with position 0 matches only at the start, so this tests for a prefix.
        EXPECT_EQ(log.back().rfind("Veltrin: veltrin không nạp được (", 0), 0u) << log.back();
        EXPECT_NE(log.back().find(") — dùng RVM"), std::string::npos);
    }
    {
        // Random bytes, and a well-formed model without the engine's "src" input: the chain
        // goes on to the segmenter's engine and the log names the file and why.
        const fs::path damaged = ModelCatalog::userModelsFolder() / "rvm720.onnx";
        fs::create_directories(damaged.parent_path());
        std::mt19937 random(7);
        std::string noise(4096, '\0');
        for (char& byte : noise) byte = char(random());
        for (const auto& [name, fill] : std::vector<std::pair<std::string, std::function<void()>>>{
                 {"random bytes", [&] { std::ofstream(damaged, std::ios::binary) << noise; }},
                 {"no src input", [&] { fs::copy_file(models / "single_frame.onnx", damaged); }}}) {
            SCOPED_TRACE(name);
            // copy_file refuses to overwrite, so the file from the previous round has to go before
            // the next is written.
            fs::remove(damaged);
            fill();
            AppleBackgroundEngine engine;
            auto* vision = dynamic_cast<VisionCompositeEngine*>(&engine.fallback());
            ASSERT_NE(vision, nullptr);
            EXPECT_TRUE(engine.makeMatte(noBackdropFrame()));
            std::lock_guard guard(logLock);
            const auto line = std::find_if(log.begin(), log.end(), [](const std::string& l) {
                return l.rfind("Veltrin: RVM không nạp được (", 0) == 0;
            });
            ASSERT_NE(line, log.end());
            // The message has to name the full path of the file that failed, followed by the
            // reason.
            EXPECT_EQ(line->rfind("Veltrin: RVM không nạp được (" + damaged.string() + ": ", 0), 0u) << *line;
            EXPECT_NE(line->find(") — dùng " + vision->backendName()), std::string::npos) << *line;
            // Clears the log, so the second round cannot be satisfied by the line the first one
            // left.
            log.clear();
        }
        // Leaves the working file copied in the next block as the one RVM model present.
        fs::remove(damaged);
    }
    {
        SCOPED_TRACE("an RVM model");
        fs::copy_file(models / "rvm_fixture_720.onnx", ModelCatalog::bundledModelsFolder() / "rvm720.onnx");
        AppleBackgroundEngine engine;
        EXPECT_EQ(engine.fallbackName(), "RVM");
        auto* rvm = dynamic_cast<RVMEngine*>(&engine.fallback());
        ASSERT_NE(rvm, nullptr);
        // As a fallback, RVM is set up to prefer its fastest setting.
        EXPECT_TRUE(rvm->preferFastest());
        engine.makeMatte(noBackdropFrame());
        // The full text is the note about the missing backdrop followed by the engine's own
        // status.
        EXPECT_EQ(engine.timingText(), noBackdropStatus("RVM") + rvm->timingText());
    }
    {
        SCOPED_TRACE("the own model");
        // The RVM model is still in place, so this also shows that the own model is preferred when
        // both could load.
        test::installModel(Veltrin::Grid::fast, test::ModelFolder::bundled, models / "veltrin_grid.onnx");
        AppleBackgroundEngine engine;
        EXPECT_EQ(engine.fallbackName(), "veltrin");
        auto* own = dynamic_cast<VeltrinEngine*>(&engine.fallback());
        ASSERT_NE(own, nullptr);
        ASSERT_TRUE(engine.makeMatte(noBackdropFrame()));
        EXPECT_EQ(engine.timingText(), own->timingText());
        // Without this the comparison above would also hold for two empty texts.
        EXPECT_FALSE(engine.timingText().empty());
    }
    // The sink refers to log and logLock, which end with this function, so it is taken out first.
    SystemLog::setSinkForTesting({});
}

}  // namespace
}  // namespace veltrin
