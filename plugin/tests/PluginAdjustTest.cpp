// VeltrinAdjust.so in the test host: registration and exports, parameter traffic through
// plugMain, and frames rendered on Mesa's software rasteriser compared with the C++
// reference of the adjustment GLSL within 1/255.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "AdjustTestHost.h"

// Drives the built library through its entry point, as a host would. The fixture makes a new
// instance for each test, so parameter values never pass between tests, while the GL context and
// the loaded library are shared. Frame tests set parameters, send an image through render() or
// process(), and compare the pixels with referenceFrame or with values worked out in the test. The
// last test stays outside the fixture because it needs an older context, so it starts a second
// process and hands it a modified copy of this environment.
extern char** environ;

namespace {

using namespace adjusttest;

// Fills the allocation around the content. A sample that strays outside brings in full red and
// blue, far beyond the tolerance of 1.
const uint8_t kMagenta[4] = {255, 0, 255, 255};

// Indexed by host order. Most sliders rest at 0.5; Deinterlace (15) rests at 1 and Motion
// Threshold (17) at 0.4.
const float defaults[19] = {0.5f, 0.5f, 0.5f, 0, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f,
                      0,    0.5f, 0.5f, 0.5f, 0.5f, 1,   0,    0.4f, 0};

// Premultiplied pixels of every kind: opaque, translucent, a few fully transparent.
Image randomPremultiplied(int width, int height, uint32_t seed) {
    // The fixed seed gives the same image in every run, so a failure can be repeated.
    std::mt19937 noise(seed);
    Image image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = image.at(x, y);
            const int kind = int(noise() % 8);
            // Of the eight kinds, 0 is fully transparent, 1 to 3 are opaque, and 4 to 7 draw an
            // alpha from 1 to 255.
            const int a = kind == 0 ? 0 : kind < 4 ? 255 : int(noise() % 255) + 1;
            // The modulus a + 1 keeps each colour at or below its alpha, as premultiplied pixels
            // require.
            for (int c = 0; c < 3; ++c) p[c] = uint8_t(a ? noise() % (a + 1) : 0);
            p[3] = uint8_t(a);
        }
    return image;
}

Image uniformImage(int width, int height, const uint8_t rgba[4]) {
    Image image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) std::memcpy(image.at(x, y), rgba, 4);
    return image;
}

class PluginAdjust : public ::testing::Test {
protected:
    void SetUp() override {
        // The context comes first because creating the instance uses GL. A failed assertion here
        // makes GoogleTest skip the test body.
        ASSERT_TRUE(sharedContext().current()) << "no EGL context on this machine";
        ASSERT_TRUE(plugin().loaded()) << dlerror();
        instance = plugin().instantiate(16, 16);
        ASSERT_NE(instance, nullptr);
    }
    void TearDown() override {
        // TearDown runs even after SetUp has failed, when there may be no instance.
        if (instance) plugin().destroy(instance);
    }

    void setAll(const float v[19]) {
        // A fatal failure here returns from setAll only; the calling test goes on.
        for (FFUInt32 i = 0; i < 19; ++i) ASSERT_EQ(plugin().set(instance, i, v[i]), FF_SUCCESS);
    }

    /// Runs one frame of `input` into a target of `width` x `height` cleared to opaque blue.
    FFResult process(FFGLTextureStruct* input, int width, int height, Image& out) {
        Target target(width, height);
        target.bindAndClear(0, 0, 1, 1);
        FFGLTextureStruct* inputs[1] = {input};
        // A null `input` turns into a frame with zero textures and no list.
        ProcessOpenGLStruct frame{input ? 1u : 0u, input ? inputs : nullptr, target.framebuffer()};
        const FFResult result = plugin().call(FF_PROCESS_OPENGL, mixed(&frame), instance).UInt32;
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        // Read back on failure too, so a test can see whether a failed frame touched the target.
        out = target.read();
        return result;
    }

    /// `content` in an allocation of `allocWidth` x `allocHeight`, into a target its own size.
    Image render(const Image& content, int allocWidth, int allocHeight) {
        InputTexture texture(content, allocWidth, allocHeight, kMagenta);
        Image out;
        EXPECT_EQ(process(&texture.record(), content.width, content.height, out), FF_SUCCESS);
        return out;
    }

    FFInstanceID instance = nullptr;
};

