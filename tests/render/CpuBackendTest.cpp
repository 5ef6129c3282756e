// The fast CPU backend against the reference kernels, route by route.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "render/CpuBackend.h"
#include "render/MatteRenderer.h"
#include "render/ReferenceBackend.h"
#include "render/RenderTestSupport.h"

namespace veltrin {
namespace {

using namespace rendertest;

// Both sides are even, so the half-size masks and plates are exactly 48 by 32.
constexpr int W = 96, H = 64;

// A picture with what real frames have: smooth gradients, hard edges, texture and noise.
PixelBufferRef scene(int frame) {
    // The seed depends on the frame number alone, so both backends under comparison get the same
    // picture for the same frame, and successive frames get different grain.
    std::mt19937 noise(uint32_t(frame + 1));
    return rendertest::frame(W, H, [&](int x, int y) {
        // The person is an ellipse of half-width 20 and half-height about 26, whose centre moves
        // one pixel to the right per frame. At frame 0 and y = 30 it covers x = 29 to 67. The
        // movement gives the temporal passes something to react to.
        const float dx = x - 48.0f - frame, dy = y - 30.0f;
        const bool person = dx * dx / 400 + dy * dy / 700 < 1.0f;
        // Grain runs from -4 to 4 and is drawn before the branch, so each pixel takes one number
        // whichever side it lies on. At x = 0 or y = 0 it can push a channel below zero, which is
        // why the bytes are clamped.
        const int grain = int(noise() % 9) - 4;
        auto clampByte = [](int v) { return uint8_t(std::clamp(v, 0, 255)); };
        if (person) return std::array<uint8_t, 4>{clampByte(70 + grain), clampByte(110 + y + grain), clampByte(190 + grain), 255};
        const int stripe = (x / 6) % 2 ? 40 : 0;
        return std::array<uint8_t, 4>{clampByte(3 * x / 2 + grain), clampByte(150 + stripe + grain), clampByte(2 * y + grain), 255};
    });
}

PixelBufferRef randomPicture(int frame) {
    // Seeds start at 100 to keep these numbers apart from those of scene(). The cast keeps the low
    // eight bits of each draw, and the braces evaluate left to right, so the three draws land in
    // the channels in a fixed order.
    std::mt19937 noise(uint32_t(100 + frame));
    return rendertest::frame(W, H, [&](int, int) {
        return std::array<uint8_t, 4>{uint8_t(noise()), uint8_t(noise()), uint8_t(noise()), 255};
    });
}

// The engine's mask at half size: the person, soft-edged.
PixelBufferRef personMask(int w, int h, int frame) {
    // Mask texel centres are mapped into picture coordinates, so the ellipse lies over the person
    // of scene() at whatever mask size is asked for. With w = 48, texel 0 has its centre at (0 +
    // 0.5) * 96 / 48 = 1.0.
    return mask(w, h, [&](int x, int y) {
        const float dx = (x + 0.5f) * W / w - 48.0f - frame, dy = (y + 0.5f) * H / h - 30.0f;
        const float d = std::sqrt(dx * dx / 400 + dy * dy / 700);
        // The edge is a ramp across the outline: solid up to d = 0.9, about 0.6 at the outline
        // itself (d = 1), and clear from d = 1.15 on.
        return uint8_t(std::clamp((1.15f - d) * 4.0f, 0.0f, 1.0f) * 255);
    });
}

// Sends several frames through one renderer, so state kept from earlier frames shapes the later
// ones, and returns the pixels of the last frame. The route number picks which inputs are
// supplied; RouteCase lists the routes. Inputs depend on the frame number alone, so two calls
// differ just by backend and settings.
std::vector<uint8_t> render(std::shared_ptr<RenderBackend> backend, const ChannelSettings& settings, int route,
                            bool random, int frames = 3, float matteMix = 0.9f) {
    MatteRenderer::Options options;
    // Both edge refinement options get the same values, so a route is refined alike whichever of
    // the two it uses.
    options.edgeRefine = options.proEdgeRefine = Float4{1.0f, 1.5f, 0.75f, 3.0f};
    MatteRenderer renderer(std::move(backend), options);
    std::vector<uint8_t> last;
    for (int f = 0; f < frames; ++f) {
        auto source = random ? randomPicture(f) : scene(f);
        PixelBufferRef m, guide, plate;
        // Route 0 falls through all the branches and passes a null mask, guide and plate. Routes 1
        // and 4 build the same full-size mask; the attachment set here is what tells them apart.
        if (route == 1) {
            m = personMask(W, H, f);
            m->setAttachment("Veltrin.directAlpha", true);
        } else if (route == 4) {
            m = personMask(W, H, f);  // the engine's mask at the frame's size, still upsampled
        } else if (route >= 2) {
            m = personMask(W / 2, H / 2, f);
        }
        // The guide is much coarser than the picture, 12 by 8 cells of two bytes. The first byte
        // is 255 in columns 0 to 8 and 60 after that; the second is 255 in column 6 and 0
        // elsewhere.
        if (route == 2) {
            guide = PixelBuffer::create(12, 8, PixelFormat::twoComponent8);
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 12; ++x) guide->row(y)[2 * x] = uint8_t(x < 9 ? 255 : 60), guide->row(y)[2 * x + 1] = uint8_t(x == 6 ? 255 : 0);
            plate = solidFrame(W / 2, H / 2, {20, 160, 30, 255});
        }
        EXPECT_TRUE(renderer.process(source, m, guide, plate, matteMix, settings));
        // The output may be read only after the buffer has completed.
        renderer.inFlightBuffer()->waitUntilCompleted();
        const auto& out = *renderer.lastOutputBuffer();
        last.clear();
        // Rows are copied one at a time and cut at W * 4 bytes, so padding at the end of a row
        // never enters the comparison.
        for (int y = 0; y < H; ++y) last.insert(last.end(), out.row(y), out.row(y) + W * 4);
        // Rotation comes after the copy, because lastOutputBuffer() has to refer to this frame's
        // picture while it is read.
        renderer.rotateOutputBuffer();
    }
    return last;
}

// Returns the largest difference of a single byte, so one bad pixel fails a test that an average
// would let pass. For {10, 20} against {12, 19} it is 2. The second vector must be at least as
// long as the first.
int maxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// One row of the route table. The tune function changes default settings in place, and the name
// ends up in test names and failure traces.
struct RouteCase {
    const char* name;
    int route;  // 0 passthrough, 1 direct, 2 guide, 3 standard, 4 standard from a frame-size mask
    std::function<void(ChannelSettings&)> tune;
};

// The table is built anew on each call, and its order matters: the route tests refer to a case by
// its index here. Names must stay distinct, also once their spaces have become underscores.
std::vector<RouteCase> routeCases() {
    // The comma operator works from left to right, so where a case starts with forProcessing(),
    // the assignments after it change the result of that call. In the other order, the call would
    // replace the whole struct after they were made.
    return {
        {"P", 0, [](ChannelSettings&) {}},
        {"P graded", 0, [](ChannelSettings& s) { s.colorGrade.enabled = true, s.colorGrade.exposure = 0.3f, s.colorGrade.saturation = 1.2f, s.colorGrade.sharpness = 0.5f; }},
        {"D", 1, [](ChannelSettings& s) { s.featherSigma = 1.5f; }},
        {"D blur", 1, [](ChannelSettings& s) { s.backgroundMode = BackgroundMode::blur, s.blurSigma = 24; }},
        {"G", 2, [](ChannelSettings&) {}},
        {"G green", 2, [](ChannelSettings& s) { s.backgroundMode = BackgroundMode::green, s.erodeRadius = -1.5f; }},
        {"N", 3, [](ChannelSettings& s) { s = s.forProcessing(); }},
        {"N colour", 3, [](ChannelSettings& s) { s = s.forProcessing(), s.backgroundMode = BackgroundMode::color, s.backgroundColor = {0.2f, 0.4f, 0.9f, 0.7f}; }},
        {"N temporal", 3, [](ChannelSettings& s) { s.motionHarden = 0.5f, s.temporalStrength = 0.6f, s.deflickerStrength = 0.4f, s.flickerHold = 2, s.guidedUpsample = false, s.captureColor = "full"; }},
        {"N blur", 3, [](ChannelSettings& s) { s = s.forProcessing(), s.backgroundMode = BackgroundMode::blur, s.blurSigma = 12; }},
        {"N mask only", 3, [](ChannelSettings& s) { s.backgroundMode = BackgroundMode::maskOnly, s.solidMask = false; }},
        {"N full mask", 4, [](ChannelSettings& s) { s = s.forProcessing(); }},
        {"N temporal full mask", 4, [](ChannelSettings& s) { s.motionHarden = 0.5f, s.temporalStrength = 0.6f, s.flickerHold = 2; }},
    };
}

// The parameter is an index into routeCases(), not the case itself.
class CpuBackendRoute : public ::testing::TestWithParam<size_t> {};

// Two frames are rendered per picture kind, so the second one also exercises state left by the
// first. The fast backend may round differently from the reference, by at most 2 steps of 255 in a
// channel.
TEST_P(CpuBackendRoute, MatchesTheReferenceOnRandomAndScenePictures) {
    const auto c = routeCases()[GetParam()];
    for (bool random : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (random ? " random" : " scene"));
        ChannelSettings settings;
        c.tune(settings);
        const auto expected = render(std::make_shared<ReferenceBackend>(), settings, c.route, random, 2);
        const auto actual = render(std::make_shared<CpuBackend>(), settings, c.route, random, 2);
        EXPECT_LE(maxDifference(actual, expected), 2);
    }
}

