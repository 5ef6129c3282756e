#include "matte/PlateKernels.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace veltrin {
namespace {

using namespace plate;

constexpr int guardPixels = 3;  // written by no kernel: past the run's end

/// One run and everything around it. The frame rows hold exactly the run's pixels and the
/// right neighbour, each in its own allocation, so that the address sanitizer catches a
/// kernel reading past them.
struct PixelRun {
    int count = 0;
    std::vector<uint8_t> top, bottom;  // BGRA, count + 1 pixels
    std::vector<PlatePixel> plate;     // count + guardPixels
    std::vector<uint8_t> picture;      // BGRA, count + guardPixels
    std::vector<uint8_t> alpha;        // count + guardPixels
};

enum class Scene {
    random,          // any frame, plate and alpha
    nearPlate,       // frame close to the gained plate or a darker copy of it (a shadow)
    black,           // black frame
    white,           // white frame under a plate at the top of its range
};

uint8_t byteValue(float v) { return uint8_t(std::clamp(v * 255.0f + 0.5f, 0.0f, 255.0f)); }

PixelRun makeRun(Scene scene, int count, Vec4 gain, std::mt19937& rng) {
    std::uniform_int_distribution<int> anyByte(0, 255);
    std::uniform_int_distribution<int> anyPlate(0, 32767);
    std::uniform_real_distribution<float> shade(0.42f, 0.92f);
    std::uniform_int_distribution<int> noise(-6, 6);
    std::uniform_int_distribution<int> mode(0, 3);
    PixelRun run;
    run.count = count;
    run.plate.resize(size_t(count + guardPixels));
    for (PlatePixel& p : run.plate) {
        for (int lane = 0; lane < 4; ++lane) {
            p[lane] = scene == Scene::white ? uint16_t(32767 - anyByte(rng) % 8) : uint16_t(anyPlate(rng) / 2);
        }
        if (scene == Scene::random) p[0] = uint16_t(anyPlate(rng));
    }
    run.picture.resize(4 * size_t(count + guardPixels));
    run.alpha.resize(size_t(count + guardPixels));
    for (uint8_t& b : run.picture) b = uint8_t(anyByte(rng));
    for (uint8_t& b : run.alpha) b = uint8_t(anyByte(rng));

    for (auto* row : {&run.top, &run.bottom}) {
        row->resize(4 * size_t(count + 1));
        for (int x = 0; x <= count; ++x) {
            uint8_t* px = row->data() + 4 * size_t(x);
            const PlatePixel& p = run.plate[size_t(std::min(x, count - 1))];
            // A match, a shadow or something else, pixel by pixel: the 2×2 samples then land
            // on both sides of every keying threshold.
            const int kind = mode(rng);
            const float k = kind == 0 ? 1.0f : kind == 1 ? shade(rng) : 0.0f;
            for (int lane = 0; lane < 4; ++lane) {
                switch (scene) {
                    case Scene::random: px[lane] = uint8_t(anyByte(rng)); break;
                    case Scene::black: px[lane] = 0; break;
                    case Scene::white: px[lane] = 255; break;
                    case Scene::nearPlate: {
                        const float target = float(p[lane]) / plateUnit * (lane < 3 ? gain[lane] : 1.0f) * k;
                        px[lane] = kind == 3 ? uint8_t(anyByte(rng))
                                             : uint8_t(std::clamp(int(byteValue(target)) + noise(rng), 0, 255));
                        break;
                    }
                }
            }
        }
    }
    return run;
}

Vec4 inverseOf(Vec4 gain) {
    Vec4 inv = 1.0f / gain;
    inv[3] = 0;
    return inv;
}

Vec4 pictureScale(Vec4 gain) {
    Vec4 scale = gain * 255.0f;
    scale[3] = 0;
    return scale;
}

/// Index of the first differing element, or -1.
template <class T> long firstDifference(const std::vector<T>& a, const std::vector<T>& b) {
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return long(i);
    }
    return -1;
}

constexpr std::array scenes = {Scene::random, Scene::nearPlate, Scene::black, Scene::white};
constexpr std::array counts = {1, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 33, 1919};
// Gains as the solver keeps them, a mixed one, and one below that range whose inverse
// overflows the plate.
const std::array<Vec4, 5> gains = {Vec4{1, 1, 1, 0}, Vec4{0.6f, 0.6f, 0.6f, 0}, Vec4{1.6f, 1.6f, 1.6f, 0},
                                   Vec4{0.7f, 1.25f, 1.55f, 0}, Vec4{0.3f, 0.45f, 0.3f, 0}};

