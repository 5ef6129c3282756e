// The reference kernels on small hand-made images whose results are worked out by hand.
#include <gtest/gtest.h>

#include <cmath>

#include "render/GPUColorGrade.h"
#include "render/KernelMath.h"
#include "render/ReferenceKernels.h"
#include "render/RenderParameters.h"

namespace veltrin {
namespace {

// Values are given row by row and must number w * h, as the index is not checked; an empty list
// gives a plane of zeros. Storage is 32-bit float, so expected results can be compared more
// tightly than half floats would allow.
TextureRef plane(int w, int h, std::vector<float> values) {
    auto t = Texture::create(w, h, TextureFormat::r16Float, TexelStorage::f32x1, "plane");
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) t->write(x, y, 0, values.empty() ? 0.0f : values[size_t(y * w + x)]);
    return t;
}

// The four bytes are in memory order blue, green, red, alpha, which is also the order of the
// expected values in the picture tests.
TextureRef bgra(int w, int h, std::array<uint8_t, 4> c) {
    auto t = Texture::create(w, h, TextureFormat::bgra8Unorm, TexelStorage::u8x4, "picture");
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) std::copy(c.begin(), c.end(), t->row(y) + x * 4);
    return t;
}

std::vector<float> values(const Texture& t) {
    std::vector<float> v;
    for (int y = 0; y < t.height(); ++y)
        for (int x = 0; x < t.width(); ++x) v.push_back(t.read(x, y));
    return v;
}

