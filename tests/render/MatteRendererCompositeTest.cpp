// End to end through the reference backend: a frame and a mask give the expected keyed
// picture in every background mode.
#include <gtest/gtest.h>

#include "matte/Veltrin.h"
#include "render/MatteRenderer.h"
#include "render/ReferenceBackend.h"
#include "render/RenderTestSupport.h"

namespace veltrin {
namespace {

using namespace rendertest;
using Bgra = std::array<uint8_t, 4>;

// A 4 x 2 picture of one colour; the mask keeps the left half.
struct Composite {
    PixelBufferRef source = solidFrame(4, 2, {40, 80, 200, 255});
    PixelBufferRef directMask = [] {
        auto m = mask(4, 2, [](int x, int) { return uint8_t(x < 2 ? 255 : 0); });
        // The mark sends a frame-sized mask down the direct route; without it the same mask would
        // take the standard route, whose extra passes could move the edge.
        m->setAttachment(Veltrin::directAttachment, true);
        return m;
    }();

    // Returns the pixels at x 0 and x 3 of row 1: the first lies in the half the mask keeps, the
    // second in the half it drops.
    std::pair<Bgra, Bgra> run(BackgroundMode mode, float matteMix = 1.0f, std::vector<float> color = {0, 0, 1, 1}) {
        MatteRenderer renderer(std::make_shared<ReferenceBackend>());
        ChannelSettings settings;
        settings.backgroundMode = mode;
        // No feather, so the step between x 1 and x 2 stays hard and both sampled pixels are pure
        // foreground or pure background.
        settings.featherSigma = 0.0f;
        settings.backgroundColor = std::move(color);
        EXPECT_TRUE(renderer.process(source, directMask, nullptr, nullptr, matteMix, settings));
        // The picture may be read only once the command buffer has finished.
        renderer.inFlightBuffer()->waitUntilCompleted();
        const auto& out = *renderer.lastOutputBuffer();
        return {pixel(out, 0, 1), pixel(out, 3, 1)};
    }
};

TEST(MatteRenderer, ReferenceBackendCompositesEveryBackgroundMode) {
    const Bgra person{40, 80, 200, 255};
    struct Case {
        BackgroundMode mode;
        Bgra background;
    } cases[] = {
        {BackgroundMode::alpha, {0, 0, 0, 0}},
        {BackgroundMode::green, {0, 255, 0, 255}},
        {BackgroundMode::blur, {40, 80, 200, 255}},  // the blur of a plain picture is the picture
        {BackgroundMode::color, {255, 0, 0, 255}},   // (r, g, b, a) = blue
        {BackgroundMode::maskOnly, {0, 0, 0, 255}},
        {BackgroundMode::passthrough, {40, 80, 200, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.mode)));
        const auto [left, right] = Composite().run(c.mode);
        // Mask-only mode draws the alpha itself, so the kept side is white instead of the person's
        // colour.
        EXPECT_EQ(left, (c.mode == BackgroundMode::maskOnly ? Bgra{255, 255, 255, 255} : person));
        EXPECT_EQ(right, c.background);
    }
}

TEST(MatteRenderer, CompositeIsPremultipliedAndFollowsTheMatteMix) {
    // Half-transparent colour background: alpha 0.5 over nothing, colour premultiplied.
    const auto [left, right] = Composite().run(BackgroundMode::color, 1.0f, {1, 0, 0, 0.5f});
    EXPECT_EQ(left, (Bgra{40, 80, 200, 255}));
    // 0.5 * 255 = 127.5 is stored as 128, in the alpha and in the red that is multiplied by it.
    EXPECT_EQ(right, (Bgra{0, 0, 128, 128}));
    // No matte at all: the picture, opaque.
    const auto [left0, right0] = Composite().run(BackgroundMode::alpha, 0.0f);
    // The right pixel is the telling one: the mask drops it, yet a mix of 0 brings the picture
    // back in full.
    EXPECT_EQ(right0, (Bgra{40, 80, 200, 255}));
}

TEST(MatteRenderer, StandardRouteKeysASmallMaskAtFrameSize) {
    MatteRenderer renderer(std::make_shared<ReferenceBackend>());
    auto source = frame(64, 16, [](int x, int) { return Bgra{uint8_t(x < 32 ? 200 : 30), 90, 60, 255}; });
    auto small = mask(32, 8, [](int x, int) { return uint8_t(x < 16 ? 255 : 0); });
    ChannelSettings settings;
    ASSERT_TRUE(renderer.process(source, small, nullptr, nullptr, 1.0f, settings.forProcessing()));
    EXPECT_EQ(renderer.lastRoute(), MatteRenderer::Route::standard);
    renderer.inFlightBuffer()->waitUntilCompleted();
    const auto& out = *renderer.lastOutputBuffer();
    // Columns 1 and 62 are far from the border at x 32, so the smoothing there cannot reach them.
    EXPECT_EQ(pixel(out, 1, 8)[3], 255);
    EXPECT_EQ(pixel(out, 62, 8), (Bgra{0, 0, 0, 0}));
    for (int x = 0; x < 64; ++x) {
        // With premultiplied colour no channel may exceed the alpha. The whole row is walked
        // because the partly transparent pixels around x 32 are where a missing multiplication
        // would show.
        const auto p = pixel(out, x, 8);
        for (int c = 0; c < 3; ++c) EXPECT_LE(p[size_t(c)], p[3]) << "premultiplied at x " << x;
    }
}

}  // namespace
}  // namespace veltrin