TEST_F(PluginAdjust, RegistersAsAnEffectWithOneInputAndExportsOnlyPlugMain) {
    const auto* info = static_cast<const PluginInfoStruct*>(plugin().call(FF_GET_INFO, mixed(FFUInt32(0))).PointerValue);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::string(info->PluginUniqueID, 4), "QV72");
    // The name field is compared at its full 16 bytes: 14 characters and two zero bytes of
    // padding. The explicit length keeps those zeros in the expected string.
    EXPECT_EQ(std::string(info->PluginName, 16), std::string("Veltrin Adjust\0\0", 16));
    EXPECT_EQ(info->APIMajorVersion, 2u);
    EXPECT_EQ(info->APIMinorVersion, 1u);
    EXPECT_EQ(info->PluginType, FF_EFFECT);
    const auto* extended =
        static_cast<const PluginExtendedInfoStruct*>(plugin().call(FF_GET_EXTENDED_INFO, mixed(FFUInt32(0))).PointerValue);
    ASSERT_NE(extended, nullptr);
    EXPECT_EQ(extended->PluginMajorVersion, 1u);
    EXPECT_EQ(extended->PluginMinorVersion, 0u);
    EXPECT_STREQ(extended->Description, "Bo thanh chinh anh kieu Calderline - tha len clip Syphon/NDI");
    EXPECT_STREQ(extended->About, "Ordwell Team");
    EXPECT_EQ(extended->FreeFrameExtendedDataSize, 0u);
    EXPECT_EQ(plugin().callValue(FF_GET_PLUGIN_CAPS, FF_CAP_MINIMUMINPUTFRAMES), 1u);
    EXPECT_EQ(plugin().callValue(FF_GET_PLUGIN_CAPS, FF_CAP_MAXIMUMINPUTFRAMES), 1u);
    // The classes stay inside the library: another plug-in may carry its own of the same name.
    EXPECT_EQ(dlsym(plugin().library(), "_ZN15CFFGLPluginInfo10RegisteredEv"), nullptr);
    EXPECT_EQ(dlsym(plugin().library(), "_ZTV12PluginAdjust"), nullptr);
}

// The codes and results a host sends and expects, written as the published numbers rather
// than through our own names, so that a wrong constant in our interface cannot go unnoticed.
TEST_F(PluginAdjust, AnswersTheFunctionCodesHostsSendByTheirPublishedNumbers) {
    const FFUInt32 fail = 0xFFFFFFFFu;
    EXPECT_EQ(plugin().callValue(34, 0), 0u);  // initialise
    struct Case {
        FFUInt32 code, input, expected;
    };
    const Case answers[] = {
        {10, 5, 1}, {10, 10, 1}, {10, 11, 1},  // capabilities: set time, minimum and maximum inputs
        {10, 4, 0},                            // the 1.x GL capability is not one of ours
        {4, 0, 19},                            // number of parameters
        {15, 16, 11}, {15, 17, 10},            // types: option, standard
        {31, 16, 2},                           // elements of "Deint Auto"
        {1, 0, fail}, {3, 0, fail}, {11, 0, fail}, {12, 0, fail}, {14, 0, fail},  // retired 1.x calls
    };
    // Sent without an instance: these answers concern the plug-in as a whole.
    for (const Case& c : answers) EXPECT_EQ(plugin().callValue(c.code, c.input), c.expected) << c.code << "/" << c.input;

    GetParameterElementNameStruct element{16, 1};
    EXPECT_STREQ(static_cast<const char*>(plugin().call(35, mixed(&element)).PointerValue), "Auto (motion)");
    GetParameterElementValueStruct value{15, 1};
    EXPECT_EQ(asFloat(plugin().call(36, mixed(&value)).UInt32), 1.0f);
    // Text results are a null pointer when there is none: hosts test the pointer, not FF_FAIL.
    EXPECT_EQ(plugin().call(5, mixed(FFUInt32(19))).PointerValue, nullptr);
    // "Deint Auto" has two elements, so index 2 is the first one past the end.
    element = {16, 2};
    EXPECT_EQ(plugin().call(35, mixed(&element)).PointerValue, nullptr);
    EXPECT_EQ(plugin().call(33, mixed(FFUInt32(0))).PointerValue, nullptr);
    EXPECT_EQ(plugin().call(7, mixed(FFUInt32(19)), instance).PointerValue, nullptr);

    double time = 12.5;
    SetBeatinfoStruct beat{120.0f, 0.25f};
    SetHostinfoStruct host{"test host", "1.0"};
    // The inputs point at the locals above, which outlive the loop.
    const std::pair<FFUInt32, FFMixed> perInstance[] = {{20, mixed(&time)}, {21, mixed(FFUInt32(0))},
                                                        {22, mixed(FFUInt32(0))}, {38, mixed(&beat)},
                                                        {39, mixed(&host)}, {40, mixed(FFUInt32(48000))}};
    // Each code is sent twice with the same input: it succeeds with an instance and fails without
    // one.
    for (const auto& [code, input] : perInstance) {
        EXPECT_EQ(plugin().call(code, input, instance).UInt32, 0u) << code;
        EXPECT_EQ(plugin().call(code, input).UInt32, fail) << code << " without an instance";
    }
}

