#include "matte/ModelPersonSegmenter.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/FileIO.h"
#include "base/SystemLog.h"
#include "i18n/Localization.h"

#include "../support/TempDir.h"
#include "matte/PersonSegmenters.h"
#include "matte/VisionInputScaler.h"
#include "matte/support/ModelMutations.h"
#include "support/PersonModelSupport.h"

namespace veltrin {
namespace {

using test::coveredFraction;
using test::loadFrame;
using test::samplePhoto;

// messi5.jpg (548 × 342, a footballer in mid-kick on a pitch): boxes in the photo's pixels.
struct Box {
    const char* what;
    cv::Rect box;
    bool person;
};
const Box messiBoxes[] = {
    {"torso", {225, 140, 50, 95}, true},
    {"sky band above the head", {0, 0, 548, 60}, false},
    {"stands on the right", {430, 0, 118, 210}, false},
    {"pitch lower left", {0, 215, 170, 127}, false},
};

TEST(ModelPersonSegmenter, findsThePersonInAPhotographAndLeavesTheBackgroundOut) {
    VELTRIN_REQUIRE_PERSON_MODEL();
    auto segmenter = ModelPersonSegmenter::load(test::builtModelFolder());
    ASSERT_TRUE(segmenter);
    auto frame = loadFrame(samplePhoto("messi5.jpg"));
    ASSERT_TRUE(frame);
    for (auto quality : {SegmentationQuality::balanced, SegmentationQuality::fast}) {
        segmenter->setQuality(quality);
        auto result = segmenter->segment(*frame, {true, InstanceSubject::people});
        ASSERT_FALSE(result.error) << *result.error;
        ASSERT_TRUE(result.personMask);
        const PixelBuffer& mask = *result.personMask;
        // The frame's shape at the model's long side.
        EXPECT_EQ(mask.width(), 256);
        EXPECT_EQ(mask.height(), 160);
        for (const Box& box : messiBoxes) {
            const double covered = coveredFraction(mask, box.box, {frame->width(), frame->height()});
            std::printf("quality %d, %s: %.3f covered\n", int(quality), box.what, covered);
            if (box.person) {
                EXPECT_GE(covered, 0.95) << box.what;
            } else {
                EXPECT_LE(covered, 0.01) << box.what;
            }
        }
        // People are instances, and their scaled mask has the frame's size; the model has no
        // other foreground objects to offer.
        EXPECT_FALSE(segmenter->segment(*frame, {false, InstanceSubject::foreground}).instances);
        ASSERT_TRUE(result.instances);
        const auto all = result.instances->allInstances();
        ASSERT_FALSE(all.empty());
        auto scaled = result.instances->scaledMask(all);
        ASSERT_TRUE(scaled);
        EXPECT_EQ(scaled->width(), frame->width());
        EXPECT_GE(coveredFraction(*scaled, messiBoxes[0].box, {frame->width(), frame->height()}), 0.95);
    }
}

/// The photograph pasted into a 1280 × 720 frame of the pitch's green at `(left, top)`.
PixelBufferRef pastedPhoto(const PixelBuffer& photo, int left, int top) {
    auto frame = PixelBuffer::create(1280, 720, PixelFormat::bgra);
    cv::Mat canvas(720, 1280, CV_8UC4, frame->data(), frame->bytesPerRow());
    canvas.setTo(cv::Scalar(60, 140, 70, 255));
    const cv::Mat source(photo.height(), photo.width(), CV_8UC4, const_cast<uint8_t*>(photo.data()), photo.bytesPerRow());
    source.copyTo(canvas(cv::Rect(left, top, photo.width(), photo.height())));
    return frame;
}

/// The photograph on a 1280 × 720 frame, the footballer across the first views' boundary;
/// null without the photograph.
PixelBufferRef footballerAcrossViews() {
    auto photo = loadFrame(samplePhoto("messi5.jpg"));
    return photo ? pastedPhoto(*photo, 177, 200) : nullptr;
}

bool sameMask(const PixelBuffer& a, const PixelBuffer& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    for (int y = 0; y < a.height(); ++y)
        if (!std::equal(a.row(y), a.row(y) + a.width(), b.row(y))) return false;
    return true;
}

// The footballer stands across the boundary between the first and second columns of views
// (x = 427 of 1280), where each of those views sees him cut by its edge.
TEST(ModelPersonSegmenter, viewsResolveAWidePictureAndAPersonAcrossTheirBoundaryStaysWhole) {
    VELTRIN_REQUIRE_PERSON_MODEL();
    auto segmenter = ModelPersonSegmenter::load(test::builtModelFolder());
    ASSERT_TRUE(segmenter);
    auto photo = loadFrame(samplePhoto("messi5.jpg"));
    ASSERT_TRUE(photo);
    const cv::Point at(427 - 250, 200);  // the torso box's middle on the boundary
    auto frame = pastedPhoto(*photo, at.x, at.y);
    const cv::Size frameSize(1280, 720);

    SegmentationRequest request;
    request.resolveLongSide = 1280;
    auto result = segmenter->segment(*frame, request);
    ASSERT_FALSE(result.error) << *result.error;
    ASSERT_TRUE(result.personMask);
    EXPECT_EQ(segmenter->lastViewCount(), 7);  // a 3 × 2 grid and the whole picture
    EXPECT_EQ(result.personMask->width(), 768);
    EXPECT_EQ(result.personMask->height(), 432);
    for (const Box& box : messiBoxes) {
        const cv::Rect shifted = box.box + at;
        const double covered = coveredFraction(*result.personMask, shifted, frameSize);
        std::printf("views, %s: %.3f covered\n", box.what, covered);
        if (box.person) {
            EXPECT_GE(covered, 0.95) << box.what;
        } else {
            EXPECT_LE(covered, 0.02) << box.what;
        }
    }
    // Both halves of the torso, each side of the boundary.
    EXPECT_GE(coveredFraction(*result.personMask, cv::Rect(at.x + 225, at.y + 140, 25, 95), frameSize), 0.95);
    EXPECT_GE(coveredFraction(*result.personMask, cv::Rect(at.x + 250, at.y + 140, 25, 95), frameSize), 0.95);

    // The views follow the asked long side; a picture is enlarged by 1.5 at most (3840
    // resolves like 1920). Below 1280 they run in turns, the first frame of a layout all of
    // them (768 and 512 go on with 1024's layout); without a long side the segmenter looks once.
    const std::pair<int, int> steps[] = {{3840, 13}, {1920, 13}, {1600, 9}, {1024, 7}, {768, 2}, {512, 1}, {0, 1}};
    for (const auto& [longSide, views] : steps) {
        request.resolveLongSide = longSide;
        ASSERT_FALSE(segmenter->segment(*frame, request).error);
        EXPECT_EQ(segmenter->lastViewCount(), views) << longSide;
    }
}

// Channels keying at once share the loaded copies of the model: a second segmenter loads
// none while the first one's copies are idle, and two segmenters running at the same time
// on two threads key exactly as one alone does (no copy is used by two passes at once).
TEST(ModelPersonSegmenter, segmentersShareTheModelsCopiesAndKeyAloneOrTogetherAlike) {
    VELTRIN_REQUIRE_PERSON_MODEL();
    auto first = ModelPersonSegmenter::load(test::builtModelFolder());
    auto second = ModelPersonSegmenter::load(test::builtModelFolder());
    ASSERT_TRUE(first && second);
    auto frame = footballerAcrossViews();
    ASSERT_TRUE(frame);
    SegmentationRequest request;
    request.resolveLongSide = 1280;

    auto alone = first->segment(*frame, request);
    ASSERT_FALSE(alone.error) << *alone.error;
    ASSERT_TRUE(alone.personMask);
    const int copies = first->loadedNetworkCopies();
    ASSERT_FALSE(second->segment(*frame, request).error);
    EXPECT_EQ(second->loadedNetworkCopies(), copies);

    std::atomic<int> differing{0};
    auto keyRepeatedly = [&](ModelPersonSegmenter& segmenter) {
        for (int i = 0; i < 4; ++i) {
            auto result = segmenter.segment(*frame, request);
            if (result.error || !result.personMask || !sameMask(*result.personMask, *alone.personMask)) ++differing;
        }
    };
    std::thread other([&] { keyRepeatedly(*second); });
    keyRepeatedly(*first);
    other.join();
    EXPECT_EQ(differing.load(), 0);
}

// Below 1280 the segmenter runs its views in turns, holding the rest: on a still picture the
// mask is the one all views give. Around the footballer near the camera, 1280's grid runs
// half its views a frame beside the whole view at 1024, a quarter of them with the whole
// view at 768, and one a frame below. A change of layout runs every view again, as the
// first frame does, and a line of its own says how each long side runs, once per change.
TEST(ModelPersonSegmenter, belowItsFinestStepItRunsItsViewsInTurnsAndSaysSo) {
    VELTRIN_REQUIRE_PERSON_MODEL();
    auto segmenter = ModelPersonSegmenter::load(test::builtModelFolder());
    ASSERT_TRUE(segmenter);
    auto frame = footballerAcrossViews();
    ASSERT_TRUE(frame);
    SegmentationRequest request;
    request.resolveLongSide = 1280;
    auto full1280 = segmenter->segment(*frame, request);
    ASSERT_TRUE(full1280.personMask);
    std::vector<std::string> log;
    SystemLog::setSinkForTesting([&log](const std::string& line) { log.push_back(line); });

    struct Run {
        int longSide, views;
    };
    // 1024, 768 and 512 share 1280's layout (the same views of the same picture); 1600 lays
    // out views of its own, after which 1024 runs them all again.
    const Run runs[] = {{1024, 7}, {1024, 4}, {1024, 4}, {768, 2}, {768, 2}, {768, 1}, {768, 2},
                        {512, 1},  {512, 1},  {512, 1},  {1600, 9}, {1024, 7}};
    for (const auto& run : runs) {
        request.resolveLongSide = run.longSide;
        auto result = segmenter->segment(*frame, request);
        ASSERT_TRUE(result.personMask) << run.longSide;
        EXPECT_EQ(segmenter->lastViewCount(), run.views) << run.longSide;
        if (run.longSide != 1600) {
            EXPECT_TRUE(sameMask(*result.personMask, *full1280.personMask)) << run.longSide;
        }
    }
    SystemLog::setSinkForTesting({});
    const std::string name = std::string("Veltrin: ") + ModelPersonSegmenter::title + ": ở ";
    EXPECT_EQ(log, (std::vector<std::string>{name + "1024px lưới 3×2 theo 2 lượt và toàn cảnh, 4 góc mỗi khung",
                                             name + "768px lưới 3×2 theo 4 lượt kể cả toàn cảnh, 1.75 góc mỗi khung",
                                             name + "512px lưới 3×2 theo 7 lượt kể cả toàn cảnh, 1 góc mỗi khung",
                                             name + "1600px lưới 4×2 và toàn cảnh, 9 góc mỗi khung",
                                             name + "1024px lưới 3×2 theo 2 lượt và toàn cảnh, 4 góc mỗi khung"}));
}

// A walker crosses the picture while the views run one a frame: the views held from earlier
// frames follow the picture, so the mask keeps the walker where the walker is now, as the
// views run on this very frame would, and no trail is keyed where the walker was.
TEST(ModelPersonSegmenter, heldViewsFollowAPersonWhoMoves) {
    VELTRIN_REQUIRE_PERSON_MODEL();
    auto segmenter = ModelPersonSegmenter::load(test::builtModelFolder());
    auto photo = loadFrame(samplePhoto("messi5.jpg"));
    ASSERT_TRUE(segmenter && photo);
    SegmentationRequest request;
    request.resolveLongSide = 512;
    constexpr int step = 6;  // picture pixels a frame
    PixelBufferRef last;
    int x = 100;
    for (int frame = 0; frame < 12; ++frame, x += step) {
        auto picture = pastedPhoto(*photo, x, 200);
        auto result = segmenter->segment(*picture, request);
        ASSERT_TRUE(result.personMask) << frame;
        last = result.personMask;
    }
    // Every view run on the last frame, by a segmenter that never saw the others.
    auto fresh = ModelPersonSegmenter::load(test::builtModelFolder());
    auto reference = fresh->segment(*pastedPhoto(*photo, x - step, 200), request);
    ASSERT_TRUE(reference.personMask);
    // The torso where it is now, its front (where a view left where it ran would not key it
    // yet) and the place its back was eight frames ago (where such a view would still key it).
    const cv::Size frameSize(1280, 720);
    const int now = x - step;
    const struct {
        const char* what;
        cv::Rect box;
    } places[] = {{"torso", {now + 225, 340, 50, 95}},
                  {"front of the torso", {now + 255, 340, 20, 95}},
                  {"where the back was", {now + 225 - 8 * step, 340, 8 * step - 4, 95}}};
    for (const auto& place : places) {
        const double held = coveredFraction(*last, place.box, frameSize);
        const double wanted = coveredFraction(*reference.personMask, place.box, frameSize);
        std::printf("%s: %.2f covered, %.2f with every view run\n", place.what, held, wanted);
        EXPECT_NEAR(held, wanted, 0.1) << place.what;
    }
}

// A caller that keeps masks gets the picture's motion at every long side, also where every
// view runs each frame and nothing is held; one that does not ask gets none.
TEST(ModelPersonSegmenter, measuresThePicturesMotionWhenAskedAtEveryLongSide) {
    VELTRIN_REQUIRE_PERSON_MODEL();
    auto photo = loadFrame(samplePhoto("messi5.jpg"));
    ASSERT_TRUE(photo);
    constexpr int step = 8;  // picture pixels a frame, to the right
    for (const int longSide : {1280, 512}) {
        for (const bool asked : {true, false}) {
            auto segmenter = ModelPersonSegmenter::load(test::builtModelFolder());
            ASSERT_TRUE(segmenter);
            SegmentationRequest request;
            request.resolveLongSide = longSide;
            request.motion = asked;
            EXPECT_TRUE(segmenter->segment(*pastedPhoto(*photo, 300, 200), request).motion.empty())
                << "nothing to measure against on the first frame";
            const Segmentation moved = segmenter->segment(*pastedPhoto(*photo, 300 + step, 200), request);
            ASSERT_FALSE(moved.error);
            if (!asked) {
                EXPECT_TRUE(moved.motion.empty()) << longSide;
                continue;
            }
            ASSERT_FALSE(moved.motion.empty()) << longSide;
            // Inside the photograph, each place's content lay `step` picture pixels to the left.
            const PictureMotion& motion = moved.motion;
            const double toMotion = double(motion.width) / 1280.0;
            std::vector<float> across;
            for (int y = int(300 * toMotion); y < int(500 * toMotion); ++y) {
                for (int x = int(450 * toMotion); x < int(750 * toMotion); ++x) {
                    across.push_back(motion.offsets[2 * (size_t(y) * size_t(motion.width) + size_t(x))]);
                }
            }
            std::nth_element(across.begin(), across.begin() + std::ptrdiff_t(across.size() / 2), across.end());
            EXPECT_NEAR(across[across.size() / 2], -step * toMotion, 0.5) << longSide;
        }
    }
}

// Every step of the engine's ladder keys the footballer near the camera and none of the
// sky, stands or pitch around him: the picture at the step's long side, as the engine
// scales it, over a whole rotation of the views, from a segmenter that starts at that step.
TEST(ModelPersonSegmenter, everyStepKeysAPersonNearTheCameraAndNotTheBackgroundAround) {
    VELTRIN_REQUIRE_PERSON_MODEL();
    auto frame = footballerAcrossViews();
    ASSERT_TRUE(frame);
    const cv::Point at(177, 200);
    const cv::Size frameSize(1280, 720);
    for (int longSide : {1280, 1024, 768, 512}) {
        auto segmenter = ModelPersonSegmenter::load(test::builtModelFolder());
        ASSERT_TRUE(segmenter);
        VisionInputScaler scaler;
        const PixelBufferRef picture = scaler.scaled(frame, longSide);
        SegmentationRequest request;
        request.resolveLongSide = longSide;
        Segmentation result;
        for (int turn = 0; turn < 8; ++turn) result = segmenter->segment(*picture, request);
        ASSERT_TRUE(result.personMask) << longSide;
        for (const Box& box : messiBoxes) {
            const double covered = coveredFraction(*result.personMask, box.box + at, frameSize);
            if (box.person) {
                EXPECT_GE(covered, 0.95) << longSide << ", " << box.what;
            } else {
                EXPECT_LE(covered, 0.02) << longSide << ", " << box.what;
            }
        }
    }
}

// Until a second of frames shows nobody near the camera the steps below 1280 keep 1280's
// grid, so that no first frame keys the sky around a performer; far people (here an empty
// street) are then seen through 1600's finer grid. The footballer near the camera turns it
// back within a rotation, and the finer grid returns only a second after he left, each
// change in a line of its own.
TEST(ModelPersonSegmenter, aPersonNearTheCameraKeepsTheGridCoarserForASecond) {
    VELTRIN_REQUIRE_PERSON_MODEL();
    auto segmenter = ModelPersonSegmenter::load(test::builtModelFolder());
    auto near = footballerAcrossViews();
    auto empty = PixelBuffer::create(1280, 720, PixelFormat::bgra);
    ASSERT_TRUE(segmenter && near && empty);
    for (int y = 0; y < 720; ++y) std::fill_n(empty->row(y), 1280 * 4, uint8_t(120));
    std::vector<std::string> log;
    SystemLog::setSinkForTesting([&log](const std::string& line) { log.push_back(line); });
    SegmentationRequest request;
    request.resolveLongSide = 768;
    const std::string name = std::string("Veltrin: ") + ModelPersonSegmenter::title + ": ở 768px ";
    const std::string fine = name + "lưới 4×2 theo 4 lượt kể cả toàn cảnh, 2.25 góc mỗi khung";
    const std::string coarse = name + "lưới 3×2 theo 4 lượt kể cả toàn cảnh, 1.75 góc mỗi khung";
    // Frames of `frame` until the log has `lines` lines, at most `most`: how many it took.
    auto runUntil = [&](const PixelBufferRef& frame, size_t lines, int most) {
        int frames = 0;
        VisionInputScaler scaler;
        while (log.size() < lines && frames < most) {
            EXPECT_TRUE(segmenter->segment(*scaler.scaled(frame, 768), request).personMask);
            ++frames;
        }
        return frames;
    };
    const int second = ModelPersonSegmenter::framesToForgetNearPerson;

    EXPECT_EQ(runUntil(empty, 2, 60), second + 1);
    EXPECT_EQ(log, (std::vector<std::string>{coarse, fine}));
    EXPECT_LE(runUntil(near, 3, 12), 5);  // a rotation of the finer grid, and the frame that lays out the other
    EXPECT_EQ(log, (std::vector<std::string>{coarse, fine, coarse}));
    // The last mask showing him comes within a rotation of the coarser grid, then a second
    // of empty masks.
    const int framesToFine = runUntil(empty, 4, 60);
    SystemLog::setSinkForTesting({});
    EXPECT_EQ(log, (std::vector<std::string>{coarse, fine, coarse, fine}));
    EXPECT_GT(framesToFine, second);
    EXPECT_LE(framesToFine, second + 5);
}

// One view a frame: between the rounds of the whole view, the grid view whose content moves
// comes round far more often than the still ones, and none waits more than two rounds. A
// patch moves back and forth over a still textured picture inside the top left view only.
TEST(ModelPersonSegmenter, oneViewAFrameRunsTheViewsWhereThePictureMovesMoreOften) {
    VELTRIN_REQUIRE_PERSON_MODEL();
    auto segmenter = ModelPersonSegmenter::load(test::builtModelFolder());
    ASSERT_TRUE(segmenter);
    cv::RNG random(7);
    cv::Mat background(288, 512, CV_8UC4), patch(40, 40, CV_8UC4);
    random.fill(background, cv::RNG::UNIFORM, 0, 256);
    random.fill(patch, cv::RNG::UNIFORM, 0, 256);
    SegmentationRequest request;
    request.resolveLongSide = 512;
    int time = 0;
    auto run = [&]() -> const std::vector<int>& {
        auto picture = PixelBuffer::create(512, 288, PixelFormat::bgra);
        cv::Mat pixels(288, 512, CV_8UC4, picture->data(), picture->bytesPerRow());
        background.copyTo(pixels);
        const int phase = time++ % 20;
        patch.copyTo(pixels(cv::Rect(20 + 2 * (phase < 10 ? phase : 20 - phase), 40, 40, 40)));
        EXPECT_TRUE(segmenter->segment(*picture, request).personMask);
        return segmenter->lastRunViews();
    };
    constexpr int count = 9;  // a 4 × 2 grid and the whole picture
    // The finer grid comes when a second showed nobody near the camera, its first frame
    // running every view.
    while (run().size() != size_t(count)) {
        ASSERT_LE(time, ModelPersonSegmenter::framesToForgetNearPerson + 1);
    }
    constexpr int frames = 45;
    std::vector<int> runs(count, 0), lastRun(count, 0);
    int longestWait = 0;
    for (int frame = 1; frame < frames; ++frame) {
        const std::vector<int>& ran = run();
        ASSERT_EQ(ran.size(), 1u) << frame;
        const int view = ran[0];
        ++runs[size_t(view)];
        longestWait = std::max(longestWait, frame - lastRun[size_t(view)]);
        lastRun[size_t(view)] = frame;
    }
    for (int view = 0; view < count; ++view) longestWait = std::max(longestWait, frames - lastRun[size_t(view)]);
    EXPECT_EQ(runs[0], 4);  // frames 9, 18, 27 and 36
    EXPECT_GE(runs[1], 2 * runs[8]) << runs[1] << " against " << runs[8];
    EXPECT_LE(longestWait, 2 * count);
}

TEST(ModelPersonSegmenter, refusesFramesThatAreNotBGRA) {
    VELTRIN_REQUIRE_PERSON_MODEL();
    auto segmenter = ModelPersonSegmenter::load(test::builtModelFolder());
    ASSERT_TRUE(segmenter);
    auto gray = PixelBuffer::create(64, 64, PixelFormat::oneComponent8);
    auto result = segmenter->segment(*gray, {});
    EXPECT_TRUE(result.error);
    EXPECT_FALSE(result.personMask);
}

TEST(PersonSegmenters, takesTheModelWhenItLoadsElseBackgroundSubtraction) {
    test::TempDir empty;
    EXPECT_EQ(PersonSegmenters::make(empty.path())->backendName(), Localization::shared().string("Trừ nền (chỉ với camera đứng yên)"));

    // A damaged model file falls back as well, with a log line.
    test::TempDir damaged;
    std::FILE* file = std::fopen((damaged.path() / ModelPersonSegmenter::squareFileName).c_str(), "w");
    ASSERT_TRUE(file);
    std::fputs("not a model", file);
    std::fclose(file);
    EXPECT_EQ(PersonSegmenters::make(damaged.path())->backendName(), Localization::shared().string("Trừ nền (chỉ với camera đứng yên)"));

    VELTRIN_REQUIRE_PERSON_MODEL();
    EXPECT_EQ(PersonSegmenters::make(test::builtModelFolder())->backendName(), "Selfie Segmentation");
}

// Models the backend cannot survive, or that would fail every frame, are refused at load:
// the segmenter falls back with a log line naming the file and why.
TEST(PersonSegmenters, refusesModelsThatCannotRunAndSaysWhy) {
    const std::filesystem::path models = std::filesystem::path(VELTRIN_TEST_FIXTURES) / "models";
    const std::pair<const char*, const char*> cases[] = {
        {"zero_group_convolution.onnx", "the group 0"},          // a division by zero in the importer
        {"huge_resize.onnx", "scales a size by more than 16"},   // gigabytes on the first frame
        {"resize_chain.onnx", "MB of working memory"},
        {"wrong_size_segmenter.onnx", "kích thước sai ở khung thử"},  // a wrong mask every frame
    };
    const std::string fallback = Localization::shared().string("Trừ nền (chỉ với camera đứng yên)");
    for (const auto& [fixture, reason] : cases) {
        test::TempDir folder;
        std::filesystem::copy_file(models / fixture, folder.path() / ModelPersonSegmenter::squareFileName);
        std::vector<std::string> log;
        SystemLog::setSinkForTesting([&](const std::string& line) { log.push_back(line); });
        const auto segmenter = PersonSegmenters::make(folder.path());
        SystemLog::setSinkForTesting({});
        EXPECT_EQ(segmenter->backendName(), fallback) << fixture;
        ASSERT_EQ(log.size(), 1u) << fixture;
        EXPECT_NE(log[0].find(ModelPersonSegmenter::squareFileName), std::string::npos) << log[0];
        EXPECT_NE(log[0].find(reason), std::string::npos) << log[0];
    }

    // Every window, group and scale value a damaged file may hold: refused or run, never a
    // stopped process.
    const test::AttributeMutations attributes(*readFile(models / "attribute_sweep.onnx"));
    test::TempDir folder;
    for (size_t n = 0; n < attributes.count(); ++n) {
        std::ofstream(folder.path() / ModelPersonSegmenter::squareFileName, std::ios::binary | std::ios::trunc)
            << attributes(n);
        SystemLog::setSinkForTesting([](const std::string&) {});
        EXPECT_TRUE(PersonSegmenters::make(folder.path())) << n;
        SystemLog::setSinkForTesting({});
    }
}

TEST(SegmentationWorkingSize, scalesTheLongSideAndNeverEnlarges) {
    struct Case {
        int width, height, longSide, expectedWidth, expectedHeight;
    };
    const Case cases[] = {
        {1920, 1080, 256, 256, 144}, {548, 342, 256, 256, 160}, {100, 50, 256, 100, 50},
        {4000, 2, 256, 256, 1},      {2, 4000, 256, 1, 256},
    };
    for (const Case& c : cases) {
        const auto [width, height] = segmentationWorkingSize(c.width, c.height, c.longSide);
        EXPECT_EQ(width, c.expectedWidth) << c.width << "x" << c.height;
        EXPECT_EQ(height, c.expectedHeight) << c.width << "x" << c.height;
    }
}

}  // namespace
}  // namespace veltrin