// Range leaves out its end, so the 13 cases give the indices 0 to 12, and a row added to the table
// is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(EveryRoute, CpuBackendRoute, ::testing::Range(size_t(0), routeCases().size()),
                         [](const auto& info) {
                             std::string name = routeCases()[info.param].name;
                             // GoogleTest does not accept spaces in parameter names, so "N full
                             // mask" becomes "N_full_mask".
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// Both renders come from the fast backend, so there is no tolerance: how the work is divided must
// not change a single byte, with kept state from a first frame included.
TEST(CpuBackend, ResultsDoNotDependOnTheBandCount) {
    for (const auto& c : routeCases()) {
        SCOPED_TRACE(c.name);
        ChannelSettings settings;
        c.tune(settings);
        const auto one = render(std::make_shared<CpuBackend>(1), settings, c.route, false, 2);
        const auto seven = render(std::make_shared<CpuBackend>(7), settings, c.route, false, 2);
        EXPECT_EQ(one, seven);
    }
}

// With the full matte mix, clear and solid texels go in runs and the rest in spans; the
// blurred background is then scaled up inside the composite.
TEST(CpuBackend, FullMatteMixMatchesTheReferenceInEveryBackgroundMode) {
    // Route 1 takes the mask as direct alpha and route 3 upsamples a half-size one, so the
    // composite meets alpha from both sources in each mode.
    for (BackgroundMode mode : {BackgroundMode::alpha, BackgroundMode::green, BackgroundMode::blur, BackgroundMode::color,
                                BackgroundMode::maskOnly})
        for (int route : {1, 3}) {
            SCOPED_TRACE(std::string(rawValue(mode)) + " route " + std::to_string(route));
            ChannelSettings settings = route == 3 ? ChannelSettings().forProcessing() : ChannelSettings();
            // The mode is set after forProcessing(), so it holds whatever that call put there.
            settings.backgroundMode = mode;
            settings.backgroundColor = {0.2f, 0.4f, 0.9f, 0.7f};
            for (bool random : {false, true}) {
                // A single frame with a matte mix of 1.0 instead of render()'s default 0.9, so no
                // earlier frame plays a part.
                const auto expected = render(std::make_shared<ReferenceBackend>(), settings, route, random, 1, 1.0f);
                EXPECT_LE(maxDifference(render(std::make_shared<CpuBackend>(), settings, route, random, 1, 1.0f), expected), 2);
            }
            // Blur mode is also compared byte for byte on 1 and 7 bands, since the blurred picture
            // is then made during the composite.
            if (mode == BackgroundMode::blur) {
                EXPECT_EQ(render(std::make_shared<CpuBackend>(1), settings, route, false, 1, 1.0f),
                          render(std::make_shared<CpuBackend>(7), settings, route, false, 1, 1.0f));
            }
        }
}

// The blurred background is written out whenever something but the composite reads it, or
// the composite cannot take it at a quarter of the size.
TEST(CpuBackend, BlurredBackgroundIsWrittenWhenOthersReadIt) {
    // Each case switches on one of the two reasons for writing the blurred picture out in full, so
    // a failure points to that reason.
    struct Case {
        const char* name;
        bool halfSizeAlpha;  // the fast composite declines
        bool copiedAfter;    // a later pass reads the blurred picture
    };
    for (const Case c : {Case{"copied after the composite", false, true}, Case{"composite declines", true, false}}) {
        SCOPED_TRACE(c.name);
        // Records blur, composite and the optional copy by hand, and returns the composite's
        // output followed by the blurred picture as another reader sees it.
        auto run = [&](RenderBackend& backend) {
            auto picture = backend.makeTexture(W, H, TextureFormat::bgra8Unorm, "picture");
            const auto source = scene(0);
            for (int y = 0; y < H; ++y) std::memcpy(picture->row(y), source->row(y), size_t(W) * 4);
            auto middle = backend.makeTexture(W, H, TextureFormat::bgra8Unorm, "middle");
            auto blurred = backend.makeTexture(W, H, TextureFormat::bgra8Unorm, "blurred");
            auto out = backend.makeTexture(W, H, TextureFormat::bgra8Unorm, "out");
            auto copied = backend.makeTexture(W, H, TextureFormat::bgra8Unorm, "copied");
            // The half-size case gives the composite a 48 by 32 alpha for a 96 by 64 picture.
            const int aw = c.halfSizeAlpha ? W / 2 : W, ah = c.halfSizeAlpha ? H / 2 : H;
            auto alpha = backend.makeTexture(aw, ah, TextureFormat::r16Float, "alpha");
            // The alpha has a clear, a half and a solid stretch in each row. At full width those
            // are columns 0 to 31, 32 to 47 and 48 to 95.
            fill(*alpha, [&](int x, int) { return x < aw / 3 ? 0.0f : x < aw / 2 ? 0.5f : 1.0f; });
            auto buffer = std::make_shared<CommandBuffer>();
            // Direction 1 runs first, from picture to middle, and direction 0 then takes middle to
            // blurred. The two passes depend on each other through middle, so their order is
            // fixed.
            for (int direction : {1, 0})
                buffer->addCompute(Kernel::separableBlur, W, H, {{0, direction ? picture : middle}, {1, direction ? middle : blurred}},
                                   {bytesOf(0, 12.0f), bytesOf(1, int32_t(direction))});
            buffer->addCompute(Kernel::compositeMatte, W, H,
                               {{0, picture}, {1, alpha}, {2, blurred}, {3, out}, {4, picture}},
                               {bytesOf(2, int32_t(2)), bytesOf(6, 1.0f), bytesOf(9, Float4{0, 1, 0, 0})});
            // The copy is recorded after the composite, so the backend has to notice a reader that
            // comes later in the buffer than the pass that could have absorbed the blur.
            if (c.copiedAfter) buffer->addCopy(blurred, copied);
            backend.commit(buffer);
            buffer->waitUntilCompleted();
            std::vector<uint8_t> bytes;
            // With a copy the test reads the copied texture, and without one the blurred texture
            // itself. Both have the picture's size, so the two backends return vectors of equal
            // length.
            for (const auto& t : {out, c.copiedAfter ? copied : blurred})
                for (int y = 0; y < H; ++y) bytes.insert(bytes.end(), t->row(y), t->row(y) + W * 4);
            return bytes;
        };
        ReferenceBackend reference;
        CpuBackend cpu;
        EXPECT_LE(maxDifference(run(cpu), run(reference)), 2);
    }
}

// The blurred background alone, at small and large sigma, on sides that are and are not
// multiples of four, on hard edges and on noise.
TEST(CpuBackend, BackgroundBlurMatchesTheReferenceAtEverySigmaAndSize) {
    // Draws a picture, blurs it in both directions and returns the result. It works on whatever
    // size it is given, so the same code serves aligned and odd sides.
    auto run = [](RenderBackend& backend, int w, int h, float sigma, bool random) {
        // The generator is created inside the call, so each backend blurs the same noise.
        std::mt19937 noise(5);
        auto picture = backend.makeTexture(w, h, TextureFormat::bgra8Unorm, "picture");
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = picture->row(y) + 4 * x;
                // Without noise the picture is a checkerboard of 5 by 7 pixel cells. Bright cells
                // hold 230, 190 and 150 in the three channels; dark ones hold a ramp that restarts
                // every 20 pixels, since 3 * x % 60 is (3 * x) % 60.
                const bool edge = (x / 5 + y / 7) % 2 == 0;
                for (int c = 0; c < 3; ++c)
                    p[c] = random ? uint8_t(noise()) : uint8_t(edge ? 230 - 40 * c : 20 + 3 * x % 60 + 30 * c);
                p[3] = 255;
            }
        auto middle = backend.makeTexture(w, h, TextureFormat::bgra8Unorm, "middle");
        auto blurred = backend.makeTexture(w, h, TextureFormat::bgra8Unorm, "blurred");
        auto copied = backend.makeTexture(w, h, TextureFormat::bgra8Unorm, "copied");
        auto buffer = std::make_shared<CommandBuffer>();
        for (int direction : {1, 0})
            buffer->addCompute(Kernel::separableBlur, w, h, {{0, direction ? picture : middle}, {1, direction ? middle : blurred}},
                               {bytesOf(0, sigma), bytesOf(1, int32_t(direction))});
        // The copy is a reader besides the composite, so the blurred picture has to exist at full
        // size, and the comparison covers the pixels the blur itself leaves.
        buffer->addCopy(blurred, copied);
        backend.commit(buffer);
        buffer->waitUntilCompleted();
        std::vector<uint8_t> bytes;
        for (int y = 0; y < h; ++y) bytes.insert(bytes.end(), copied->row(y), copied->row(y) + w * 4);
        return bytes;
    };
    struct Size { int w, h; };
    // Of these sizes 96 by 64 divides by four, 98 by 66 leaves a remainder of 2 on both sides, and
    // 97 by 63 is odd, leaving 1 and 3.
    for (const Size size : {Size{96, 64}, Size{98, 66}, Size{97, 63}})
        for (float sigma : {2.0f, 4.0f, 7.9f, 8.0f, 24.0f})
            for (bool random : {false, true}) {
                SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + " sigma " + std::to_string(sigma) +
                             (random ? " noise" : " edges"));
                ReferenceBackend reference;
                CpuBackend cpu;
                EXPECT_LE(maxDifference(run(cpu, size.w, size.h, sigma, random), run(reference, size.w, size.h, sigma, random)), 2);
            }
}