std::array<int, 4> texel(const Texture& t, int x, int y) {
    const uint8_t* p = t.row(y) + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Records one compute pass and runs it at once on the CPU. Each number is a binding index, and
// outputs are bound just like inputs, so a test keeps its own reference to a texture it wants to
// read afterwards.
void run(Kernel kernel, int w, int h, std::vector<std::pair<int, TextureRef>> textures,
         std::vector<BytesBinding> bytes = {}) {
    CommandBuffer buffer;
    buffer.addCompute(kernel, w, h, std::move(textures), std::move(bytes));
    runReferencePass(buffer.passes()[0]);
}

void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance = 1e-5f) {
    // A fatal size check leaves this helper before the loop could index past the end of the
    // shorter list; the calling test carries on.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}

TEST(ReferenceKernels, LumaIsBt709AndAveragesWhenItShrinks) {
    auto picture = Texture::create(4, 2, TextureFormat::bgra8Unorm, TexelStorage::u8x4, "p");
    // Channel 2 is red and channel 1 green: the top row is pure red, the bottom row green on the
    // left half and black on the right.
    for (int x = 0; x < 4; ++x) picture->write(x, 0, 2, 1.0f), picture->write(x, 1, 1, x < 2 ? 1.0f : 0.0f);
    auto full = plane(4, 2, {});
    run(Kernel::extractLuma, 4, 2, {{0, picture}, {1, full}});
    expectNear(values(*full), {0.2126f, 0.2126f, 0.2126f, 0.2126f, 0.7152f, 0.7152f, 0, 0});
    // Each output texel covers 2 x 2 source texels. The left one holds two red and two green, so
    // its mean is (0.2126 + 0.7152) / 2; the right one holds two red and two black, giving 0.2126
    // / 2.
    auto low = plane(2, 1, {});
    run(Kernel::extractLuma, 2, 1, {{0, picture}, {1, low}});
    expectNear(values(*low), {(0.2126f + 0.7152f) / 2, 0.2126f / 2});
}

TEST(ReferenceKernels, BilinearUpsampleSamplesTexelCentres) {
    auto out = plane(4, 1, {});
    run(Kernel::bilinearUpsample, 4, 1, {{0, plane(2, 1, {0, 1})}, {1, out}});
    // Output centre x falls at (x + 0.5) / 2 - 0.5 in the source: -0.25, 0.25, 0.75 and 1.25. The
    // outer two are held at the edge texels, which gives 0 and 1.
    expectNear(values(*out), {0, 0.25f, 0.75f, 1});
}

TEST(ReferenceKernels, GuidedUpsampleFollowsTheFullResolutionEdge) {
    auto out = plane(8, 1, {});
    auto low = plane(4, 1, {0, 0, 1, 1});
    // Texture 0 is the small mask, 1 the luma at the mask's size and 2 the luma at full size. Mask
    // and small luma are equal here, so the output should follow the step in the large one.
    run(Kernel::jointBilateralUpsample, 8, 1,
        {{0, plane(4, 1, {0, 0, 1, 1})}, {1, low}, {2, plane(8, 1, {0, 0, 0, 0, 1, 1, 1, 1})}, {3, out}},
        {bytesOf(0, 0.001f), bytesOf(1, int32_t(1))});
    const auto v = values(*out);
    EXPECT_NEAR(v[0], 0.0f, 1e-3);
    EXPECT_NEAR(v[7], 1.0f, 1e-3);
    // The step stays where the full-resolution luma steps: no ramp across the boundary.
    EXPECT_LT(v[3], 0.35f);
    EXPECT_GT(v[4], 0.65f);
    // A flat mask stays flat whatever the guide.
    auto flat = plane(8, 1, {});
    // Here the mask no longer matches the luma. The weights must be divided by their sum for 0.5
    // to come out as 0.5 on both sides of the step.
    run(Kernel::jointBilateralUpsample, 8, 1,
        {{0, plane(4, 1, {0.5f, 0.5f, 0.5f, 0.5f})}, {1, low}, {2, plane(8, 1, {0, 0, 0, 0, 1, 1, 1, 1})}, {3, flat}},
        {bytesOf(0, 0.08f), bytesOf(1, int32_t(3))});
    expectNear(values(*flat), std::vector<float>(8, 0.5f));
}

// The ramp is linear and centred on the threshold: 0.33 with width 0.42 runs from 0.12 to 0.54.
// Width 0 makes a hard step at which the threshold itself already counts as 1. Gamma is applied as
// the power 1 / gamma, so 0.25 with gamma 2 becomes 0.5.
TEST(ReferenceKernels, LevelsRampAndGamma) {
    struct Case {
        float in, threshold, width, gamma, out;
    } cases[] = {
        {0.12f, 0.33f, 0.42f, 1, 0}, {0.33f, 0.33f, 0.42f, 1, 0.5f}, {0.54f, 0.33f, 0.42f, 1, 1},
        {0.49f, 0.5f, 0, 1, 0},      {0.5f, 0.5f, 0, 1, 1},          {0.25f, 0.5f, 1, 2, std::sqrt(0.25f)},
    };
    for (const auto& c : cases) {
        auto out = plane(1, 1, {});
        run(Kernel::matteLevels, 1, 1, {{0, plane(1, 1, {c.in})}, {1, out}},
            {bytesOf(0, c.threshold), bytesOf(1, c.width), bytesOf(2, c.gamma)});
        EXPECT_NEAR(out->read(0, 0), c.out, 1e-5) << c.in << " " << c.threshold;
    }
}

TEST(ReferenceKernels, MorphologyGrowsShrinksAndBlendsFractionalRadii) {
    const std::vector<float> dot{0, 0, 0, 1, 0, 0, 0};
    const std::vector<float> hole{1, 1, 1, 0, 1, 1, 1};
    struct Case {
        std::vector<float> in;
        float radius, amount;
        std::vector<float> out;
    } cases[] = {
        {dot, 1, 0, {0, 0, 1, 1, 1, 0, 0}},
        {dot, 1.5f, 0, {0, 0.5f, 1, 1, 1, 0.5f, 0}},
        {dot, 1, 1, {0, 1, 1, 1, 1, 1, 0}},  // full motion doubles the radius
        {hole, -1, 0, {1, 1, 0, 0, 0, 1, 1}},
        {dot, 0.005f, 0, dot},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.radius);
        auto rowOut = plane(7, 1, {});
        // Texture 2 is the motion, set to 1 throughout, so the amount alone decides how far the
        // radius grows.
        run(Kernel::morphologyStep, 7, 1, {{0, plane(7, 1, c.in)}, {1, rowOut}, {2, plane(7, 1, std::vector<float>(7, 1))}},
            {bytesOf(0, c.radius), bytesOf(1, int32_t(1)), bytesOf(2, c.amount)});
        expectNear(values(*rowOut), c.out);
        // Direction 0 works down the columns.
        auto columnOut = plane(1, 7, {});
        run(Kernel::morphologyStep, 1, 7, {{0, plane(1, 7, c.in)}, {1, columnOut}, {2, plane(1, 7, std::vector<float>(7, 1))}},
            {bytesOf(0, c.radius), bytesOf(1, int32_t(0)), bytesOf(2, c.amount)});
        expectNear(values(*columnOut), c.out);
    }
}

