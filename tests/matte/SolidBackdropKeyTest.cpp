#include "matte/SolidBackdropKey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "matte/AppleBackgroundEngine.h"
#include "matte/support/VeltrinTestSupport.h"

namespace veltrin {
namespace {

using test::frameOf;
using test::Pixel;

const KeyColor pureGreen{0.0f, 1.0f, 0.0f};
const KeyColor gray{0.5f, 0.5f, 0.5f};

std::vector<KeyColor> repeated(std::vector<std::pair<KeyColor, int>> groups) {
    std::vector<KeyColor> samples;
    for (const auto& [colour, count] : groups) samples.insert(samples.end(), size_t(count), colour);
    return samples;
}

KeyColor fromBytes(int red, int green, int blue) {
    return {float(red) / 255.0f, float(green) / 255.0f, float(blue) / 255.0f};
}

SolidBackdropKey::Table standardTable(KeyColor key) {
    return SolidBackdropKey::table(key, AppleBackgroundEngine::personTolerance,
                                   AppleBackgroundEngine::backgroundTolerance);
}

// Sample counts decide whether small frames can ever give a key; the fixed rows and
// columns must also stay inside frames only a pixel or two across (the sanitizer watches).
TEST(SolidBackdropKey, SamplesTheTopBandAndSideStripsInsideTheFrame) {
    struct Case {
        int width, height;
        size_t top, side;
    };
    const Case cases[] = {
        {4, 20, 0, 2},      {640, 360, 81, 60}, {1280, 720, 324, 280}, {1920, 1080, 720, 580},
        {1, 1, 0, 0},       {2, 2, 0, 0},       {1, 40, 0, 0},         {2, 40, 0, 0},
        {3, 40, 0, 2},      {40, 1, 0, 0},      {40, 2, 0, 0},         {3, 3, 0, 0},
        {5, 3, 1, 0},       {120, 63, 5, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        // The top band is painted red, everything below it blue.
        const int band = c.height >= 64 ? c.height / 16 : 4;
        const auto frame = frameOf(c.width, c.height, [&](int, int y) {
            return y < band ? Pixel{0, 0, 255} : Pixel{255, 0, 0};
        });
        const auto samples = SolidBackdropKey::borderSamples(*frame);
        const auto top = size_t(std::count_if(samples.begin(), samples.end(),
                                              [](const KeyColor& s) { return s.red == 1.0f; }));
        EXPECT_EQ(top, c.top);
        EXPECT_EQ(samples.size() - top, c.side);
    }
    const auto tooSmall = frameOf(4, 20, [](int, int) { return Pixel{0, 255, 0}; });
    EXPECT_FALSE(SolidBackdropKey::detect(*tooSmall));
    const auto notBGRA = PixelBuffer::create(64, 64, PixelFormat::oneComponent8);
    EXPECT_TRUE(SolidBackdropKey::borderSamples(*notBGRA).empty());
}

TEST(SolidBackdropKey, NeverSamplesTheBottomThirtyPercent) {
    // Everything from 70 % down is a person in red; the backdrop above is green.
    const auto frame = frameOf(640, 360, [](int, int y) { return y >= 252 ? Pixel{0, 0, 255} : Pixel{0, 255, 0}; });
    for (const KeyColor& sample : SolidBackdropKey::borderSamples(*frame)) ASSERT_EQ(sample, pureGreen);
    EXPECT_EQ(SolidBackdropKey::detect(*frame), pureGreen);
}

TEST(SolidBackdropKey, PicksTheKeyByClassShareAndCloseness) {
    const KeyColor blue{0.0f, 0.0f, 1.0f};
    const KeyColor red{1.0f, 0.0f, 0.0f};
    // Green by 0.7 over red: still the green class, 0.3 away from pure green.
    const KeyColor paleGreen{0.3f, 1.0f, 0.0f};
    struct Case {
        const char* name;
        std::vector<KeyColor> samples;
        std::optional<KeyColor> key;
    };
    const Case cases[] = {
        {"20 samples are too few", repeated({{pureGreen, 20}}), std::nullopt},
        {"21 uniform samples", repeated({{pureGreen, 21}}), pureGreen},
        {"class holds exactly 40 %", repeated({{pureGreen, 10}, {gray, 15}}), pureGreen},
        {"class holds just under 40 %", repeated({{pureGreen, 10}, {gray, 16}}), std::nullopt},
        // Mean (0.1, 1, 0): the ten pure samples lie 0.1 from it, the pale ones 0.2.
        {"exactly 40 % close to the mean", repeated({{pureGreen, 10}, {paleGreen, 5}, {gray, 10}}),
         KeyColor{0.1f, 1.0f, 0.0f}},
        {"just under 40 % close to the mean", repeated({{pureGreen, 10}, {paleGreen, 5}, {gray, 11}}), std::nullopt},
        // Mean (0.119, 1, 0) or (0.121, 1, 0): every sample lies that far from it, against 0.12.
        {"0.119 from the mean is close", repeated({{pureGreen, 11}, {KeyColor{0.238f, 1.0f, 0.0f}, 11}}),
         KeyColor{0.119f, 1.0f, 0.0f}},
        {"0.121 from the mean is not", repeated({{pureGreen, 11}, {KeyColor{0.242f, 1.0f, 0.0f}, 11}}), std::nullopt},
        {"green and blue tie: green", repeated({{blue, 10}, {pureGreen, 10}, {red, 1}}), pureGreen},
        {"red and green tie: red", repeated({{pureGreen, 10}, {red, 10}, {blue, 1}}), red},
        {"blue wins outright", repeated({{blue, 11}, {pureGreen, 10}}), blue},
        {"green by 90 of 255 joins its class", repeated({{fromBytes(110, 200, 20), 21}}), fromBytes(110, 200, 20)},
        {"green by 89 of 255 does not", repeated({{fromBytes(111, 200, 20), 21}}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = SolidBackdropKey::pickKey(c.samples);
        ASSERT_EQ(key.has_value(), c.key.has_value());
        if (key) {
            EXPECT_NEAR(key->red, c.key->red, 1e-6f);
            EXPECT_NEAR(key->green, c.key->green, 1e-6f);
            EXPECT_NEAR(key->blue, c.key->blue, 1e-6f);
        }
    }
}

// A pure green key gives spread 1, lo 0.06 and width 0.84: alpha by how far the key channel
// exceeds the larger of the other two, in bytes.
TEST(SolidBackdropKey, KeysEachPrimaryChannelThroughTheTable) {
    const std::pair<int, uint8_t> alphaByExcess[] = {{-255, 255}, {-40, 255}, {0, 255}, {15, 255}, {16, 254},
                                                     {100, 154},  {229, 1},   {230, 0},  {255, 0}};
    struct Primary {
        const char* name;
        KeyColor key;
        int channel;  // byte within BGRA
    };
    const Primary primaries[] = {{"green", {0, 1, 0}, 1}, {"blue", {0, 0, 1}, 0}, {"red", {1, 0, 0}, 2}};
    for (const auto& primary : primaries) {
        SCOPED_TRACE(primary.name);
        const auto table = standardTable(primary.key);
        // One pixel per case; the two other channels hold 0 and a base so that the excess
        // is measured against their larger one.
        const int count = int(std::size(alphaByExcess));
        const auto frame = frameOf(count, 2, [&](int x, int) {
            const int excess = alphaByExcess[x].first;
            const int base = excess < 0 ? -excess : 0;
            uint8_t bytes[3] = {uint8_t(base / 2), uint8_t(base / 2), uint8_t(base / 2)};
            bytes[primary.channel] = uint8_t(base + excess);
            bytes[(primary.channel + 1) % 3] = uint8_t(base);
            return Pixel{bytes[0], bytes[1], bytes[2]};
        });
        auto mask = PixelBuffer::create(count, 2, PixelFormat::oneComponent8);
        ASSERT_TRUE(SolidBackdropKey::apply(table, *frame, *mask));
        for (int x = 0; x < count; ++x) {
            EXPECT_EQ(mask->row(1)[x], alphaByExcess[x].second) << "excess " << alphaByExcess[x].first;
        }
    }
}

TEST(SolidBackdropKey, WidensTheRampForDullKeys) {
    // A grey-green key: spread floors at 0.2, lo 0.012 and width floors at 0.05 … here
    // 0.2 − 0.012 − 0.02 = 0.168.
    const auto table = standardTable({0.5f, 0.55f, 0.5f});
    EXPECT_EQ(table.primary, SolidBackdropKey::green);
    EXPECT_EQ(table.alpha[255 + 3], 255);  // d = 0.0118 ≤ lo
    EXPECT_EQ(table.alpha[255 + 46], 0);   // d = 0.180 ≥ lo + width
    EXPECT_EQ(table.alpha[255 + 24], 130);  // 1 − (0.0941 − 0.012) / 0.168 = 0.511
}

TEST(SolidBackdropKey, WideAndPlainBodiesGiveTheSameBytes) {
    if (SolidBackdropKey::widestLanes() == SolidBackdropKey::Lanes::one) GTEST_SKIP() << "no AVX2 here";
    // Every channel value in every position, a width that leaves a tail of seven pixels.
    const auto frame = frameOf(263, 40, [](int x, int y) {
        return Pixel{uint8_t(x * 7 + y * 101), uint8_t(x * 13 + y * 29), uint8_t(x * 251 + y * 3)};
    });
    for (const KeyColor key : {KeyColor{0.1f, 0.8f, 0.2f}, KeyColor{0.0f, 0.2f, 0.9f}, KeyColor{0.7f, 0.3f, 0.1f},
                               KeyColor{0.5f, 0.5f, 0.5f}}) {
        const auto table = standardTable(key);
        auto plain = PixelBuffer::create(263, 40, PixelFormat::oneComponent8);
        auto wide = PixelBuffer::create(263, 40, PixelFormat::oneComponent8);
        ASSERT_TRUE(SolidBackdropKey::apply(table, *frame, *plain, SolidBackdropKey::Lanes::one));
        ASSERT_TRUE(SolidBackdropKey::apply(table, *frame, *wide, SolidBackdropKey::Lanes::eight));
        for (int y = 0; y < 40; ++y) ASSERT_EQ(std::memcmp(plain->row(y), wide->row(y), 263), 0) << "row " << y;
    }
}

TEST(SolidBackdropKey, RefusesMasksThatDoNotFitTheFrame) {
    const auto frame = frameOf(8, 8, [](int, int) { return Pixel{0, 255, 0}; });
    const auto table = standardTable(pureGreen);
    auto wrongSize = PixelBuffer::create(8, 7, PixelFormat::oneComponent8);
    auto wrongFormat = PixelBuffer::create(8, 8, PixelFormat::bgra);
    wrongSize->fill(7);
    EXPECT_FALSE(SolidBackdropKey::apply(table, *frame, *wrongSize));
    EXPECT_FALSE(SolidBackdropKey::apply(table, *frame, *wrongFormat));
    EXPECT_EQ(wrongSize->row(0)[0], 7);
    auto grayFrame = PixelBuffer::create(8, 8, PixelFormat::oneComponent8);
    auto mask = PixelBuffer::create(8, 8, PixelFormat::oneComponent8);
    EXPECT_FALSE(SolidBackdropKey::apply(table, *grayFrame, *mask));
}

}  // namespace
}  // namespace veltrin