TEST_F(PluginAdjust, ListsNineteenParametersWithoutTheExtras) {
    const char* expected[19] = {"Brightness", "Contrast", "Saturation", "Levels", "Temperature", "Tint", "Gamma",
                                "Gain R", "Gain G", "Gain B", "Invert", "V Offset", "H Offset", "Scale H",
                                "Scale V", "Deinterlace", "Deint Auto", "Motion Threshold", "Sharpness"};
    ASSERT_EQ(plugin().callValue(FF_GET_NUM_PARAMETERS, 0), 19u);
    for (FFUInt32 i = 0; i < 19; ++i) {
        EXPECT_EQ(plugin().name(i), expected[i]);
        // Exact comparison works even for 0.4, because the bits of the float travel unchanged.
        EXPECT_EQ(asFloat(plugin().callValue(FF_GET_PARAMETER_DEFAULT, i)), defaults[i]) << i;
        EXPECT_EQ(plugin().get(instance, i), defaults[i]) << i;
    }
    EXPECT_EQ(plugin().name(19), "");
    EXPECT_EQ(plugin().callValue(FF_GET_PARAMETER_TYPE, 10), FF_TYPE_OPTION);
    EXPECT_EQ(plugin().callValue(FF_GET_PARAMETER_TYPE, 17), FF_TYPE_STANDARD);
    EXPECT_EQ(plugin().callValue(FF_GET_NUM_PARAMETER_ELEMENTS, 16), 2u);
    GetParameterElementNameStruct element{10, 1};
    const FFMixed name = plugin().call(FF_GET_PARAMETER_ELEMENT_NAME, mixed(&element));
    // Fatal, so that a failure code is not used as a text pointer below.
    ASSERT_NE(name.UInt32, FF_FAIL);
    EXPECT_STREQ(static_cast<const char*>(name.PointerValue), "Invert");
    GetParameterElementValueStruct value{15, 1};
    EXPECT_EQ(asFloat(plugin().call(FF_GET_PARAMETER_ELEMENT_VALUE, mixed(&value)).UInt32), 1.0f);
}