TEST(ReferenceKernels, BlurIsANormalisedGaussian) {
    auto out = plane(9, 1, {});
    run(Kernel::separableBlur, 9, 1, {{0, plane(9, 1, {0, 0, 0, 0, 1, 0, 0, 0, 0})}, {1, out}},
        {bytesOf(0, 1.0f), bytesOf(1, int32_t(1))});
    // With sigma 1 the weight at distance d is exp(-d * d / 2), and the kernel ends at distance 3.
    // The total counts the centre once and the other distances twice, for left and right.
    const float total = 1 + 2 * (std::exp(-0.5f) + std::exp(-2.0f) + std::exp(-4.5f));
    const auto v = values(*out);
    EXPECT_NEAR(v[4], 1 / total, 1e-6);
    EXPECT_NEAR(v[3], std::exp(-0.5f) / total, 1e-6);
    EXPECT_NEAR(v[1], std::exp(-4.5f) / total, 1e-6);
    // Distance 4 lies outside the kernel, so the result is exactly zero and not merely small.
    EXPECT_EQ(v[0], 0.0f);
    // Sigma 0 copies; a BGRA picture blurs every channel.
    auto copy = plane(3, 1, {});
    run(Kernel::separableBlur, 3, 1, {{0, plane(3, 1, {0.1f, 0.9f, 0.3f})}, {1, copy}}, {bytesOf(0, 0.0f), bytesOf(1, int32_t(0))});
    expectNear(values(*copy), {0.1f, 0.9f, 0.3f});
    auto blurred = bgra(5, 5, {});
    // A flat picture must keep its bytes under a wide blur. Weights that did not add up to one
    // would change its brightness, and channels mixed up on the way would show because the four
    // differ.
    run(Kernel::separableBlur, 5, 5, {{0, bgra(5, 5, {10, 20, 30, 40})}, {1, blurred}}, {bytesOf(0, 3.0f), bytesOf(1, int32_t(0))});
    EXPECT_EQ(texel(*blurred, 2, 2), (std::array<int, 4>{10, 20, 30, 40}));
}

