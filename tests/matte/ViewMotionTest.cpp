#include "matte/ViewMotion.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace veltrin {
namespace {

constexpr int pictureWidth = 640, pictureHeight = 360;
constexpr int outputSide = 256;  // the model's output per view

/// A blotchy texture wider than the picture, so that a picture can be cut from it anywhere
/// along a row: the same scene, moved.
const cv::Mat& texture() {
    static const cv::Mat made = [] {
        cv::Mat noise(pictureHeight, pictureWidth + 200, CV_8UC4);
        cv::RNG random(7);
        random.fill(noise, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(noise, noise, cv::Size(0, 0), 3.0);
        cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
        return noise;
    }();
    return made;
}

/// The scene with everything moved `shift` picture pixels to the right.
cv::Mat picture(int shift) { return texture()(cv::Rect(100 - shift, 0, pictureWidth, pictureHeight)).clone(); }

/// The centre of origins cell (i, j) of a view of the output size, where it lies unmoved.
cv::Point2f unmoved(int i, int j) {
    const float cell = float(outputSide) / float(ViewMotion::originsSide);
    return {(float(i) + 0.5f) * cell - 0.5f, (float(j) + 0.5f) * cell - 0.5f};
}

// The held view's places come from where the scene was: a scene moved right by 4 picture
// pixels a frame comes, after two frames, from 8 picture pixels to the left, in the view's
// output pixels (a 320-pixel view read at 256: 6.4 of them), whatever the cell.
TEST(ViewMotion, heldViewsComeFromWhereTheSceneWasAndTheMotionAddsUpOverFrames) {
    ViewMotion motion;
    const ViewRect rect{160, 20, 320, 320};
    EXPECT_FALSE(motion.follow(picture(0), 3));
    motion.ranNow(1);
    EXPECT_EQ(motion.origins(1), nullptr);
    for (int frame = 1; frame <= 2; ++frame) {
        ASSERT_TRUE(motion.follow(picture(4 * frame), 3));
        motion.carry(1, rect, outputSide, outputSide);
    }
    const cv::Mat* origins = motion.origins(1);
    ASSERT_NE(origins, nullptr);
    const float expected = 8.0f * float(outputSide) / float(rect.width);
    for (int j = 4; j < ViewMotion::originsSide - 4; j += 6) {
        for (int i = 4; i < ViewMotion::originsSide - 4; i += 6) {
            const cv::Point2f origin = origins->at<cv::Point2f>(j, i);
            EXPECT_NEAR(origin.x, unmoved(i, j).x - expected, 1.0) << i << ", " << j;
            EXPECT_NEAR(origin.y, unmoved(i, j).y, 1.0) << i << ", " << j;
        }
    }
    // The view run on this frame lies where it was found.
    motion.ranNow(1);
    EXPECT_EQ(motion.origins(1), nullptr);
}

// Nothing that does not move is moved: a still scene keeps its held views in place, and a
// picture of another size, or a forgotten one, gives no motion to carry.
TEST(ViewMotion, aStillSceneANewSizeOrAForgottenPictureMoveNothing) {
    ViewMotion motion;
    const ViewRect rect{0, 0, pictureWidth, pictureHeight};
    motion.follow(picture(0), 2);
    ASSERT_TRUE(motion.follow(picture(0), 2));
    motion.carry(0, rect, outputSide, outputSide);
    EXPECT_EQ(motion.origins(0), nullptr);

    cv::Mat smaller;
    cv::resize(picture(4), smaller, cv::Size(320, 180));
    EXPECT_FALSE(motion.follow(smaller, 2));
    motion.carry(0, rect, outputSide, outputSide);  // no motion known: nothing to do
    EXPECT_EQ(motion.origins(0), nullptr);

    motion.follow(picture(0), 2);
    ASSERT_TRUE(motion.follow(picture(6), 2));
    motion.carry(0, rect, outputSide, outputSide);
    EXPECT_NE(motion.origins(0), nullptr);
    motion.forget();
    EXPECT_EQ(motion.origins(0), nullptr);
    EXPECT_FALSE(motion.follow(picture(6), 2));

    // A strip far wider than high (the flow finder reads outside such a picture) moves
    // nothing, whatever it shows, and neither does an empty picture.
    for (const cv::Size strip : {cv::Size(640, 24), cv::Size(24, 640), cv::Size(64, 12), cv::Size(0, 0)}) {
        cv::Mat still, moved;
        if (!strip.empty()) {
            cv::resize(picture(0), still, strip);
            cv::resize(picture(8), moved, strip);
        }
        motion.follow(still, 2);
        EXPECT_FALSE(motion.follow(moved, 2)) << strip;
        motion.carry(0, {0, 0, std::max(strip.width, 1), std::max(strip.height, 1)}, outputSide, outputSide);
        EXPECT_EQ(motion.origins(0), nullptr) << strip;
    }
}

// Read through its origins, a held view's probability is where the scene moved it; through
// origins where it was found, exactly as read in place.
TEST(ViewMerge, readsAHeldViewThroughItsOrigins) {
    ViewLayout layout;
    ViewLayout::plan(512, 256, 256, 256, layout);
    ASSERT_EQ(layout.columns, 2);
    // A bar of probability one at columns 100–139 of the whole view's output.
    std::vector<float> whole(size_t(outputSide) * outputSide, 0.0f);
    for (int y = 0; y < outputSide; ++y)
        for (int x = 100; x < 140; ++x) whole[size_t(y) * outputSide + size_t(x)] = 1.0f;
    const std::vector<float> nothing(whole.size(), 0.0f);

    cv::Mat inPlace(ViewMotion::originsSide, ViewMotion::originsSide, CV_32FC2);
    cv::Mat movedRight(inPlace.size(), CV_32FC2);
    for (int j = 0; j < ViewMotion::originsSide; ++j) {
        for (int i = 0; i < ViewMotion::originsSide; ++i) {
            inPlace.at<cv::Point2f>(j, i) = unmoved(i, j);
            movedRight.at<cv::Point2f>(j, i) = unmoved(i, j) - cv::Point2f(32.0f, 0.0f);
        }
    }
    auto merged = [&](const cv::Mat* origins) {
        ViewMerge merge;
        merge.begin(layout, 256, 128);
        merge.add(0, whole.data(), outputSide, outputSide, origins);
        for (int view = 1; view < layout.count(); ++view) merge.add(view, nothing.data(), outputSide, outputSide);
        auto mask = PixelBuffer::create(256, 128, PixelFormat::oneComponent8);
        merge.finish(*mask);
        return mask;
    };
    const auto plain = merged(nullptr);
    const auto read = merged(&inPlace);
    const auto moved = merged(&movedRight);
    const int row = 64;
    // 256 out pixels for 256 output pixels: the bar's middle at 120, moved to 152.
    for (int x = 0; x < 256; ++x) EXPECT_NEAR(read->row(row)[x], plain->row(row)[x], 1) << x;
    EXPECT_GT(plain->row(row)[120], 50);
    EXPECT_NEAR(moved->row(row)[152], plain->row(row)[120], 1);
    EXPECT_EQ(moved->row(row)[110], 0);
}

// A kept mask moves to where the motion says its content is now, at a size it moves at
// directly and at one it moves at a fraction of; without a motion it stays as it is.
TEST(MaskFollower, movesAMaskAlongThePicturesMotionAtAnySize) {
    // A motion grid a quarter of the picture's size: every place's content lay 5 of its
    // pixels (20 picture pixels) to the left and 2 (8) higher.
    for (const cv::Size size : {cv::Size(320, 180), cv::Size(1280, 720)}) {
        const cv::Size grid(size.width / 4, size.height / 4);
        std::vector<float> offsets(size_t(grid.area()) * 2);
        for (size_t i = 0; i < offsets.size(); i += 2) {
            offsets[i] = -5.0f;
            offsets[i + 1] = -2.0f;
        }
        const cv::Rect box(size.width / 4, size.height / 4, size.width / 4, size.height / 4);
        auto boxMask = [&](cv::Point shift) {
            auto mask = PixelBuffer::create(size.width, size.height, PixelFormat::oneComponent8);
            cv::Mat pixels(size.height, size.width, CV_8UC1, mask->data(), mask->bytesPerRow());
            pixels(box + shift).setTo(255);
            return mask;
        };
        MaskFollower follower;
        auto mask = boxMask({0, 0});
        ASSERT_TRUE(follower.follow(*mask, {grid.width, grid.height, offsets.data()}));
        const auto wanted = boxMask({20, 8});
        size_t differ = 0;
        for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x) differ += (mask->row(y)[x] >= 128) != (wanted->row(y)[x] >= 128);
        }
        // Only the box's outline may land a pixel off.
        EXPECT_LE(differ, size_t(2 * (box.width + box.height))) << size;

        auto still = boxMask({0, 0});
        EXPECT_FALSE(follower.follow(*still, {}));
        EXPECT_EQ(still->row(box.y)[box.x], 255);
        EXPECT_EQ(still->row(box.y)[box.x + box.width], 0);
    }
}

}  // namespace
}  // namespace veltrin
