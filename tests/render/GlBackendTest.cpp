// The GL backend on the machine's GL (llvmpipe here, forced): every kernel and every route
// against the reference kernels at small sizes, the renderer's error codes, and the
// software-renderer rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include "base/Paths.h"
#include "render/GlBackend.h"
#include "render/MatteRenderer.h"
#include "render/ReferenceBackend.h"
#include "render/ReferenceKernels.h"
#include "render/RenderTestSupport.h"

namespace veltrin {
namespace {

using namespace rendertest;

// Headless Mesa, as CI runs it: no display server, the software rasteriser.
std::shared_ptr<GlBackend> makeForcedBackend(GlBackend::Options options = {}) {
    // The last argument 0 leaves a value already in the environment alone, so a caller's own
    // platform choice wins. Both variables have to be in place before EGL is first opened, which
    // is why they are set here and not in a test body.
    setenv("EGL_PLATFORM", "surfaceless", 0);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    // Applied to the by-value copy, so the caller's options are untouched, and it overrides
    // whatever they said about software renderers.
    options.allowSoftware = true;
    return std::make_shared<GlBackend>(options);
}

// One context for the whole binary: making one and compiling its kernels costs more
// than the small frames.
const std::shared_ptr<GlBackend>& sharedBackend() {
    // Built on the first call and kept until the process ends. A failed expectation is reported
    // against whichever test calls first and does not stop it: the backend is returned even when
    // no queue could be made.
    static const auto backend = [] {
        auto b = makeForcedBackend();
        EXPECT_TRUE(b->makeQueue()) << "no EGL context on this machine";
        EXPECT_TRUE(b->loadLibrary());
        return b;
    }();
    return backend;
}
GlBackend& shared() { return *sharedBackend(); }

// 8-bit formats keep their byte storage, so the reference rounds on write as the GPU does.
// Half-float formats are held as 32-bit floats on the CPU; r16Float, the remaining format the
// cases use, falls to the default.
TexelStorage referenceStorage(TextureFormat format) {
    switch (format) {
    case TextureFormat::bgra8Unorm: return TexelStorage::u8x4;
    case TextureFormat::r8Unorm: return TexelStorage::u8x1;
    case TextureFormat::rg8Unorm: return TexelStorage::u8x2;
    case TextureFormat::rgba16Float: return TexelStorage::f32x4;
    default: return TexelStorage::f32x1;
    }
}

// One texture bound to a kernel, input or output alike; slotAccess later tells which slots are
// written. A case may leave out an index to run the kernel without that texture, as "shrink
// columns" does with slot 2 and "median reset" with slot 4.
struct Slot {
    int index;
    int width, height;
    TextureFormat format;
};

// One dispatch to run on both backends. The grid is given apart from the slot sizes because
// several kernels read textures of another size than the one they write.
struct KernelCase {
    const char* name;
    Kernel kernel;
    int gridWidth, gridHeight;
    std::vector<Slot> slots;
    std::vector<BytesBinding> bytes;
    int tolerance;  // in 1/255
};

// Smooth ramps, hard edges and noise, in whole 1/255 steps so 8-bit uploads are exact;
// persistence state keeps ages a frame count can have.
void fillInput(Texture& texture, uint32_t seed) {
    // The standard fixes the output of mt19937, so a seed gives the same texture with any standard
    // library and a failing case can be repeated.
    std::mt19937 noise(seed);
    for (int y = 0; y < texture.height(); ++y)
        for (int x = 0; x < texture.width(); ++x)
            for (int c = 0; c < texture.channels(); ++c) {
                // Later rules win over earlier ones. At x=9, y=14, c=0 the ramp applies first,
                // since 1+2 divides by 3, giving 99+70=169; then 0+1 leaves remainder 1 of 4, so
                // the hard edge replaces it, and (9+14)/6=3 is odd, giving 255.
                int value = int(noise() % 256);
                if ((x / 9 + y / 7) % 3 == 0) value = (x * 11 + y * 5 + c * 40) % 256;
                if ((x / 13 + y / 11) % 4 == 1) value = ((x + y) / 6) % 2 ? 255 : 0;
                float v = value / 255.0f;
                // Ages 0 to 3 are stored as multiples of 1/256, which a half float holds exactly,
                // so the upload adds no error of its own.
                if (texture.storage() == TexelStorage::f32x4 && c == 1) v = float(noise() % 4) / 256.0f;
                texture.write(x, y, c, v);
            }
}

std::vector<KernelCase> kernelCases(int W, int H) {
    using F = TextureFormat;
    // The small size is just over half, so scale factors are not whole: 160x90 gives 81x46. Block
    // counts round up to cover a partial last block: 97 pixels need 13 blocks, the last one a
    // single pixel wide.
    const int w = W / 2 + 1, h = H / 2 + 1, bw = (W + 7) / 8, bh = (H + 7) / 8;
    // Many adjustments are active in one pass, so a mismatch in one of them can show in the
    // output, though the failure alone will not tell which one.
    GPUColorGrade grade;
    grade.exposure = 0.3f, grade.contrast = 1.2f, grade.saturation = 1.3f, grade.temperature = 0.2f, grade.tint = -0.1f;
    grade.highlights = 0.2f, grade.shadows = 0.3f, grade.sharpness = 0.6f, grade.blackPoint = 0.05f, grade.whitePoint = 0.95f;
    grade.rows = {Float4{0.9f, 0.1f, 0, 0.01f}, Float4{0.05f, 0.9f, 0.05f, 0}, Float4{0, 0.1f, 0.9f, -0.01f}};
    const Float4 refine{1.0f, 1.5f, 0.75f, 3.0f};
    // Texture slots and byte bindings are numbered separately, both from 0, and must follow each
    // kernel's own binding order. The coverage check in the kernel test fails if a member of
    // allKernels has no case here or in compositeCases, so a new kernel needs an entry.
    return {
        {"luma same size", Kernel::extractLuma, W, H, {{0, W, H, F::bgra8Unorm}, {1, W, H, F::r16Float}}, {}, 1},
        {"luma smaller", Kernel::extractLuma, w, h, {{0, W, H, F::bgra8Unorm}, {1, w, h, F::r16Float}}, {}, 1},
        {"guided upsample", Kernel::jointBilateralUpsample, W, H,
         {{0, w - 3, h - 2, F::r8Unorm}, {1, w, h, F::r16Float}, {2, W, H, F::r16Float}, {3, W, H, F::r16Float}},
         {bytesOf(0, 0.1f), bytesOf(1, int32_t(3))}, 2},
        {"bilinear upsample", Kernel::bilinearUpsample, W, H, {{0, w, h, F::r8Unorm}, {1, W, H, F::r16Float}}, {}, 2},
        {"levels", Kernel::matteLevels, W, H, {{0, W, H, F::r16Float}, {1, W, H, F::r16Float}},
         {bytesOf(0, 0.45f), bytesOf(1, 0.3f), bytesOf(2, 1.6f)}, 1},
        {"grow fractional rows", Kernel::morphologyStep, W, H,
         {{0, W, H, F::r16Float}, {1, W, H, F::r16Float}, {2, W, H, F::r16Float}},
         {bytesOf(0, 2.5f), bytesOf(1, int32_t(1)), bytesOf(2, 0.8f)}, 2},
        {"shrink columns", Kernel::morphologyStep, W, H, {{0, W, H, F::r16Float}, {1, W, H, F::r16Float}},
         {bytesOf(0, -3.0f), bytesOf(1, int32_t(0))}, 2},
        {"blur picture rows", Kernel::separableBlur, W, H, {{0, W, H, F::bgra8Unorm}, {1, W, H, F::bgra8Unorm}},
         {bytesOf(0, 6.0f), bytesOf(1, int32_t(1))}, 2},
        {"blur alpha columns wide", Kernel::separableBlur, W, H, {{0, W, H, F::r16Float}, {1, W, H, F::r16Float}},
         {bytesOf(0, 30.0f), bytesOf(1, int32_t(0))}, 2},
        {"stabilise", Kernel::temporalStabilise, W, H,
         {{0, W, H, F::r16Float}, {1, W, H, F::r16Float}, {2, W, H, F::r16Float}, {3, W, H, F::r16Float}},
         {bytesOf(0, 0.7f), bytesOf(1, 0.5f), bytesOf(2, int32_t(0))}, 1},
        {"median", Kernel::temporalMedian, W, H,
         {{0, W, H, F::r16Float}, {1, W, H, F::r16Float}, {2, W, H, F::r16Float}, {3, W, H, F::r16Float},
          {4, W, H, F::r16Float}},
         {bytesOf(0, 0.8f), bytesOf(1, int32_t(0))}, 1},
        {"median reset", Kernel::temporalMedian, W, H,
         {{0, W, H, F::r16Float}, {1, W, H, F::r16Float}, {2, W, H, F::r16Float}, {3, W, H, F::r16Float}},
         {bytesOf(0, 0.8f), bytesOf(1, int32_t(1))}, 1},
        {"persistence", Kernel::temporalPersistence, W, H,
         {{0, W, H, F::r16Float}, {1, W, H, F::rgba16Float}, {2, W, H, F::r16Float}, {3, W, H, F::r16Float}},
         {bytesOf(0, 2.0f), bytesOf(1, int32_t(0))}, 1},
        {"frame motion", Kernel::frameMotion, W, H,
         {{0, W, H, F::r16Float}, {1, W, H, F::r16Float}, {2, W, H, F::r16Float}},
         {bytesOf(0, 0.06f), bytesOf(1, int32_t(0))}, 1},
        {"block luma", Kernel::lumaBlock8, bw, bh, {{0, W, H, F::r16Float}, {1, bw, bh, F::r16Float}}, {}, 1},
        {"block motion", Kernel::blockMotion, bw, bh,
         {{0, bw, bh, F::r16Float}, {1, bw, bh, F::r16Float}, {2, bw, bh, F::r16Float}}, {bytesOf(0, int32_t(0))}, 1},
        {"motion harden", Kernel::motionHarden, W, H,
         {{0, W, H, F::r16Float}, {1, bw, bh, F::r16Float}, {2, W, H, F::r16Float}}, {bytesOf(0, 0.7f)}, 1},
        {"solidify", Kernel::solidify, W, H, {{0, W, H, F::r16Float}, {1, W, H, F::r16Float}}, {}, 1},
        {"grade", Kernel::applyGrade, W, H, {{0, W, H, F::bgra8Unorm}, {1, W, H, F::bgra8Unorm}}, {bytesOf(0, grade)}, 2},
        {"crossfade stretched", Kernel::crossfadeOutput, W, H,
         {{0, W, H, F::bgra8Unorm}, {1, w, h, F::bgra8Unorm}, {2, W, H, F::bgra8Unorm}}, {bytesOf(0, 0.35f)}, 2},
        {"pro matte", Kernel::proMatte, W, H,
         {{0, W, H, F::r16Float}, {1, 12, 8, F::rg8Unorm}, {2, W, H, F::r16Float}}, {bytesOf(0, 0.3f), bytesOf(1, 0.7f)}, 1},
        {"refine edges", Kernel::refineMatteEdges, W, H,
         {{0, W, H, F::bgra8Unorm}, {1, W, H, F::r16Float}, {2, W, H, F::r16Float}}, {bytesOf(0, refine)}, 2},
    };
}

// The composite in each background mode, with spill, defringe against the plate or the
// key colour, a smaller alpha and the edge refinement.
std::vector<KernelCase> compositeCases(int W, int H) {
    using F = TextureFormat;
    // Six modes times two kinds give twelve cases, all with the same name, so only the number in
    // the trace tells them apart. They follow the 22 entries of kernelCases: #27 is mode 2, kind
    // 2, from 22 + 2*2 + 1.
    std::vector<KernelCase> cases;
    for (int32_t mode = 0; mode <= 5; ++mode)
        for (int32_t kind : {1, 2}) {
            // The alpha in slot 1 has the full size in mode 2 and half size otherwise, 80x45 for a
            // 160x90 frame. Slot 4 is a third of the frame in each direction, so it has to be
            // sampled by position, not by pixel index.
            cases.push_back({"composite", Kernel::compositeMatte, W, H,
                             {{0, W, H, F::bgra8Unorm}, {1, mode == 2 ? W : W / 2, mode == 2 ? H : H / 2, F::r16Float},
                              {2, W, H, F::bgra8Unorm}, {3, W, H, F::bgra8Unorm}, {4, W / 3, H / 3, F::bgra8Unorm}},
                             {bytesOf(0, 0.6f), bytesOf(1, 3.0f), bytesOf(2, mode), bytesOf(3, Float4{0.2f, 0.4f, 0.9f, 0.7f}),
                              bytesOf(4, 0.8f), bytesOf(5, 2.0f), bytesOf(6, 0.9f), bytesOf(7, kind),
                              bytesOf(8, Float4{0.1f, 0.8f, 0.2f, 1}), bytesOf(9, Float4{1.0f, 1.5f, 0.6f, 3.0f})},
                             1});
        }
    return cases;
}

// Runs the case on both backends from the same inputs; returns the worst difference over
// every slot the kernel writes, in 1/255.
float worstDifference(const KernelCase& c, uint32_t seed) {
    GlBackend& gl = shared();
    std::vector<std::pair<int, TextureRef>> referenceSlots, glSlots;
    // Output slots are filled and uploaded too. A slot that is both read and written then starts
    // equal on both sides, and a texel that only one backend writes shows up as a difference.
    for (const auto& slot : c.slots) {
        auto cpu = Texture::create(slot.width, slot.height, slot.format, referenceStorage(slot.format), "in");
        // Each slot gets its own seed, so the inputs of a case differ from one another. Case 2 has
        // seed 2*31+7=69, and its slots 0 to 3 use 69, 86, 103 and 120.
        fillInput(*cpu, seed + uint32_t(slot.index) * 17);
        auto gpu = gl.makeTexture(slot.width, slot.height, slot.format, "in");
        EXPECT_TRUE(gl.upload(gpu, *cpu));
        referenceSlots.emplace_back(slot.index, cpu);
        glSlots.emplace_back(slot.index, gpu);
    }
    // This buffer only records the pass in the form runReferencePass expects; it is never
    // committed. The results land in the textures held by referenceSlots.
    CommandBuffer reference;
    reference.addCompute(c.kernel, c.gridWidth, c.gridHeight, referenceSlots, c.bytes);
    runReferencePass(reference.passes()[0]);
    auto buffer = std::make_shared<CommandBuffer>();
    buffer->addCompute(c.kernel, c.gridWidth, c.gridHeight, glSlots, c.bytes);
    gl.commit(buffer);
    // The GL outputs may be read back only once the pass has finished.
    buffer->waitUntilCompleted();
    float worst = 0;
    // Both slot lists were filled in the order of c.slots, so the position i, not the binding
    // index, pairs the expected texture with the actual one.
    for (size_t i = 0; i < c.slots.size(); ++i) {
        if (slotAccess(c.kernel, c.slots[i].index) == Access::read) continue;
        const auto& expected = *referenceSlots[i].second;
        const auto actual = gl.download(glSlots[i].second);
        // For rgba16Float only the first two channels take part in the comparison; every other
        // format is compared on all its channels.
        const int channels = expected.format() == TextureFormat::rgba16Float ? 2 : expected.channels();
        for (int y = 0; y < expected.height(); ++y)
            for (int x = 0; x < expected.width(); ++x)
                for (int ch = 0; ch < channels; ++ch)
                    worst = std::max(worst, std::fabs(actual->read(x, y, ch) - expected.read(x, y, ch)) * 255.0f);
    }
    return worst;
}

// The parameter is the frame width and height; the smaller textures of each case are derived from
// it.
class GlBackendKernel : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(GlBackendKernel, EveryKernelMatchesTheReference) {
    const auto [W, H] = GetParam();
    auto cases = kernelCases(W, H);
    const auto composites = compositeCases(W, H);
    cases.insert(cases.end(), composites.begin(), composites.end());
    std::vector<Kernel> covered;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name + (" #" + std::to_string(i)));
        // The extra 0.01 absorbs float rounding in the comparison itself, so a difference of
        // exactly the allowed number of steps still passes.
        EXPECT_LE(worstDifference(cases[i], uint32_t(i * 31 + 7)), cases[i].tolerance + 0.01f);
        covered.push_back(cases[i].kernel);
    }
    // Guards the case lists, not the kernels: it fails when a kernel is in allKernels but no case
    // above ran it.
    for (Kernel kernel : allKernels)
        EXPECT_NE(std::find(covered.begin(), covered.end(), kernel), covered.end()) << kernelName(kernel);
}