TEST(ReferenceKernels, TemporalKernelsKeepTheirStateAndRestartOnReset) {
    // Stabilise: half way to the history without motion, none with motion at the break.
    auto history = plane(2, 1, {0, 0});
    auto out = plane(2, 1, {});
    // The first texel has no motion and gives (1 + 0) / 2 = 0.5. The second has motion 0.25, equal
    // to the break value, and takes the new 1 unchanged. The history receives the output, not the
    // raw input.
    run(Kernel::temporalStabilise, 2, 1, {{0, plane(2, 1, {1, 1})}, {1, history}, {2, out}, {3, plane(2, 1, {0, 0.25f})}},
        {bytesOf(0, 0.5f), bytesOf(1, 0.25f), bytesOf(2, int32_t(0))});
    expectNear(values(*out), {0.5f, 1});
    expectNear(values(*history), {0.5f, 1});
    // The last argument now asks for a reset. Without it the old history of 0.5 and 1 would pull
    // the results to 0.35 and 0.6.
    run(Kernel::temporalStabilise, 2, 1, {{0, plane(2, 1, {0.2f, 0.2f})}, {1, history}, {2, out}, {3, plane(2, 1, {})}},
        {bytesOf(0, 0.5f), bytesOf(1, 0.25f), bytesOf(2, int32_t(1))});
    expectNear(values(*out), {0.2f, 0.2f});

    // Median of three frames, then the inputs shift.
    auto p1 = plane(1, 1, {0.1f}), p2 = plane(1, 1, {0.2f}), median = plane(1, 1, {});
    // The middle one of 0.9, 0.1 and 0.2 is 0.2. Then p1 takes the new 0.9 and p2 the 0.1 that p1
    // held before, so the oldest value drops out.
    run(Kernel::temporalMedian, 1, 1, {{0, plane(1, 1, {0.9f})}, {1, p1}, {2, p2}, {3, median}, {4, plane(1, 1, {})}},
        {bytesOf(0, 1.0f), bytesOf(1, int32_t(0))});
    EXPECT_NEAR(median->read(0, 0), 0.2f, 1e-6);
    EXPECT_NEAR(p1->read(0, 0), 0.9f, 1e-6);
    EXPECT_NEAR(p2->read(0, 0), 0.1f, 1e-6);

    // Persistence holds a drop for `hold` frames, then lets it through.
    auto state = Texture::create(1, 1, TextureFormat::rgba16Float, TexelStorage::f32x4, "state");
    auto held = plane(1, 1, {});
    std::vector<float> seen;
    const float inputs[] = {0.8f, 0.5f, 0.5f, 0.5f};
    for (int frame = 0; frame < 4; ++frame) {
        run(Kernel::temporalPersistence, 1, 1, {{0, plane(1, 1, {inputs[frame]})}, {1, state}, {2, held}, {3, plane(1, 1, {})}},
            {bytesOf(0, 2.0f), bytesOf(1, int32_t(frame == 0))});
        seen.push_back(held->read(0, 0));
    }
    // With a hold of 2, the drop to 0.5 at the second frame stays hidden for that frame and the
    // next, and shows at the fourth.
    expectNear(seen, {0.8f, 0.8f, 0.8f, 0.5f});
}

TEST(ReferenceKernels, MotionKernels) {
    auto previous = plane(3, 1, {0, 0, 0});
    auto motion = plane(3, 1, {});
    // With the threshold at 0.06, a change of 0.2 is full motion, 0.09 half and 0.03 none. The
    // pass also copies the new luma into the previous plane, ready for the next frame.
    run(Kernel::frameMotion, 3, 1, {{0, plane(3, 1, {0.2f, 0.09f, 0.03f})}, {1, previous}, {2, motion}},
        {bytesOf(0, 0.06f), bytesOf(1, int32_t(0))});
    expectNear(values(*motion), {1, 0.5f, 0});
    expectNear(values(*previous), {0.2f, 0.09f, 0.03f});

    auto blocks = plane(2, 2, {});
    // Nine texels per side give one full block and one that is a single texel wide. A partial
    // block must average only what it covers: dividing the corner by 64 would give 1 / 64 instead
    // of 1.
    std::vector<float> luma(81, 0.5f);
    luma[80] = 1.0f;  // the one texel of the corner block
    run(Kernel::lumaBlock8, 2, 2, {{0, plane(9, 9, luma)}, {1, blocks}});
    expectNear(values(*blocks), {0.5f, 0.5f, 0.5f, 1.0f});

    auto blockMotion = plane(1, 1, {});
    // A block whose luma moves by 0.05, from 0.5 to 0.55, counts as half motion.
    run(Kernel::blockMotion, 1, 1, {{0, plane(1, 1, {0.55f})}, {1, plane(1, 1, {0.5f})}, {2, blockMotion}},
        {bytesOf(0, int32_t(0))});
    EXPECT_NEAR(blockMotion->read(0, 0), 0.5f, 1e-5);

    // Hardening applies the motion of the texel's 8 x 8 block.
    auto hard = plane(9, 1, {});
    // The motion plane has one texel per block: texels 0 to 7 read the still block and stay at
    // 0.6, while texel 8 reads the moving one and rises to 0.9.
    run(Kernel::motionHarden, 9, 1, {{0, plane(9, 1, std::vector<float>(9, 0.6f))}, {1, plane(2, 1, {0, 1})}, {2, hard}},
        {bytesOf(0, 1.0f)});
    EXPECT_NEAR(hard->read(7, 0), 0.6f, 1e-6);
    EXPECT_NEAR(hard->read(8, 0), 0.9f, 1e-6);

    auto solid = plane(3, 1, {});
    run(Kernel::solidify, 3, 1, {{0, plane(3, 1, {0.2f, 0.4f, 0.6f})}, {1, solid}});
    expectNear(values(*solid), {0, 0.5f, 1});
}

