// The adjustment block on its own: parameter layout with and without the extras and at an
// offset, routing of indexes outside the block, change notification, and the mapping of
// stored values to uniforms including the sanitising of non-finite values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "AdjustBase.h"

namespace {

// Exercises the parameter block directly, with no GL context and no plug-in library. Block makes
// the abstract hooks concrete and records the change notifications it receives; BlockWithOwn puts
// a parameter in front so the block starts at index 1. Tests write through SetFloatParameter and
// then look at two separate results: the raw stored value from GetFloatParameter and the mapped
// one from ComputeAdjustUniforms. Blocks are built inside the tests, so no values carry over from
// one test to the next.
class Block : public AdjustBase {
public:
    // The parameters are declared here, so a Block answers index and name queries as soon as it is
    // built.
    Block(uint32_t first, bool extras) : AdjustBase(first, extras) { DeclareAdjustParams(); }
    // Appends in call order, so a test can check how many notifications came as well as their kind
    // and value.
    void OnAdjustChanged(AdjustParam kind, float value) override { changes.emplace_back(kind, value); }
    std::vector<std::pair<AdjustParam, float>> changes;
};

// A subclass with a parameter of its own in front of the block.
class BlockWithOwn : public Block {
public:
    BlockWithOwn() : Block(1, false) {}
    // Receives the indexes that the block does not claim. With the block at 1 to 19, that means 0,
    // which is stored, and anything from 20 up, which fails.
    FFResult SetOwnParameter(FFUInt32 index, float value) override {
        if (index != 0) return FF_FAIL;
        own = value;
        return FF_SUCCESS;
    }
    float GetOwnParameter(FFUInt32 index) override { return index == 0 ? own : -1.0f; }
    float own = 0.25f;
};

const std::vector<std::string> kPlainOrder = {
    "Brightness", "Contrast", "Saturation", "Levels",      "Temperature", "Tint",     "Gamma",
    "Gain R",     "Gain G",   "Gain B",     "Invert",      "V Offset",    "H Offset", "Scale H",
    "Scale V",    "Deinterlace", "Deint Auto", "Motion Threshold", "Sharpness"};

// Element i of the result is the name of parameter `first` + i; a `first` at or past the parameter
// count gives an empty list.
std::vector<std::string> names(const AdjustBase& block, FFUInt32 first) {
    std::vector<std::string> out;
    for (FFUInt32 i = first; i < block.GetNumParams(); ++i) out.emplace_back(block.GetParamName(i));
    return out;
}

TEST(AdjustBase, DeclaresNineteenParametersInHostOrderWithoutExtras) {
    Block block(0, false);
    EXPECT_EQ(block.GetNumParams(), 19u);
    EXPECT_EQ(names(block, 0), kPlainOrder);
    // The four options are Levels, Invert, Deinterlace and Deint Auto.
    for (FFUInt32 option : {3u, 10u, 15u, 16u}) EXPECT_EQ(block.GetParamType(option), FF_TYPE_OPTION) << option;
    EXPECT_EQ(block.GetParamType(0), FF_TYPE_STANDARD);
    // Default 1 is the value of the element "Weave (static)", so an untouched block does not
    // interpolate rows.
    EXPECT_EQ(block.GetParamDefault(15), 1.0f);
    EXPECT_FLOAT_EQ(block.GetParamDefault(17), 0.4f);
    EXPECT_EQ(block.GetParamDefault(18), 0.0f);
    ASSERT_EQ(block.GetNumParamElements(15), 2u);
    EXPECT_STREQ(block.GetParamElementName(15, 0), "Bob (movement)");
    EXPECT_STREQ(block.GetParamElementName(15, 1), "Weave (static)");
    EXPECT_EQ(block.GetParamElementValue(15, 1), 1.0f);
    EXPECT_STREQ(block.GetParamElementName(3, 1), "Legal 16-235");
    EXPECT_STREQ(block.GetParamElementName(16, 1), "Auto (motion)");
}

TEST(AdjustBase, PlacesTheExtrasBetweenTheDeinterlaceAndSharpnessParameters) {
    Block block(0, true);
    // Must be fatal: the checks below index `got` up to 20, which needs all 21 names.
    ASSERT_EQ(block.GetNumParams(), 21u);
    const std::vector<std::string> got = names(block, 0);
    EXPECT_EQ(got[15], "Deinterlace");
    EXPECT_EQ(got[16], "SDI Level");
    EXPECT_EQ(got[17], "Deint Auto");
    EXPECT_EQ(got[18], "Motion Threshold");
    EXPECT_EQ(got[19], "Low Latency");
    EXPECT_EQ(got[20], "Sharpness");
    ASSERT_EQ(block.GetNumParamElements(16), 3u);
    EXPECT_STREQ(block.GetParamElementName(16, 2), "Level B");
    EXPECT_EQ(block.GetParamElementValue(16, 2), 2.0f);
    // The extras are stored and read back but feed no uniform.
    EXPECT_EQ(block.SetFloatParameter(16, 2.0f), FF_SUCCESS);
    EXPECT_EQ(block.GetFloatParameter(16), 2.0f);
    AdjustBase::AdjustParam kind;
    // Two extras sit in front of Sharpness, which moves it from 18 to 20. The kind must still come
    // out the same.
    ASSERT_TRUE(block.MapIndex(20, kind));
    EXPECT_EQ(kind, AdjustBase::Sharpness);
}

TEST(AdjustBase, RoutesIndexesOutsideTheBlockToTheSubclass) {
    Block plain(0, false);
    EXPECT_EQ(plain.SetFloatParameter(19, 0.5f), FF_FAIL);
    EXPECT_EQ(plain.GetFloatParameter(19), 0.0f);
    // The largest index would show a range check whose arithmetic wraps around.
    EXPECT_EQ(plain.SetFloatParameter(0xFFFFFFFFu, 0.5f), FF_FAIL);
    EXPECT_EQ(plain.GetFloatParameter(0xFFFFFFFFu), 0.0f);

    // The block's 19 parameters now take indexes 1 to 19, and index 0 belongs to the subclass, 20
    // in total.
    BlockWithOwn offset;
    EXPECT_EQ(offset.GetNumParams(), 20u);
    EXPECT_STREQ(offset.GetParamName(1), "Brightness");
    EXPECT_STREQ(offset.GetParamName(19), "Sharpness");
    // Starts from a value other than the first kind, so a write by a failing MapIndex would show.
    AdjustBase::AdjustParam kind = AdjustBase::Gamma;
    EXPECT_FALSE(offset.MapIndex(0, kind));
    EXPECT_FALSE(offset.MapIndex(20, kind));
    EXPECT_EQ(kind, AdjustBase::Gamma);  // untouched
    EXPECT_EQ(offset.SetFloatParameter(0, 0.75f), FF_SUCCESS);
    EXPECT_EQ(offset.GetFloatParameter(0), 0.75f);
    EXPECT_EQ(offset.GetFloatParameter(1), 0.5f);  // Brightness, not the own value
    EXPECT_EQ(offset.SetFloatParameter(20, 0.75f), FF_FAIL);
    // Neither the subclass's own parameter nor a rejected index is reported as an adjustment
    // change.
    EXPECT_TRUE(offset.changes.empty());
}

TEST(AdjustBase, StoresValuesAsReceivedAndReportsOnlyChanges) {
    Block block(0, false);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(block.SetFloatParameter(1, 0.5f), FF_SUCCESS);  // equal to the stored default
    EXPECT_TRUE(block.changes.empty());
    EXPECT_EQ(block.SetFloatParameter(1, 2.0f), FF_SUCCESS);  // out of range, kept as is
    EXPECT_EQ(block.GetFloatParameter(1), 2.0f);
    EXPECT_EQ(block.SetFloatParameter(1, nan), FF_SUCCESS);
    EXPECT_EQ(block.SetFloatParameter(1, nan), FF_SUCCESS);  // NaN never equals itself
    EXPECT_TRUE(std::isnan(block.GetFloatParameter(1)));
    // The write of 0.5 is not counted; 2.0 and both NaN writes are, which makes three.
    ASSERT_EQ(block.changes.size(), 3u);
    EXPECT_EQ(block.changes[0].first, AdjustBase::Contrast);
    EXPECT_EQ(block.changes[0].second, 2.0f);
    EXPECT_TRUE(std::isnan(block.changes[2].second));
}

TEST(AdjustBase, MapsDefaultsToTheIdentity) {
    const AdjustBase::Uniforms u = Block(0, false).ComputeAdjustUniforms();
    EXPECT_EQ(u.brightness, 0.0f);
    EXPECT_EQ(u.contrast, 1.0f);
    EXPECT_EQ(u.saturation, 1.0f);
    EXPECT_EQ(u.legalRange, 0);
    EXPECT_EQ(u.gamma, 1.0f);
    EXPECT_EQ(u.gain[0], 1.0f);
    EXPECT_EQ(u.gain[2], 1.0f);
    EXPECT_EQ(u.invert, 0);
    EXPECT_EQ(u.offset[0], 0.0f);
    EXPECT_EQ(u.scale[1], 1.0f);
    EXPECT_EQ(u.sharpness, 0.0f);
    // Weave: Deinterlace is 1 and Deint Auto is 0 by default.
    EXPECT_EQ(u.deinterlaceMode, 0);
    EXPECT_FLOAT_EQ(u.motionThreshold, 0.4f);
}

TEST(AdjustBase, MapsTheEndsOfEachRange) {
    struct Case {
        FFUInt32 index;
        float value;
        // A member pointer lets one table reach different fields. It fits the plain float members
        // only, so the array fields scale and offset are checked after the loop.
        float AdjustBase::Uniforms::*field;
        float expected;
    };
    const Case cases[] = {
        {0, 1.0f, &AdjustBase::Uniforms::brightness, 0.5f},
        {0, 0.0f, &AdjustBase::Uniforms::brightness, -0.5f},
        {1, 2.0f, &AdjustBase::Uniforms::contrast, 4.0f},  // out of range passes through
        {4, 1.0f, &AdjustBase::Uniforms::temperature, 1.0f},
        {5, 0.0f, &AdjustBase::Uniforms::tint, -1.0f},
        {6, 0.0f, &AdjustBase::Uniforms::gamma, 3.0f},
        {6, 1.0f, &AdjustBase::Uniforms::gamma, 1.0f / 3.0f},
        {18, 1.0f, &AdjustBase::Uniforms::sharpness, 2.0f},
    };
    for (const Case& c : cases) {
        // A fresh block for each row keeps the other parameters at their defaults.
        Block block(0, false);
        block.SetFloatParameter(c.index, c.value);
        EXPECT_FLOAT_EQ(block.ComputeAdjustUniforms().*c.field, c.expected) << c.index << " = " << c.value;
    }
    // The two axes get opposite ends, so swapped components would show. The vertical offset comes
    // first in host order (11, then 12) but lands in offset[1].
    Block zoom(0, false);
    zoom.SetFloatParameter(13, 1.0f);
    zoom.SetFloatParameter(14, 0.0f);
    zoom.SetFloatParameter(12, 1.0f);  // H Offset
    zoom.SetFloatParameter(11, 0.0f);  // V Offset
    const AdjustBase::Uniforms u = zoom.ComputeAdjustUniforms();
    EXPECT_FLOAT_EQ(u.scale[0], 4.0f);
    EXPECT_FLOAT_EQ(u.scale[1], 0.25f);
    EXPECT_FLOAT_EQ(u.offset[0], 0.5f);
    EXPECT_FLOAT_EQ(u.offset[1], -0.5f);
}

TEST(AdjustBase, ChoosesTheDeinterlaceMode) {
    struct Case {
        float deinterlace, automatic;
        int mode;
    };
    // With automatic on, the mode is 2 whatever the first option says. With it off, 1 gives weave
    // (0) and 0 gives bob (1).
    for (const Case c : {Case{1, 0, 0}, Case{0, 0, 1}, Case{0, 1, 2}, Case{1, 1, 2}}) {
        Block block(0, false);
        block.SetFloatParameter(15, c.deinterlace);
        block.SetFloatParameter(16, c.automatic);
        EXPECT_EQ(block.ComputeAdjustUniforms().deinterlaceMode, c.mode) << c.deinterlace << "/" << c.automatic;
    }
}

TEST(AdjustBase, KeepsNonFiniteValuesOutOfTheUniforms) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Finite itself, but doubling it, as the contrast mapping does, overflows to infinity.
    // Checking only the stored value would not be enough.
    const float huge = std::numeric_limits<float>::max();
    for (float bad : {nan, inf, -inf, huge, -huge}) {
        Block block(0, false);
        for (FFUInt32 i = 0; i < 19; ++i) block.SetFloatParameter(i, bad);
        const AdjustBase::Uniforms u = block.ComputeAdjustUniforms();
        const float all[] = {u.brightness, u.contrast, u.saturation, u.temperature, u.tint, u.gamma,
                             u.gain[0], u.gain[1], u.gain[2], u.offset[0], u.offset[1], u.scale[0],
                             u.scale[1], u.sharpness, u.motionThreshold};
        for (float f : all) EXPECT_TRUE(std::isfinite(f)) << bad;
        // Finite is not sufficient for gamma and scale: an exponential of a hugely negative
        // exponent underflows to 0, and the scale is used as a divisor.
        EXPECT_GT(u.gamma, 0.0f) << bad;
        EXPECT_GT(u.scale[0], 0.0f) << bad;
        EXPECT_GT(u.scale[1], 0.0f) << bad;
        // The stored value stays exactly as received, and NaN needs isnan because it compares
        // unequal to itself.
        EXPECT_TRUE(std::isnan(bad) ? std::isnan(block.GetFloatParameter(0)) : block.GetFloatParameter(0) == bad);
    }
    // A non-finite value counts as the default: NaN brightness is no brightness change.
    Block block(0, false);
    block.SetFloatParameter(0, nan);
    // Infinity falls back to the default 0.4 and is not clamped to an end of the range.
    block.SetFloatParameter(17, inf);
    EXPECT_EQ(block.ComputeAdjustUniforms().brightness, 0.0f);
    EXPECT_FLOAT_EQ(block.ComputeAdjustUniforms().motionThreshold, 0.4f);
}

}  // namespace