// A hand-made graph whose alpha passes run as one chain on the fast backend: an
// intermediate that a later pass reads, one that a later pass overwrites, kept state, and
// a pass of other textures in the middle. Every texture ends as the reference leaves it.
std::map<std::string, TextureRef> runChainGraph(RenderBackend& backend) {
    constexpr int w = 40, h = 30;
    // The textures are returned by name, intermediates included, so the test can check those that
    // a chained run might be tempted to leave unwritten.
    std::map<std::string, TextureRef> t;
    for (const char* name : {"in", "t1", "t2", "t3", "t4", "t5", "history", "t1Copy", "other", "otherCopy"})
        t[name] = backend.makeTexture(w, h, TextureFormat::r16Float, name);
    // Three textures are filled with values from 0 to 1 in steps of 1/999, in a fixed order from a
    // fixed seed. The others are each written by a pass below.
    std::mt19937 noise(7);
    for (const char* name : {"in", "history", "other"})
        rendertest::fill(*t[name], [&](int, int) { return float(noise() % 1000) / 999.0f; });
    auto buffer = std::make_shared<CommandBuffer>();
    // Records one morphology step between two named textures. The graph uses it with positive and
    // negative radii and with both values of the alongRows flag.
    auto morphology = [&](const char* in, const char* out, float radius, int alongRows) {
        buffer->addCompute(Kernel::morphologyStep, w, h, {{0, t[in]}, {1, t[out]}},
                           {bytesOf(0, radius), bytesOf(1, int32_t(alongRows))});
    };
    buffer->addCompute(Kernel::matteLevels, w, h, {{0, t["in"]}, {1, t["t1"]}},
                       {bytesOf(0, 0.5f), bytesOf(1, 0.6f), bytesOf(2, 1.2f)});
    morphology("t1", "t2", 2.5f, 1);
    // This copy shares no texture with the passes around it, so it stands between two links of the
    // chain without being one.
    buffer->addCopy(t["other"], t["otherCopy"]);
    morphology("t2", "t3", -2.5f, 0);
    buffer->addCompute(Kernel::separableBlur, w, h, {{0, t["t3"]}, {1, t["t4"]}}, {bytesOf(0, 1.3f), bytesOf(1, int32_t(0))});
    buffer->addCompute(Kernel::temporalStabilise, w, h, {{0, t["t4"]}, {1, t["history"]}, {2, t["t5"]}},
                       {bytesOf(0, 0.5f), bytesOf(1, 0.0f), bytesOf(2, int32_t(0))});
    // t1 was consumed by the second pass long before, but this copy reads it again, so its
    // contents must have been written out and not just passed along the chain.
    buffer->addCopy(t["t1"], t["t1Copy"]);
    // t2 is written a second time here. The step that made t3 must have read the first contents,
    // while the texture must end with these, so running the passes row by row must not mix up the
    // two.
    morphology("t5", "t2", 1.0f, 1);
    backend.commit(buffer);
    return t;
}