TEST(ReferenceKernels, GradeAppliesMatrixExposureAndSaturation) {
    auto grade = [](std::array<uint8_t, 4> in, GPUColorGrade block) {
        auto out = bgra(1, 1, {});
        run(Kernel::applyGrade, 1, 1, {{0, bgra(1, 1, in)}, {1, out}}, {bytesOf(0, block)});
        return texel(*out, 0, 0);
    };
    // A default block is the identity, and alpha passes through, here as 200.
    EXPECT_EQ(grade({12, 34, 56, 200}, {}), (std::array<int, 4>{12, 34, 56, 200}));
    GPUColorGrade full;
    // The full matrix squeezes 0..255 into 16..235, so white and black land on the two ends. Alpha
    // stays 255.
    full.rows = *captureColorMatrix("full", 1080);
    EXPECT_EQ(grade({255, 255, 255, 255}, full), (std::array<int, 4>{235, 235, 235, 255}));
    EXPECT_EQ(grade({0, 0, 0, 255}, full), (std::array<int, 4>{16, 16, 16, 255}));
    GPUColorGrade brighter;
    brighter.exposure = 1;
    // Exposure 1 doubles the colour channels and leaves alpha alone.
    EXPECT_EQ(grade({64, 32, 16, 255}, brighter), (std::array<int, 4>{128, 64, 32, 255}));
    GPUColorGrade grey;
    grey.saturation = 0;
    // Saturation 0 replaces each colour channel by the luma. Pure red gives 0.2126 * 255 = 54.2,
    // stored as 54.
    const int y = int(std::lround(0.2126 * 255));
    EXPECT_EQ(grade({0, 0, 255, 255}, grey), (std::array<int, 4>{y, y, y, 255}));
}

TEST(ReferenceKernels, CompositeSpillDefringeAndEdgeRefinement) {
    // Composites a single pixel and returns its bytes. Kind 0 treats green as the spill colour
    // whatever the key holds; the cases with kind 2 take the colour from key.
    auto composite = [](std::array<uint8_t, 4> picture, float alpha, int kind, Float4 key, float spill, float defringe,
                        Float4 refine) {
        auto out = bgra(1, 1, {});
        run(Kernel::compositeMatte, 1, 1,
            {{0, bgra(1, 1, picture)}, {1, plane(1, 1, {alpha})}, {2, bgra(1, 1, {})}, {3, out}, {4, bgra(1, 1, {})}},
            {bytesOf(0, spill), bytesOf(2, int32_t(0)), bytesOf(3, Float4{0, 0, 0, 1}), bytesOf(4, defringe),
             bytesOf(6, 1.0f), bytesOf(7, int32_t(kind)), bytesOf(8, key), bytesOf(9, refine)});
        return texel(*out, 0, 0);
    };
    // These refine values leave alpha as it is: the half alpha below comes out as 128.
    const Float4 none{0, 1, 0, 0};
    // Green spill is lowered to the larger other channel.
    EXPECT_EQ(composite({51, 204, 51, 255}, 1, 0, {0, 0, 0, 1}, 1, 0, none), (std::array<int, 4>{51, 51, 51, 255}));
    // A red key colour makes red the spill channel.
    EXPECT_EQ(composite({51, 51, 204, 255}, 1, 2, {1, 0, 0, 1}, 1, 0, none), (std::array<int, 4>{51, 51, 51, 255}));
    // Half red over a green key unmixes to red, premultiplied by the half alpha (128 is a
    // hair over half of 255, so one step of green stays).
    EXPECT_EQ(composite({0, 128, 128, 255}, 0.5f, 2, {0, 1, 0, 1}, 0, 1, none), (std::array<int, 4>{0, 1, 128, 128}));
    // Without defringe the key's green stays in the pixel, and both channels are only multiplied
    // by alpha: 128 * 0.5 = 64.
    EXPECT_EQ(composite({0, 128, 128, 255}, 0.5f, 2, {0, 1, 0, 1}, 0, 0, none), (std::array<int, 4>{0, 64, 64, 128}));
    // Edge refinement (1, 1.5, 0.75, 3) moves a half alpha to 0.55.
    EXPECT_EQ(composite({255, 255, 255, 255}, 0.5f, 0, {0, 0, 0, 1}, 0, 0, {1, 1.5f, 0.75f, 3})[3], 140);
}