TEST_F(PluginAdjust, AnswersOutOfRangeIndexesAndKeepsNaNAsReceived) {
    // 19 is the first index past the end. Writing there fails, while reading gives 0.
    for (FFUInt32 index : {19u, 20u, 1000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(plugin().set(instance, index, 0.5f), FF_FAIL) << index;
        EXPECT_EQ(plugin().get(instance, index), 0.0f) << index;
    }
    EXPECT_EQ(plugin().set(instance, 0, std::numeric_limits<float>::quiet_NaN()), FF_SUCCESS);
    EXPECT_TRUE(std::isnan(plugin().get(instance, 0)));
    EXPECT_EQ(plugin().set(instance, 1, 2.0f), FF_SUCCESS);
    EXPECT_EQ(plugin().get(instance, 1), 2.0f);
}

TEST_F(PluginAdjust, IsTheIdentityAtTheDefaultsAndSamplesOnlyTheContent) {
    // Content of 12 x 6 in an allocation of 16 x 8 uses 0.75 of each axis. The target has the
    // content's size, so pixel centres meet texel centres: 0.5 / 12 * 0.75 * 16 = 0.5.
    const Image content = randomPremultiplied(12, 6, 1);
    const Image out = render(content, 16, 8);
    EXPECT_LE(maxDifference(out, content), 1);
    EXPECT_LE(maxDifference(out, referenceFrame(Settings::from(defaults), content)), 1);
}

TEST_F(PluginAdjust, MatchesTheReferenceForColourSettings) {
    struct Case {
        const char* what;
        // Only the parameters that differ from the defaults are listed.
        std::vector<std::pair<FFUInt32, float>> set;
    };
    const Case cases[] = {
        {"brightness and contrast", {{0, 0.7f}, {1, 0.8f}}},
        {"saturation and gamma", {{2, 0.1f}, {6, 0.2f}}},
        {"legal range and gains", {{3, 1}, {7, 0.6f}, {8, 0.45f}, {9, 0.3f}}},
        {"temperature, tint, invert", {{4, 0.9f}, {5, 0.2f}, {10, 1}}},
        {"everything at an end", {{0, 0}, {1, 1}, {2, 1}, {6, 1}, {4, 0}, {5, 1}}},
    };
    const Image content = randomPremultiplied(10, 6, 2);
    for (const Case& c : cases) {
        float v[19];
        std::copy(std::begin(defaults), std::end(defaults), v);
        for (const auto& [index, value] : c.set) v[index] = value;
        // Writes all 19 values, because the cases share one instance and would otherwise inherit
        // settings from the case before.
        setAll(v);
        EXPECT_LE(maxDifference(render(content, 16, 8), referenceFrame(Settings::from(v), content)), 1) << c.what;
    }
}

TEST_F(PluginAdjust, SharpensAgainstTheMeanOfTheFourNeighbours) {
    const Image content = randomPremultiplied(8, 6, 5);
    for (float sharpness : {0.0005f, 0.3f, 1.0f}) {  // the first stays below the 0.001 switch
        float v[19];
        std::copy(std::begin(defaults), std::end(defaults), v);
        v[18] = sharpness;
        v[1] = 0.25f;  // lower contrast shows a colour left above its alpha
        setAll(v);
        // The content fills the allocation here, so reads beyond the border clamp to the same
        // texels as in the reference and never reach magenta.
        EXPECT_LE(maxDifference(render(content, 8, 6), referenceFrame(Settings::from(v), content)), 1) << sharpness;
    }
}

TEST_F(PluginAdjust, KeepsTransparentPixelsTransparent) {
    // Invert is on, which turns black into white. A transparent pixel would light up if the result
    // were not multiplied by its alpha.
    const float extreme[19] = {1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 0.5f, 0.5f, 0.5f, 0.5f, 1, 0, 0.4f, 0};
    setAll(extreme);
    Image content = randomPremultiplied(8, 4, 3);
    // Guarantees a whole transparent row, whatever the random image contains.
    for (int x = 0; x < 8; ++x) std::memset(content.at(x, 1), 0, 4);
    const Image out = render(content, 8, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            if (content.at(x, y)[3] == 0) {
                // No tolerance here: anything multiplied by an alpha of 0 is exactly 0.
                for (int c = 0; c < 4; ++c) EXPECT_EQ(out.at(x, y)[c], 0) << x << "," << y;
            }
}

TEST_F(PluginAdjust, SanitisesNonFiniteValuesBeforeTheShader) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The four options (3, 10, 15, 16) keep their default values and every slider is non-finite.
    // If each slider falls back to its default, the frame is the identity.
    const float bad[] = {nan, inf, nan, 0, -inf, nan, inf, nan, inf, -inf, 0, nan, inf, -inf, nan, 1, 0, nan, nan};
    setAll(bad);
    const Image content = randomPremultiplied(8, 4, 4);
    // Compared with the content itself, since Settings::from would carry the NaNs into the
    // reference.
    EXPECT_LE(maxDifference(render(content, 8, 4), content), 1);
    EXPECT_TRUE(std::isnan(plugin().get(instance, 0)));
    EXPECT_EQ(plugin().get(instance, 1), inf);
}

TEST_F(PluginAdjust, SamplesOnlyTheContentOfALargerAllocation) {
    // 1920 x 1080 in 2048 x 2048: MaxUV (0.9375, 0.52734375). Blocks of 8 texels, so each
    // output pixel of a 64 x 36 target lands well inside one.
    Image content(1920, 1080);
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x) {
            uint8_t* p = content.at(x, y);
            // There are 240 blocks across and 135 up, both below 251, so red and green never wrap
            // and each block has a colour of its own.
            p[0] = uint8_t((x / 8) % 251);
            p[1] = uint8_t((y / 8) % 251);
            p[2] = uint8_t(((x / 8) * 7 + (y / 8) * 3) % 251);
            p[3] = 255;
        }
    InputTexture texture(content, 2048, 2048, kMagenta);
    Image out;
    ASSERT_EQ(process(&texture.record(), 64, 36, out), FF_SUCCESS);
    Image expected(64, 36);
    for (int y = 0; y < 36; ++y)
        for (int x = 0; x < 64; ++x) {
            // Each output pixel spans 1920 / 64 = 30 texels. The first centre gives 0.5 / 64 *
            // 0.9375 * 2048 = 15, the next 45, each inside a block of 8.
            const float u = (x + 0.5f) / 64 * 0.9375f, v = (y + 0.5f) / 36 * 0.52734375f;
            std::memcpy(expected.at(x, y), content.at(int(u * 2048), int(v * 2048)), 4);
        }
    EXPECT_LE(maxDifference(out, expected), 1);
}