TEST(CpuBackend, ChainedPassesLeaveEveryTextureAsTheReferenceDoes) {
    ReferenceBackend reference;
    const auto expected = runChainGraph(reference);
    std::vector<uint8_t> firstBytes;
    // The reference graph runs once and serves all three band counts.
    for (int bands : {1, 3, 7}) {
        CpuBackend fast(bands);
        const auto actual = runChainGraph(fast);
        std::vector<uint8_t> bytes;
        for (const auto& [name, texture] : expected) {
            SCOPED_TRACE(name + " on " + std::to_string(bands) + " bands");
            const Texture& mine = *actual.at(name);
            float worst = 0;
            for (int y = 0; y < texture->height(); ++y)
                for (int x = 0; x < texture->width(); ++x)
                    worst = std::max(worst, std::fabs(mine.read(x, y) - texture->read(x, y)));
            // Texels run from 0 to 1 here, so this is the same allowance of 2 steps in 255 as for
            // the byte pictures, about 0.0078.
            EXPECT_LE(worst, 2.0f / 255.0f);
            // An r16Float texel takes two bytes, so a row adds 80 bytes. The map is sorted by
            // name, so the bytes of each band count are strung together in the same order.
            for (int y = 0; y < mine.height(); ++y) bytes.insert(bytes.end(), mine.row(y), mine.row(y) + mine.width() * 2);
        }
        // The run on 1 band sets the bytes that the runs on 3 and 7 bands must then equal.
        if (firstBytes.empty()) firstBytes = bytes;
        EXPECT_EQ(bytes, firstBytes) << "results depend on the band count";
    }
}