TEST(ReferenceKernels, CrossfadeStretchesTheOldPicture) {
    auto out = bgra(4, 2, {});
    // The factor 0.25 is the old picture's share: blue is 200 * 0.75 = 150 and red 100 * 0.25 =
    // 25. The old picture has half the size, so the corner (3, 1) must read its texel (1, 0).
    run(Kernel::crossfadeOutput, 4, 2, {{0, bgra(4, 2, {200, 0, 0, 255})}, {1, bgra(2, 1, {0, 0, 100, 255})}, {2, out}},
        {bytesOf(0, 0.25f)});
    EXPECT_EQ(texel(*out, 3, 1), (std::array<int, 4>{150, 0, 25, 255}));
}

// Alpha is first limited to keep and then raised to solid, so solid wins where both apply: keep 0
// with solid 255 gives 1. The guide is a single texel stretched over a 2 x 2 matte, which is why
// the far corner is read.
TEST(ReferenceKernels, GuideMatteKeepsWithinKeepAndFillsSolid) {
    struct Case {
        float alpha;
        uint8_t keep, solid;
        float out;
    } cases[] = {{0.5f, 255, 0, 0.5f}, {0.9f, 0, 0, 0}, {0.1f, 0, 255, 1}, {0.9f, 128, 0, 128 / 255.0f}};
    for (const auto& c : cases) {
        auto guide = Texture::create(1, 1, TextureFormat::rg8Unorm, TexelStorage::u8x2, "guide");
        guide->row(0)[0] = c.keep;
        guide->row(0)[1] = c.solid;
        auto out = plane(2, 2, {});
        run(Kernel::proMatte, 2, 2, {{0, plane(2, 2, std::vector<float>(4, c.alpha))}, {1, guide}, {2, out}},
            {bytesOf(0, 0.4f), bytesOf(1, 0.6f)});
        EXPECT_NEAR(out->read(1, 1), c.out, 1e-5);
    }
}

TEST(ReferenceKernels, EdgeRefinementNeedsAPictureEdge) {
    auto flat = bgra(3, 1, {90, 90, 90, 255});
    auto edge = Texture::create(3, 1, TextureFormat::bgra8Unorm, TexelStorage::u8x4, "edge");
    // Only the last texel is white, so the middle one, which is read below, sits beside a step and
    // has a neighbour on both sides.
    for (int c = 0; c < 3; ++c) edge->write(2, 0, c, 1.0f);
    // Matte and refine values are the same in both runs; only the picture decides whether 0.5
    // moves to 0.55.
    for (auto [picture, expected] : {std::pair{flat, 0.5f}, std::pair{edge, 0.55f}}) {
        auto out = plane(3, 1, {});
        run(Kernel::refineMatteEdges, 3, 1, {{0, picture}, {1, plane(3, 1, {0.5f, 0.5f, 0.5f})}, {2, out}},
            {bytesOf(0, Float4{1, 1.5f, 0.75f, 3})});
        EXPECT_NEAR(out->read(1, 0), expected, 1e-5);
    }
}

}  // namespace
}  // namespace veltrin