TEST_F(PluginAdjust, ShrinksToTheCentralQuarterWithScaleAtItsMinimum) {
    // Scale 0 stands for a factor of 0.25 on each axis.
    ASSERT_EQ(plugin().set(instance, 13, 0.0f), FF_SUCCESS);
    ASSERT_EQ(plugin().set(instance, 14, 0.0f), FF_SUCCESS);
    const uint8_t green[4] = {10, 200, 30, 255};
    InputTexture texture(uniformImage(16, 16, green), 16, 16, kMagenta);
    Image out;
    ASSERT_EQ(process(&texture.record(), 16, 16, out), FF_SUCCESS);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // A quarter of 16 is 4 pixels, centred on 6 to 9. The centre of pixel 6 maps to (6.5 /
            // 16 - 0.5) / 0.25 + 0.5 = 0.125, inside the image; pixel 5 maps to -0.125, outside.
            const bool inside = x >= 6 && x < 10 && y >= 6 && y < 10;
            const uint8_t* p = out.at(x, y);
            // Outside the image the plug-in has to write transparent black; neither the blue clear
            // colour nor magenta may remain.
            for (int c = 0; c < 4; ++c) EXPECT_EQ(p[c], inside ? green[c] : 0) << x << "," << y;
        }
}

TEST_F(PluginAdjust, DeinterlacesOddRowsByModeAndMotionThreshold) {
    // Even rows red 40; odd rows 40 more by 0, 1, 77 and 179 steps in the four columns.
    const int steps[4] = {0, 1, 77, 179};
    Image content(4, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 4; ++x) {
            uint8_t* p = content.at(x, y);
            p[0] = uint8_t(40 + (y % 2 ? steps[x] : 0));
            p[1] = 90;
            p[2] = 20;
            p[3] = 255;
        }
    struct Case {
        const char* what;
        float deinterlace, automatic, threshold;
        std::vector<bool> replaced;  // per column, on odd rows below the top one
    };
    const Case cases[] = {
        {"weave", 1, 0, 0.4f, {false, false, false, false}},
        {"bob", 0, 0, 0.4f, {true, true, true, true}},
        {"motion at threshold 0", 1, 1, 0.0f, {false, true, true, true}},
        {"motion at threshold 1", 0, 1, 1.0f, {false, false, false, true}},
    };
    for (const Case& c : cases) {
        float v[19];
        std::copy(std::begin(defaults), std::end(defaults), v);
        v[15] = c.deinterlace;
        v[16] = c.automatic;
        v[17] = c.threshold;
        setAll(v);
        const Image out = render(content, 4, 8);
        EXPECT_LE(maxDifference(out, referenceFrame(Settings::from(v), content)), 1) << c.what;
        // Row 7 is left out because its upper neighbour clamps to itself. In the last column that
        // would average 219 and 40, not two rows of 40. The reference comparison above still
        // covers it.
        for (int y = 1; y < 7; y += 2)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(out.at(x, y)[0], c.replaced[x] && steps[x] ? 40 : content.at(x, y)[0])
                    << c.what << " at " << x << "," << y;
    }
}