// Kept state over frames: texels that fade slowly are held until their age reaches the
// hold, moving or fast-changing ones are not; a row width that is no multiple of the
// vector width takes every path.
TEST(CpuBackend, PersistenceHoldsAndAgesItsStateAsTheReferenceDoes) {
    // 21 is 5 * 4 + 1 and 2 * 8 + 5, so vectors of four or eight texels both leave a remainder at
    // the end of a row.
    constexpr int w = 21, h = 3;
    // Each backend keeps its own set of textures over all the frames, so an error in its state
    // builds up instead of being covered by the other's.
    struct Run {
        std::shared_ptr<RenderBackend> backend;
        TextureRef in, state, out, motion;
    };
    std::vector<Run> runs;
    // The explicit casts give the list one element type. The order counts: runs[0] is the
    // reference and runs[1] the fast backend in the checks below.
    for (auto backend : {std::shared_ptr<RenderBackend>(std::make_shared<ReferenceBackend>()),
                         std::shared_ptr<RenderBackend>(std::make_shared<CpuBackend>())}) {
        Run r{backend, backend->makeTexture(w, h, TextureFormat::r16Float, "in"),
              backend->makeTexture(w, h, TextureFormat::rgba16Float, "state"),
              backend->makeTexture(w, h, TextureFormat::r16Float, "out"),
              backend->makeTexture(w, h, TextureFormat::r16Float, "motion")};
        // Motion is strong in the odd columns of the last row and weak elsewhere, so moving and
        // still texels are neighbours within one vector.
        fill(*r.motion, [](int x, int y) { return y == 2 && x % 2 ? 0.5f : 0.05f; });
        runs.push_back(r);
    }
    // Seven frames go well past the hold of 3 passed below, so held texels also reach the point
    // where they are let go.
    for (int frame = 0; frame < 7; ++frame) {
        for (auto& r : runs) {
            // Falling by 0.1 a frame (held), by 0.01 (let through), or rising.
            fill(*r.in, [&](int x, int) { return x % 3 == 0 ? 0.9f - 0.1f * frame : x % 3 == 1 ? 0.9f - 0.01f * frame : 0.1f * frame; });
            // The command buffer is new for each frame; what carries over is the state texture in
            // slot 1.
            auto buffer = std::make_shared<CommandBuffer>();
            // The integer at index 1 is 1 on frame 0 alone, when the state texture holds nothing
            // from an earlier frame.
            buffer->addCompute(Kernel::temporalPersistence, w, h,
                               {{0, r.in}, {1, r.state}, {2, r.out}, {3, r.motion}},
                               {bytesOf(0, 3.0f), bytesOf(1, int32_t(frame == 0 ? 1 : 0))});
            r.backend->commit(buffer);
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                SCOPED_TRACE("frame " + std::to_string(frame) + " at " + std::to_string(x) + ", " + std::to_string(y));
                EXPECT_NEAR(runs[1].out->read(x, y), runs[0].out->read(x, y), 1.0f / 65535);
                // The state texture has four channels, of which the first two are compared.
                for (int c : {0, 1}) EXPECT_NEAR(runs[1].state->read(x, y, c), runs[0].state->read(x, y, c), 1.0f / 65535);
            }
    }
}