/// Runs check(run, gain, label) on a fresh run for every scene, length and gain.
template <class Check> void forEveryRun(Check&& check) {
    std::mt19937 rng(20240611);
    for (Scene scene : scenes) {
        for (int count : counts) {
            for (const Vec4& gain : gains) {
                const std::string label = "scene " + std::to_string(int(scene)) + ", count " +
                                          std::to_string(count) + ", gain " + std::to_string(gain[0]) + "/" +
                                          std::to_string(gain[1]) + "/" + std::to_string(gain[2]);
                check(makeRun(scene, count, gain, rng), gain, label);
            }
        }
    }
}

/// Both kernel sets, or a skip when the processor has no wide path.
struct Paths {
    PlateKernels plain{PlateKernels::Lanes::one};
    PlateKernels wide{PlateKernels::Lanes::eight};
};

#define SKIP_WITHOUT_WIDE_PATH()                                      \
    if (PlateKernels::widestLanes() == PlateKernels::Lanes::one) {    \
        GTEST_SKIP() << "this processor has no AVX2";                 \
    }

TEST(PlateKernels, WideBlendAndPictureGivesThePlainBytes) {
    SKIP_WITHOUT_WIDE_PATH();
    const Paths paths;
    ASSERT_EQ(paths.wide.lanes(), PlateKernels::Lanes::eight);
    forEveryRun([&](const PixelRun& run, Vec4 gain, const std::string& label) {
        const uint32_t alphaWord = run.count % 2 ? 0xff000000u : 0u;
        for (const auto& [blend, withPicture] : {std::pair{true, true}, {true, false}, {false, true}}) {
            PixelRun plain = run;
            PixelRun wide = run;
            paths.plain.blendAndPicture(plain.plate.data(), run.top.data(), run.bottom.data(), run.count, blend,
                                        inverseOf(gain), withPicture ? plain.picture.data() : nullptr,
                                        pictureScale(gain), alphaWord);
            paths.wide.blendAndPicture(wide.plate.data(), run.top.data(), run.bottom.data(), run.count, blend,
                                       inverseOf(gain), withPicture ? wide.picture.data() : nullptr,
                                       pictureScale(gain), alphaWord);
            const std::string what = label + (blend ? ", blend" : "") + (withPicture ? ", picture" : "");
            EXPECT_EQ(firstDifference(plain.plate, wide.plate), -1) << what;
            EXPECT_EQ(firstDifference(plain.picture, wide.picture), -1) << what;
            // Nothing past the run is touched.
            EXPECT_EQ(std::memcmp(&wide.plate[size_t(run.count)], &run.plate[size_t(run.count)],
                                  guardPixels * sizeof(PlatePixel)),
                      0)
                << what;
            EXPECT_EQ(std::memcmp(&wide.picture[4 * size_t(run.count)], &run.picture[4 * size_t(run.count)],
                                  4 * guardPixels),
                      0)
                << what;
        }
    });
}

TEST(PlateKernels, WideCaptureGivesThePlainBytes) {
    SKIP_WITHOUT_WIDE_PATH();
    const Paths paths;
    forEveryRun([&](const PixelRun& run, Vec4 gain, const std::string& label) {
        PixelRun plain = run;
        PixelRun wide = run;
        paths.plain.capture(plain.plate.data(), run.top.data(), run.bottom.data(), run.count, inverseOf(gain));
        paths.wide.capture(wide.plate.data(), run.top.data(), run.bottom.data(), run.count, inverseOf(gain));
        EXPECT_EQ(firstDifference(plain.plate, wide.plate), -1) << label;
        EXPECT_EQ(std::memcmp(&wide.plate[size_t(run.count)], &run.plate[size_t(run.count)],
                              guardPixels * sizeof(PlatePixel)),
                  0)
            << label;
    });
}