TEST_F(PluginAdjust, FailsAFrameWithoutInputOrWithAnEmptyAllocation) {
    Image out;
    EXPECT_EQ(process(nullptr, 4, 4, out), FF_FAIL);
    const uint8_t blue[4] = {0, 0, 255, 255};
    // The target still holds its clear colour, so the failed frame drew nothing.
    EXPECT_EQ(maxDifference(out, uniformImage(4, 4, blue)), 0);

    const uint8_t grey[4] = {128, 128, 128, 255};
    InputTexture texture(uniformImage(4, 4, grey), 4, 4, kMagenta);
    // 0 gives no size to divide by, and 0xFFFFFFFF turns into -1 when taken as a signed size.
    for (FFUInt32 allocation : {0u, 0xFFFFFFFFu}) {
        // Works on a copy, so only one dimension is wrong at a time and the real texture stays
        // intact.
        FFGLTextureStruct record = texture.record();
        record.HardwareWidth = allocation;
        EXPECT_EQ(process(&record, 4, 4, out), FF_FAIL) << allocation;
        record = texture.record();
        record.HardwareHeight = allocation;
        EXPECT_EQ(process(&record, 4, 4, out), FF_FAIL) << allocation;
        EXPECT_EQ(maxDifference(out, uniformImage(4, 4, blue)), 0);
    }
    // Calls the plug-in directly, because process() never announces a texture it does not have.
    // First the list itself is null, then its only entry.
    ProcessOpenGLStruct nullFirst{1, nullptr, 0};
    FFGLTextureStruct* none[1] = {nullptr};
    EXPECT_EQ(plugin().call(FF_PROCESS_OPENGL, mixed(&nullFirst), instance).UInt32, FF_FAIL);
    nullFirst.inputTextures = none;
    EXPECT_EQ(plugin().call(FF_PROCESS_OPENGL, mixed(&nullFirst), instance).UInt32, FF_FAIL);
}

TEST_F(PluginAdjust, KeepsItsValuesWhenTheHostResizes) {
    // 0.25 differs from the default 0.5, so a reset to the defaults would be noticed.
    ASSERT_EQ(plugin().set(instance, 2, 0.25f), FF_SUCCESS);
    // The host resizes and draws again; the stored value stays.
    FFGLViewportStruct viewport{0, 0, 8, 8};
    EXPECT_EQ(plugin().call(FF_RESIZE, mixed(&viewport), instance).UInt32, FF_SUCCESS);
    EXPECT_EQ(plugin().get(instance, 2), 0.25f);
}

// A context below 4.1 is only to be had in a fresh process: Mesa reads its version override
// once. The test runs itself again in one, where the check happens.
TEST(PluginAdjustOldContext, FailsInitialisationAndLeavesNoGLObject) {
    // The variable marks the child process. Without it, the child would start another child and
    // never reach the checks.
    if (!std::getenv("VELTRIN_ADJUST_OLD_GL")) {
        char self[4096] = {};
        // readlink writes no terminator. The zero-filled buffer and the size reduced by one supply
        // it.
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        // Limits the child to this one test. The string is not const because argv takes pointers
        // to modifiable characters.
        std::string filter = "--gtest_filter=PluginAdjustOldContext.*";
        char* argv[] = {self, filter.data(), nullptr};
        std::vector<std::string> settings = {"VELTRIN_ADJUST_OLD_GL=1", "MESA_GL_VERSION_OVERRIDE=3.3",
                                             "MESA_GLSL_VERSION_OVERRIDE=330"};
        std::vector<char*> env;
        // The settings go ahead of the inherited variables, so a lookup from the front finds them
        // first. The pointers stay valid because `settings` is not changed before the spawn.
        for (std::string& s : settings) env.push_back(s.data());
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.push_back(nullptr);
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, self, nullptr, nullptr, argv, env.data()), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Both conditions are needed: a child killed by a signal has no exit status to trust.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed";
        // The parent stops here, since its own process does not have the version override.
        return;
    }
    EglContext context(3, 3);
    ASSERT_TRUE(context.current());
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    // Confirms the premise first: 3.3 gives 33, below 41. With a newer context the instance could
    // succeed and the check below would mean nothing.
    ASSERT_LT(major * 10 + minor, 41) << "the version override did not take";
    ASSERT_TRUE(plugin().loaded());
    EXPECT_EQ(plugin().instantiate(16, 16), nullptr);
    // The test makes no shader, program, buffer or vertex array itself, so any live name would
    // have come from the failed initialisation. A fresh context hands out low names first.
    for (GLuint n = 1; n < 32; ++n)
        EXPECT_FALSE(glIsShader(n) || glIsProgram(n) || glIsBuffer(n) || glIsVertexArray(n)) << n;
}

}  // namespace