// The luma of the picture and its mean at the mask's size, in one sweep, with the motion
// pass that follows them: a mask smaller than the picture and one of its very size (whose
// mean over one texel is that texel).
TEST(CpuBackend, LumaAndItsMeanAtTheMaskSizeMatchTheReference) {
    // Both sides are odd, so rows do not end on a vector boundary.
    constexpr int fw = 53, fh = 31;
    auto run = [&](RenderBackend& backend, int lw, int lh, bool withMotion) {
        std::mt19937 noise(5);
        auto picture = backend.makeTexture(fw, fh, TextureFormat::bgra8Unorm, "picture");
        // All four bytes of a pixel are random, the alpha byte included.
        for (int y = 0; y < fh; ++y)
            for (int x = 0; x < fw * 4; ++x) picture->row(y)[x] = uint8_t(noise());
        auto full = backend.makeTexture(fw, fh, TextureFormat::r16Float, "full");
        auto low = backend.makeTexture(lw, lh, TextureFormat::r16Float, "low");
        auto previous = backend.makeTexture(fw, fh, TextureFormat::r16Float, "previous");
        auto motion = backend.makeTexture(fw, fh, TextureFormat::r16Float, "motion");
        // The previous luma is a fixed pattern of tenths from 0 to 1: at x = 1, y = 1 it is (7 +
        // 3) % 11 = 10, hence 1.0.
        rendertest::fill(*previous, [&](int x, int y) { return float((x * 7 + y * 3) % 11) / 10.0f; });
        auto buffer = std::make_shared<CommandBuffer>();
        buffer->addCompute(Kernel::extractLuma, fw, fh, {{0, picture}, {1, full}}, {});
        // The same kernel reads the same picture again; the smaller output size is what makes it a
        // mean over several texels.
        buffer->addCompute(Kernel::extractLuma, lw, lh, {{0, picture}, {1, low}}, {});
        if (withMotion)
            buffer->addCompute(Kernel::frameMotion, fw, fh, {{0, full}, {1, previous}, {2, motion}},
                               {bytesOf(0, 0.06f), bytesOf(1, int32_t(0))});
        backend.commit(buffer);
        // The motion texture is returned even when no pass wrote it, so the caller must leave
        // index 2 alone in that case.
        return std::vector<TextureRef>{full, low, motion};
    };
    // 53 / 19 and 31 / 11 are both about 2.8, so a mask texel covers no whole number of pixels.
    for (const auto& [lw, lh] : {std::pair{fw, fh}, std::pair{19, 11}})
        for (bool withMotion : {false, true}) {
            SCOPED_TRACE(std::to_string(lw) + "x" + std::to_string(lh) + (withMotion ? " with motion" : ""));
            ReferenceBackend reference;
            CpuBackend fast(3);
            const auto expected = run(reference, lw, lh, withMotion);
            const auto actual = run(fast, lw, lh, withMotion);
            for (size_t t = 0; t < (withMotion ? 3u : 2u); ++t) {
                float worst = 0;
                for (int y = 0; y < expected[t]->height(); ++y)
                    for (int x = 0; x < expected[t]->width(); ++x)
                        worst = std::max(worst, std::fabs(actual[t]->read(x, y) - expected[t]->read(x, y)));
                // The lumas within a 16-bit step; the motion as close as the other kernels.
                EXPECT_LE(worst, t < 2 ? 1.0f / 65535.0f : 2.0f / 255.0f) << "texture " << t;
            }
            // At equal sizes the two luma passes do the same job and must agree bit for bit, at
            // two bytes per texel, even if one sweep produces them by different routes.
            if (lw == fw) {
                for (int y = 0; y < fh; ++y)
                    EXPECT_EQ(std::memcmp(actual[0]->row(y), actual[1]->row(y), size_t(fw) * 2), 0) << "row " << y;
            }
        }
}