TEST(PlateKernels, WideKeyGivesThePlainBytes) {
    SKIP_WITHOUT_WIDE_PATH();
    const Paths paths;
    size_t shadows = 0;
    forEveryRun([&](const PixelRun& run, Vec4 gain, const std::string& label) {
        for (bool nearCore : {false, true}) {
            PixelRun plain = run;
            PixelRun wide = run;
            paths.plain.key(run.plate.data(), run.top.data(), run.bottom.data(), run.count, gain, nearCore,
                            plain.alpha.data());
            paths.wide.key(run.plate.data(), run.top.data(), run.bottom.data(), run.count, gain, nearCore,
                           wide.alpha.data());
            EXPECT_EQ(firstDifference(plain.alpha, wide.alpha), -1) << label << (nearCore ? ", near core" : "");
            EXPECT_EQ(std::memcmp(&wide.alpha[size_t(run.count)], &run.alpha[size_t(run.count)], guardPixels), 0)
                << label;
        }
        for (int x = 0; x < run.count; ++x) {
            const Vec4 c = runSample(run.top.data(), run.bottom.data(), x);
            const Vec4 p = loadPlate(run.plate[size_t(x)]) * gain;
            shadows += plateDistance(c, p) != max3(absolute(c - p));
        }
    });
    EXPECT_GT(shadows, 100u) << "the runs must exercise the shadow rule";
}

/// A run of one pixel whose four frame pixels add up to `sums` per lane (1020 is white).
struct OnePixel {
    std::vector<uint8_t> top, bottom;
    std::vector<PlatePixel> plate;

    OnePixel(std::array<int, 4> sums, PlatePixel p) : top(8), bottom(8), plate{p} {
        for (int lane = 0; lane < 4; ++lane) {
            const int quarter = sums[size_t(lane)] / 4;
            top[size_t(lane)] = top[size_t(4 + lane)] = bottom[size_t(lane)] = uint8_t(quarter);
            bottom[size_t(4 + lane)] = uint8_t(sums[size_t(lane)] - 3 * quarter);
        }
    }
};

TEST(PlateKernels, BlendMovesFourPercentTowardTheFrameAndPaintsThePicture) {
    // Frame (0.4, 0.2, 0.8), plate 0.5 everywhere, gain 1:
    //   0.5 + (0.4 − 0.5)·0.04 = 0.496 → 8126.46 → 8126, likewise 0.488 → 7995, 0.512 → 8389;
    //   picture 8126/16384·255 = 126.48 → 126, 124.43 → 124, 130.57 → 131.
    OnePixel px({408, 204, 816, 1020}, PlatePixel{8192, 8192, 8192, 0});
    std::array<uint8_t, 4> picture{};
    PlateKernels(PlateKernels::Lanes::one)
        .blendAndPicture(px.plate.data(), px.top.data(), px.bottom.data(), 1, true, inverseOf(Vec4{1, 1, 1, 0}),
                         picture.data(), pictureScale(Vec4{1, 1, 1, 0}), 0xff000000u);
    EXPECT_EQ(px.plate[0][0], 8126);
    EXPECT_EQ(px.plate[0][1], 7995);
    EXPECT_EQ(px.plate[0][2], 8389);
    EXPECT_EQ(px.plate[0][3], 0);
    EXPECT_EQ(picture, (std::array<uint8_t, 4>{126, 124, 131, 255}));
}