// 160x90 halves evenly, and its width is a whole number of 8-pixel blocks. 97x61 leaves a
// remainder when divided by 2, 3 or 8, which exercises the rounding and edge handling of every
// derived size.
INSTANTIATE_TEST_SUITE_P(Sizes, GlBackendKernel, ::testing::Values(std::pair{160, 90}, std::pair{97, 61}));

// ---- errors and choice ------------------------------------------------------------------------

int creationError(std::shared_ptr<GlBackend> backend, std::string* text = nullptr) {
    // Only construction is tested, and the renderer is destroyed again at once. Success returns 0,
    // and text is written only on failure. Exceptions other than RenderError pass through and fail
    // the test.
    try {
        MatteRenderer renderer(std::move(backend));
    } catch (const RenderError& error) {
        if (text) *text = error.what();
        return error.code();
    }
    return 0;
}

TEST(GlBackend, RendererReportsAMissingDeviceShaderFolderOrKernel) {
    namespace fs = std::filesystem;
    // The process id keeps parallel runs out of each other's folder, and the removal below clears
    // what an earlier run with the same id may have left.
    const fs::path folder = fs::temp_directory_path() / ("veltrin-gl-shaders-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    // A kernel whose file is gone and one that does not compile: both are missing, and the
    // renderer names the first in its creation order.
    for (const auto& entry : fs::directory_iterator(fs::path(VELTRIN_SOURCE_DIR) / "resources" / "shaders"))
        if (entry.path().filename() != "temporalMedian.comp")
            fs::copy_file(entry.path(), folder / entry.path().filename());
    // Replaces the good copy made by the loop. The temporary stream closes at the end of the
    // statement, so the text is on disk before a backend reads it.
    std::ofstream(folder / "refineMatteEdges.comp") << "void main() { undefinedThing(); }\n";

    GlBackend::Options noDevice;
    noDevice.eglLibrary = "libEGL-absent.so.1";
    EXPECT_EQ(creationError(makeForcedBackend(noDevice)), RenderError::noQueue);

    GlBackend::Options noFolder;
    // The device is usable here, so creation gets past the queue and fails on the shader folder
    // instead.
    noFolder.shaderFolder = folder / "absent";
    EXPECT_EQ(creationError(makeForcedBackend(noFolder)), RenderError::noLibrary);

    GlBackend::Options partial;
    partial.shaderFolder = folder;
    // Kept in a variable because the kernel table is inspected after the renderer's constructor
    // has thrown; creationError receives its own shared pointer.
    auto backend = makeForcedBackend(partial);
    std::string text;
    EXPECT_EQ(creationError(backend, &text), RenderError::missingKernel);
    EXPECT_NE(text.find("temporalMedian"), std::string::npos) << text;
    EXPECT_FALSE(backend->hasKernel(Kernel::refineMatteEdges));
    // A broken or absent shader must not take the others with it: this one still loads from the
    // same folder.
    EXPECT_TRUE(backend->hasKernel(Kernel::compositeMatte));
    fs::remove_all(folder);
}

TEST(GlBackend, SoftwareRenderersAreTakenOnlyWhenForced) {
    // The third string contains "LLVM" although it names a hardware renderer, so a match on that
    // word alone would give the wrong answer.
    for (const auto& [renderer, software] : std::vector<std::pair<std::string, bool>>{
             {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
             {"softpipe", true},
             {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", false},
             {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false}})
        EXPECT_EQ(GlBackend::isSoftwareRenderer(renderer), software) << renderer;

    // Calling shared() first also sets the Mesa variables, so the default-constructed backend
    // below meets the same renderer. With no forcing option it must refuse a software one and
    // accept a hardware one.
    const bool software = GlBackend::isSoftwareRenderer(shared().rendererName());
    GlBackend automatic;
    EXPECT_EQ(automatic.makeQueue(), !software);

    // Naming the backend counts as forcing it, so this must give "gl" even on a software renderer.
    // Once the variable is removed, the automatic choice has to fall back to "cpu" there.
    setenv("VELTRIN_RENDER_BACKEND", "gl", 1);
    EXPECT_EQ(makeRenderBackend()->name(), "gl");
    unsetenv("VELTRIN_RENDER_BACKEND");
    if (software) {
        EXPECT_EQ(makeRenderBackend()->name(), "cpu");
    }
}

// Without a context nothing can run, yet the buffer must still complete, or a caller in
// waitUntilCompleted would block for good. The status is read without waiting, so completion has
// to happen inside commit.
TEST(GlBackend, CommitWithoutAQueueCompletesTheBuffer) {
    GlBackend::Options noDevice;
    noDevice.eglLibrary = "libEGL-absent.so.1";
    GlBackend backend(noDevice);
    EXPECT_FALSE(backend.makeQueue());
    auto buffer = std::make_shared<CommandBuffer>();
    backend.commit(buffer);
    EXPECT_EQ(buffer->status(), CommandBuffer::Status::completed);
}

// ---- routes --------------------------------------------------------------------------------

// A person-like ellipse moving over stripes, with grain.
PixelBufferRef glScene(int W, int H, int frame) {
    // Seeded by frame number, so both backends are given the same picture for the same frame while
    // the grain changes between frames.
    std::mt19937 noise(uint32_t(frame + 1));
    return rendertest::frame(W, H, [&](int x, int y) {
        // The centre moves two pixels to the right per frame. The half-axes are W/sqrt(20) and
        // H/sqrt(6), about 36 by 37 pixels in a 160x90 frame.
        const float dx = x - W / 2.0f - 2.0f * frame, dy = y - H / 2.0f;
        const int grain = int(noise() % 9) - 4;
        auto byte = [](int v) { return uint8_t(std::clamp(v, 0, 255)); };
        if (dx * dx / (W * W / 20.0f) + dy * dy / (H * H / 6.0f) < 1.0f)
            return std::array<uint8_t, 4>{byte(70 + grain), byte(110 + y + grain), byte(190 + grain), 255};
        const int stripe = (x / 6) % 2 ? 40 : 0;
        return std::array<uint8_t, 4>{byte(x + grain), byte(150 + stripe + grain), byte(2 * y + grain), 255};
    });
}

PixelBufferRef glPersonMask(int W, int H, int w, int h, int frame) {
    return mask(w, h, [&](int x, int y) {
        // Maps the centre of a mask texel to frame coordinates, so a mask of any size lies over
        // the same ellipse as glScene draws for that frame. Change the ellipse or its motion in
        // both places.
        const float dx = (x + 0.5f) * W / w - W / 2.0f - 2.0f * frame, dy = (y + 0.5f) * H / h - H / 2.0f;
        const float d = std::sqrt(dx * dx / (W * W / 20.0f) + dy * dy / (H * H / 6.0f));
        // A soft edge instead of a step: d is 1 on the ellipse, the mask is full up to 0.9, about
        // 0.6 at the outline and zero from 1.15 outwards.
        return uint8_t(std::clamp((1.15f - d) * 4.0f, 0.0f, 1.0f) * 255);
    });
}

// The route number is not passed to the renderer. It decides which inputs renderRoute supplies,
// and those inputs lead the renderer to the route.
struct GlRouteCase {
    const char* name;
    int route;  // 0 passthrough, 1 direct, 2 guide, 3 standard
    std::function<void(ChannelSettings&)> tune;
};

// Renders `frames` frames without waiting between them (the GL backend then has several in
// flight and reads each back a frame late) and returns every frame's output bytes.
std::vector<std::vector<uint8_t>> renderRoute(std::shared_ptr<RenderBackend> backend, const GlRouteCase& c, int W, int H,
                                              bool crossfade) {
    MatteRenderer::Options options;
    options.edgeRefine = options.proEdgeRefine = Float4{1.0f, 1.5f, 0.75f, 3.0f};
    // A new renderer for each run, so temporal history starts empty and cannot leak from one case
    // to the next, even though the GL backend is shared.
    MatteRenderer renderer(std::move(backend), options);
    ChannelSettings settings;
    c.tune(settings);
    std::vector<PixelBufferRef> outputs;
    for (int f = 0; f < 3; ++f) {
        PixelBufferRef m, guide, plate;
        // Route 0 supplies no mask at all. Route 1 supplies a full-size one marked by the
        // attachment, and routes 2 and 3 a half-size one that needs upsampling.
        if (c.route == 1) {
            m = glPersonMask(W, H, W, H, f);
            m->setAttachment("Veltrin.directAlpha", true);
        } else if (c.route >= 2) {
            m = glPersonMask(W, H, W / 2, H / 2, f);
        }
        // The guide has two channels: the first drops from 255 to 60 after column 8, the second is
        // set only in column 6. The plate is one flat colour at half size.
        if (c.route == 2) {
            guide = PixelBuffer::create(12, 8, PixelFormat::twoComponent8);
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 12; ++x)
                    guide->row(y)[2 * x] = uint8_t(x < 9 ? 255 : 60), guide->row(y)[2 * x + 1] = uint8_t(x == 6 ? 255 : 0);
            plate = solidFrame(W / 2, H / 2, {20, 160, 30, 255});
        }
        // Frame 0 is rendered plainly to give the transition a picture to start from. It begins
        // before frame 1 is processed, and the mix is set before frame 2.
        if (crossfade && f == 1) renderer.beginTransition();
        if (crossfade && f == 2) renderer.setTransitionMix(0.4f);
        EXPECT_TRUE(renderer.process(glScene(W, H, f), m, guide, plate, 0.9f, settings));
        // The reference is taken before rotating, which makes the next frame write elsewhere. The
        // pixels may not have arrived yet, so they are not looked at inside the loop.
        outputs.push_back(renderer.lastOutputBuffer());
        renderer.rotateOutputBuffer();
    }
    // Must come before the copy below, which reads the outputs of all three frames.
    renderer.inFlightBuffer()->waitUntilCompleted();
    EXPECT_GT(renderer.lastGPUMilliseconds(), 0.0);
    std::vector<std::vector<uint8_t>> bytes;
    for (const auto& out : outputs) {
        bytes.emplace_back();
        // Copied row by row, W*4 bytes each, so padding at the end of a row stays out of the
        // comparison.
        for (int y = 0; y < H; ++y) bytes.back().insert(bytes.back().end(), out->row(y), out->row(y) + W * 4);
    }
    return bytes;
}

// Each function changes a default ChannelSettings. The standard route has three entries because
// its optional steps, such as the temporal filters and the colour background, are switched by
// settings and not by inputs.
std::vector<GlRouteCase> glRouteCases() {
    return {
        {"P graded", 0, [](ChannelSettings& s) { s.colorGrade.enabled = true, s.colorGrade.exposure = 0.3f, s.colorGrade.sharpness = 0.5f; }},
        {"D feathered blur", 1, [](ChannelSettings& s) { s.featherSigma = 1.5f, s.backgroundMode = BackgroundMode::blur, s.blurSigma = 6; }},
        {"G green eroded", 2, [](ChannelSettings& s) { s.backgroundMode = BackgroundMode::green, s.erodeRadius = -1.5f; }},
        {"N", 3, [](ChannelSettings& s) { s = s.forProcessing(); }},
        {"N temporal", 3, [](ChannelSettings& s) { s.motionHarden = 0.5f, s.temporalStrength = 0.6f, s.deflickerStrength = 0.4f, s.flickerHold = 2, s.guidedUpsample = false, s.captureColor = "full"; }},
        {"N colour", 3, [](ChannelSettings& s) { s.backgroundMode = BackgroundMode::color, s.backgroundColor = {0.2f, 0.4f, 0.9f, 0.7f}, s.solidMask = false; }},
    };
}

class GlBackendRoute : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(GlBackendRoute, EveryRouteMatchesTheReferenceFrameByFrame) {
    const auto [W, H] = GetParam();
    for (const auto& c : glRouteCases()) {
        // Only the standard route also runs the transition, which adds the crossfade pass to its
        // chain.
        const bool crossfade = c.route == 3;
        SCOPED_TRACE(c.name);
        const auto expected = renderRoute(std::make_shared<ReferenceBackend>(), c, W, H, crossfade);
        const auto actual = renderRoute(sharedBackend(), c, W, H, crossfade);
        // Stops here on a mismatch, since the loop below indexes expected by the frame count of
        // actual.
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t f = 0; f < actual.size(); ++f) {
            int worst = 0;
            for (size_t i = 0; i < actual[f].size(); ++i)
                worst = std::max(worst, std::abs(int(actual[f][i]) - int(expected[f][i])));
            // Two byte steps are allowed for the whole chain of passes. Checking each frame
            // separately shows whether an error is there from the start or builds up through the
            // temporal history.
            EXPECT_LE(worst, 2) << "frame " << f;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, GlBackendRoute, ::testing::Values(std::pair{160, 90}, std::pair{97, 61}));

}  // namespace
}  // namespace veltrin