// The guided upsampling alone, from an odd-sized mask and luma to a size that is not a
// whole multiple of them: every radius, a sharp and a soft range, edges clipped at every
// side; the same bytes on any band count.
TEST(CpuBackend, GuidedUpsampleMatchesTheReferenceOnEveryRadiusAndBandCount) {
    // The scale is about 4.05 across (150 / 37) and 3.96 down (91 / 23), so the sampling positions
    // drift against the mask grid from texel to texel.
    constexpr int lw = 37, lh = 23, fw = 150, fh = 91;
    auto run = [&](RenderBackend& backend, float sigma, int radius) {
        std::mt19937 noise(11);
        auto mask = backend.makeTexture(lw, lh, TextureFormat::r8Unorm, "mask");
        auto low = backend.makeTexture(lw, lh, TextureFormat::r16Float, "low");
        auto full = backend.makeTexture(fw, fh, TextureFormat::r16Float, "full");
        auto out = backend.makeTexture(fw, fh, TextureFormat::r16Float, "out");
        rendertest::fill(*mask, [&](int x, int y) {
            // An ellipse centred on the middle texel of the 37 by 23 mask. Its value falls from 1
            // at d = 0.1 to 0 at d = 1.1, so most of it is soft edge.
            const float d = std::hypot((x - 18.0f) / 9.0f, (y - 11.0f) / 7.0f);
            // Rounding to steps of 1/255 gives values that an r8Unorm texture can represent, so
            // storing them adds no error of its own.
            return std::round(std::clamp(1.1f - d, 0.0f, 1.0f) * 255.0f) / 255.0f;
        });
        // The luma mixes noise below 0.2, a ramp of up to 0.3 over the width and bands of up to
        // 0.08 that repeat every five rows. Dividing by w makes the ramp span the same range in
        // both sizes, so low and full broadly agree.
        auto luma = [&](int x, int y, int w) { return (float(noise() % 200) + 300.0f * x / w + 20.0f * (y % 5)) / 1000.0f; };
        // The low luma is filled before the full one from the same generator, so swapping the two
        // lines would change both pictures.
        rendertest::fill(*low, [&](int x, int y) { return luma(x, y, lw); });
        rendertest::fill(*full, [&](int x, int y) { return luma(x, y, fw); });
        auto buffer = std::make_shared<CommandBuffer>();
        buffer->addCompute(Kernel::jointBilateralUpsample, fw, fh, {{0, mask}, {1, low}, {2, full}, {3, out}},
                           {bytesOf(0, sigma), bytesOf(1, int32_t(radius))});
        backend.commit(buffer);
        return out;
    };
    for (float sigma : {0.02f, 0.08f, 0.5f})
        for (int radius : {1, 3, 4}) {
            ReferenceBackend reference;
            // One reference result per sigma and radius is enough, as the inputs do not depend on
            // the band count.
            const auto expected = run(reference, sigma, radius);
            std::vector<uint8_t> firstBytes;
            for (int bands : {1, 3, 7}) {
                SCOPED_TRACE("sigma " + std::to_string(sigma) + " radius " + std::to_string(radius) + " on " +
                             std::to_string(bands) + " bands");
                CpuBackend fast(bands);
                const auto actual = run(fast, sigma, radius);
                float worst = 0;
                std::vector<uint8_t> bytes;
                for (int y = 0; y < fh; ++y) {
                    for (int x = 0; x < fw; ++x) worst = std::max(worst, std::fabs(actual->read(x, y) - expected->read(x, y)));
                    bytes.insert(bytes.end(), actual->row(y), actual->row(y) + fw * 2);
                }
                EXPECT_LE(worst, 2.0f / 255.0f);
                if (firstBytes.empty()) firstBytes = bytes;
                // The tolerance above is for the reference; between band counts the 16-bit texels
                // must be identical.
                EXPECT_EQ(bytes, firstBytes) << "results depend on the band count";
            }
        }
}

// The variable is process-wide, so the test clears it before the first check, in case the run
// inherited one, and again at the end, so later tests in the process get the default.
TEST(CpuBackend, IsTheDefaultAndTheEnvironmentCanForceTheReference) {
    ::unsetenv("VELTRIN_RENDER_BACKEND");
    EXPECT_EQ(MatteRenderer().backendName(), "cpu");
    ::setenv("VELTRIN_RENDER_BACKEND", "reference", 1);
    // Each check builds a new renderer, which picks up the value set just before it.
    EXPECT_EQ(MatteRenderer().backendName(), "reference");
    ::setenv("VELTRIN_RENDER_BACKEND", "warp-drive", 1);
    // An unknown name is no error: the choice falls back to the default.
    EXPECT_EQ(MatteRenderer().backendName(), "cpu");
    ::unsetenv("VELTRIN_RENDER_BACKEND");
}

}  // namespace
}  // namespace veltrin