// The blend and the picture work in 16-bit steps; the float sums they stand for must stay
// within one step of them for every gain the solver keeps.
TEST(PlateKernels, BlendAndPictureStayWithinOneStepOfTheFloatSums) {
    std::mt19937 rng(161226);
    std::uniform_int_distribution<int> anySum(0, 1020);
    std::uniform_int_distribution<int> anyPlate(0, 27000);
    std::uniform_real_distribution<float> anyGain(0.6f, 1.6f);
    const PlateKernels kernels(PlateKernels::Lanes::one);
    int worstPlate = 0;
    int worstPicture = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        const Vec4 gain = {anyGain(rng), anyGain(rng), anyGain(rng), 0};
        // OnePixel cannot split every sum near 1020 into four bytes: the lanes' real sums are
        // read back from its pixels below.
        const std::array<int, 4> sums = {anySum(rng), anySum(rng), anySum(rng), 0};
        const PlatePixel before = {uint16_t(anyPlate(rng)), uint16_t(anyPlate(rng)), uint16_t(anyPlate(rng)), 0};
        OnePixel px(sums, before);
        std::array<uint8_t, 4> picture{};
        kernels.blendAndPicture(px.plate.data(), px.top.data(), px.bottom.data(), 1, true, inverseOf(gain),
                                picture.data(), pictureScale(gain), 0);
        for (int lane = 0; lane < 3; ++lane) {
            const size_t l = size_t(lane);
            const int sum = px.top[l] + px.top[4 + l] + px.bottom[l] + px.bottom[4 + l];
            const double p = before[lane] / 16384.0;
            const double blended = p + (sum / 1020.0 / gain[lane] - p) * 0.04;
            worstPlate = std::max(worstPlate, std::abs(int(px.plate[0][lane]) - int(std::lround(blended * 16384.0))));
            const double level = px.plate[0][lane] / 16384.0 * gain[lane] * 255.0;
            worstPicture = std::max(worstPicture, std::abs(int(picture[size_t(lane)]) -
                                                           int(std::min(255.0, std::floor(level + 0.5)))));
        }
    }
    EXPECT_LE(worstPlate, 1);
    EXPECT_LE(worstPicture, 1);
}

TEST(PlateKernels, CaptureDividesByTheGainAndClampsToThePlateRange) {
    const PlateKernels kernels(PlateKernels::Lanes::one);
    struct Case {
        std::array<int, 4> sums;
        Vec4 gain;
        PlatePixel expected;
    };
    const Case cases[] = {
        {{408, 204, 816, 1020}, {0.8f, 0.8f, 0.8f, 0}, {8192, 4096, 16384, 0}},  // (0.4, 0.2, 0.8) / 0.8
        {{1020, 1020, 1020, 1020}, {0.25f, 0.25f, 0.25f, 0}, {32767, 32767, 32767, 0}},  // 4.0 is past the top
        {{0, 0, 0, 0}, {1.6f, 1.6f, 1.6f, 0}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        OnePixel px(c.sums, PlatePixel{1, 2, 3, 4});
        kernels.capture(px.plate.data(), px.top.data(), px.bottom.data(), 1, inverseOf(c.gain));
        for (int lane = 0; lane < 4; ++lane) EXPECT_EQ(px.plate[0][lane], c.expected[lane]) << "lane " << lane;
    }
}

TEST(PlateKernels, KeyScalesShadowsAndKeepsAlphaOnlyNearTheCore) {
    const PlateKernels kernels(PlateKernels::Lanes::one);
    struct Case {
        const char* what;
        std::array<int, 4> sums;
        PlatePixel plate;
        uint8_t alpha;
        bool nearCore;
        uint8_t expected;
    };
    // Frame (0.15, 0.1, 0.05) is 60 % of plate (0.25, 0.1667, 0.0833) with its hue: the
    // distance 0.1 counts as 0.035, which fades alpha to smoothstep(0.125) = 0.043 → 11.
    // Against plate (0.25, 0.1, 0.05), same distance but another hue, it stays opaque.
    // Frame (0.2, 0.4, 0.6) on a plate 0.05 brighter in blue: smoothstep(0.5) halves alpha
    // away from the core; on the plate itself alpha goes, except near the core.
    const PlatePixel match{3277, 6554, 9830, 0};
    const PlatePixel bluer{4096, 6554, 9830, 0};
    const PlatePixel far{6554, 6554, 9830, 0};  // 0.2 away: full foreground
    const Case cases[] = {
        {"shadow", {153, 102, 51, 0}, {4096, 2731, 1365, 0}, 255, false, 11},
        {"other hue", {153, 102, 51, 0}, {4096, 1638, 819, 0}, 255, false, 255},
        {"match", {204, 408, 612, 0}, match, 200, false, 0},
        {"match near core", {204, 408, 612, 0}, match, 200, true, 200},
        {"fading", {204, 408, 612, 0}, bluer, 200, false, 100},
        {"fading near core", {204, 408, 612, 0}, bluer, 200, true, 200},
        {"far", {204, 408, 612, 0}, far, 0, false, 255},
    };
    for (const Case& c : cases) {
        OnePixel px(c.sums, c.plate);
        uint8_t alpha = c.alpha;
        kernels.key(px.plate.data(), px.top.data(), px.bottom.data(), 1, Vec4{1, 1, 1, 0}, c.nearCore, &alpha);
        EXPECT_EQ(alpha, c.expected) << c.what;
    }
}

TEST(PlateKernels, EmptyRunsAndMissingBuffersChangeNothing) {
    for (PlateKernels::Lanes lanes : {PlateKernels::Lanes::one, PlateKernels::Lanes::eight}) {
        const PlateKernels kernels(lanes);
        OnePixel px({1020, 1020, 1020, 1020}, PlatePixel{7, 7, 7, 7});
        uint8_t alpha = 9;
        std::array<uint8_t, 4> picture{1, 2, 3, 4};
        const Vec4 one = {1, 1, 1, 0};
        for (int count : {0, -5}) {
            kernels.blendAndPicture(px.plate.data(), px.top.data(), px.bottom.data(), count, true, one, picture.data(),
                                    one, 0);
            kernels.capture(px.plate.data(), px.top.data(), px.bottom.data(), count, one);
            kernels.key(px.plate.data(), px.top.data(), px.bottom.data(), count, one, false, &alpha);
        }
        kernels.capture(px.plate.data(), nullptr, px.bottom.data(), 1, one);
        kernels.key(px.plate.data(), px.top.data(), nullptr, 1, one, false, &alpha);
        kernels.key(nullptr, px.top.data(), px.bottom.data(), 1, one, false, &alpha);
        EXPECT_EQ(px.plate[0][0], 7);
        EXPECT_EQ(alpha, 9);
        EXPECT_EQ(picture, (std::array<uint8_t, 4>{1, 2, 3, 4}));
        // Without frame rows a blend cannot happen; the picture is still painted.
        kernels.blendAndPicture(px.plate.data(), nullptr, nullptr, 1, true, one, picture.data(), one * 255.0f, 0);
        EXPECT_EQ(px.plate[0][0], 7);
        EXPECT_EQ(picture[0], 0);  // 7/16384 · 255 rounds to 0
    }
}

/// A row of cells for the cell kernels: colour sums (4080 is white) and plate colours.
struct CellRow {
    std::vector<Shorts4> colour;
    std::vector<Vec4> plateCell;
    std::vector<uint8_t> selected;  // valid or chosen, about three in four
};

/// Cells whose colours match their plate, are a shadow of it, differ, or lie at the edges of
/// the gain bins (plates below the floor, ratios beyond both ends).
CellRow makeCells(int count, Vec4 gain, std::mt19937& rng) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_real_distribution<float> shade(0.42f, 0.92f);
    std::uniform_int_distribution<int> mode(0, 4);
    std::uniform_int_distribution<int> noise(-40, 40);
    CellRow row;
    for (int i = 0; i < count; ++i) {
        Vec4 p = {unit(rng), unit(rng), unit(rng), 0.0f};
        const int kind = mode(rng);
        if (kind == 4) p = Vec4{0.01f * unit(rng), 0.019f, 0.0f, 0.0f};  // below the floor
        const float k = kind == 0 ? 1.0f : kind == 1 ? shade(rng) : kind == 2 ? 3.0f : 0.0f;
        Shorts4 c = {0, 0, 0, 0};
        for (int lane = 0; lane < 3; ++lane) {
            const float target = kind == 3 ? unit(rng) : p[lane] * gain[lane] * k;
            c[lane] = uint16_t(std::clamp(int(target * 4080.0f) + noise(rng), 0, 4080));
        }
        row.colour.push_back(c);
        row.plateCell.push_back(p);
        row.selected.push_back(uint8_t(unit(rng) < 0.75f));
    }
    return row;
}

TEST(PlateKernels, WideCellKernelsGiveThePlainResults) {
    SKIP_WITHOUT_WIDE_PATH();
    const Paths paths;
    std::mt19937 rng(20261216);
    for (int count : counts) {
        for (const Vec4& gain : gains) {
            const CellRow row = makeCells(count, gain, rng);
            const std::string label = "count " + std::to_string(count) + ", gain " + std::to_string(gain[0]);
            std::vector<uint8_t> match[2], differ[2];
            std::vector<int32_t> histogram[2];
            int64_t counted[2];
            for (int path = 0; path < 2; ++path) {
                const PlateKernels& kernels = path == 0 ? paths.plain : paths.wide;
                match[path].assign(size_t(count) + guardPixels, 7);  // 7: left alone
                differ[path].assign(size_t(count) + guardPixels, 7);
                kernels.compareCells(row.colour.data(), row.plateCell.data(), row.selected.data(), count, gain,
                                     0.055f, 0.1f, match[path].data(), differ[path].data());
                histogram[path].assign(3 * gainBins, 0);
                counted[path] = kernels.countGainBins(row.colour.data(), row.plateCell.data(), row.selected.data(),
                                                      count, histogram[path].data());
            }
            EXPECT_EQ(firstDifference(match[0], match[1]), -1) << label;
            EXPECT_EQ(firstDifference(differ[0], differ[1]), -1) << label;
            EXPECT_EQ(firstDifference(histogram[0], histogram[1]), -1) << label;
            EXPECT_EQ(counted[0], counted[1]) << label;
            for (int i = 0; i < count; ++i) {
                if (!row.selected[size_t(i)]) {
                    EXPECT_EQ(match[1][size_t(i)], 7) << label << ", cell " << i;
                }
            }
            EXPECT_EQ(match[1][size_t(count)], 7) << label;
        }
    }
}

TEST(PlateKernels, CellKernelsCompareWithTheGainedPlateAndBinTheRatio) {
    for (PlateKernels::Lanes lanes : {PlateKernels::Lanes::one, PlateKernels::Lanes::eight}) {
        const PlateKernels kernels(lanes);
        // Nine cells (a wide step and a tail): plate 0.5 grey, gain 1.2; the frame is the
        // gained plate (0.6), a shadow of it at 70 % (0.42), or far off in one channel.
        std::vector<Shorts4> colour(9, Shorts4{2448, 2448, 2448, 0});  // 0.6 × 4080
        colour[1] = Shorts4{1714, 1714, 1714, 0};                       // 0.42: a shadow
        colour[2] = Shorts4{2448, 2448, 3264, 0};                       // red 0.8: differs
        colour[3] = Shorts4{2774, 2448, 2448, 0};                       // blue 0.68: in between
        const std::vector<Vec4> plateCell(9, Vec4{0.5f, 0.5f, 0.5f, 0});
        std::vector<uint8_t> valid(9, 1);
        valid[8] = 0;
        std::vector<uint8_t> match(9, 7), differ(9, 7);
        kernels.compareCells(colour.data(), plateCell.data(), valid.data(), 9, Vec4{1.2f, 1.2f, 1.2f, 0}, 0.055f,
                             0.1f, match.data(), differ.data());
        EXPECT_EQ(match, (std::vector<uint8_t>{1, 0, 0, 0, 1, 1, 1, 1, 7}));
        EXPECT_EQ(differ, (std::vector<uint8_t>{0, 0, 1, 0, 0, 0, 0, 0, 7}));

        // Shadow: 0.18 from the plate, × 0.35 = 0.063: neither matching nor differing.
        // Bins: ratio 0.6012 / 0.5 = 1.2025 → (1.2025 − 0.4) / 0.005 = 160.5; the plate below
        // the floor divides by 0.02; ratios past either end land in the first or last bin.
        std::vector<Shorts4> binned = {Shorts4{2453, 2453, 2453, 0}, Shorts4{0, 4080, 41, 0}};
        const std::vector<Vec4> plates = {Vec4{0.5f, 0.5f, 0.5f, 0}, Vec4{0.5f, 0.5f, 0.001f, 0}};
        const std::vector<uint8_t> chosen = {1, 1};
        std::vector<int32_t> histogram(3 * gainBins, 0);
        EXPECT_EQ(kernels.countGainBins(binned.data(), plates.data(), chosen.data(), 2, histogram.data()), 2);
        EXPECT_EQ(histogram[160], 1);
        EXPECT_EQ(histogram[gainBins + 160], 1);
        EXPECT_EQ(histogram[2 * gainBins + 160], 1);
        EXPECT_EQ(histogram[0], 1);                            // blue 0 / 0.5 = 0
        EXPECT_EQ(histogram[gainBins + gainBins - 1], 1);      // green 1 / 0.5 = 2: last bin
        EXPECT_EQ(histogram[2 * gainBins + 20], 1);            // red 0.01 / 0.02 = 0.502: bin 20
    }
}

}  // namespace
}  // namespace veltrin
