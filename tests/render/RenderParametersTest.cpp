/*
 * Checks how render settings become values a kernel can use: the choice of capture colour matrix,
 * the edge-refine values read from the environment, and the cleaning of non-finite numbers in
 * RenderParameters::from. Bad input is expected to fall back to a default or limit instead of
 * failing.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "render/RenderParameters.h"

namespace veltrin {
namespace {

// A matrix comes back only when the word disagrees with the height: bt601 at 1080 or bt709 at 480.
// The other two pairs and "auto" need no conversion. "full" gives the same range squeeze at both
// heights.
TEST(RenderParameters, CaptureColorMatrixByWordAndHeight) {
    EXPECT_TRUE(captureColorMatrix("bt601", 1080));
    EXPECT_TRUE(captureColorMatrix("bt709", 480));
    EXPECT_FALSE(captureColorMatrix("bt601", 480));
    EXPECT_FALSE(captureColorMatrix("bt709", 1080));
    EXPECT_FALSE(captureColorMatrix("auto", 1080));
    for (int height : {480, 1080}) {
        const auto rows = captureColorMatrix("full", height);
        ASSERT_TRUE(rows);
        for (const auto& row : *rows) {
            // The offset is 16 / 255, and an input of 1 in the three colour channels must reach
            // 235 / 255.
            EXPECT_NEAR(row.w, 0.0627451f, 1e-7);
            EXPECT_NEAR(row.x + row.y + row.z + row.w, 235.0f / 255.0f, 1e-6);
        }
    }
    // BT.601 to BT.709 and back are inverses.
    const auto there = *captureColorMatrix("bt601", 1080), back = *captureColorMatrix("bt709", 480);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Entry (i, j) of the product of the two 3 x 3 parts; the offsets in w are left out.
            float sum = 0;
            for (int k = 0; k < 3; ++k) {
                const Float4& r = there[size_t(i)];
                const float a = k == 0 ? r.x : k == 1 ? r.y : r.z;
                const Float4& c = back[size_t(k)];
                sum += a * (j == 0 ? c.x : j == 1 ? c.y : c.z);
            }
            EXPECT_NEAR(sum, i == j ? 1.0f : 0.0f, 1e-5);
        }
}

TEST(RenderParameters, EdgeRefineReadsTheEnvironmentWithDefaults) {
    ::setenv("VELTRIN_TEST_REFINE", "abc", 1);
    ::setenv("VELTRIN_TEST_RANGE", "2.5", 1);
    ::setenv("VELTRIN_TEST_BIAS", "nan", 1);
    ::unsetenv("VELTRIN_TEST_RING");
    // Text that is no number, a NaN and an unset variable each take their own default, while the
    // valid 2.5 is kept.
    EXPECT_EQ(edgeRefineFromEnvironment("VELTRIN_TEST_REFINE", "VELTRIN_TEST_RANGE", "VELTRIN_TEST_BIAS",
                                        "VELTRIN_TEST_RING"),
              (Float4{1.0f, 2.5f, 0.75f, 3.0f}));
    ::unsetenv("VELTRIN_TEST_REFINE");
    ::unsetenv("VELTRIN_TEST_RANGE");
    ::unsetenv("VELTRIN_TEST_BIAS");
}

TEST(RenderParameters, NonFiniteValuesTakeDefaultsAndNanMixIsZero) {
    ChannelSettings s;
    s.blurSigma = NAN;
    s.spillRadius = INFINITY;
    s.colorGrade.exposure = NAN;
    // Only the NaN component is replaced, by 0; its neighbours keep their values.
    s.backgroundColor = {0.5f, NAN, 0.5f, 0.5f};
    const auto p = RenderParameters::from(s, NAN);
    const ChannelSettings d;
    EXPECT_EQ(p.matteMix, 0.0f);
    EXPECT_EQ(p.settings.blurSigma, d.blurSigma);
    EXPECT_EQ(p.settings.spillRadius, d.spillRadius);
    EXPECT_EQ(p.settings.colorGrade.exposure, 0.0f);
    EXPECT_EQ(p.settings.backgroundColor, (std::vector<float>{0.5f, 0.0f, 0.5f, 0.5f}));
    // A finite mix above the range is limited to 1.
    EXPECT_EQ(RenderParameters::from(s, 2.0f).matteMix, 1.0f);
}

}  // namespace
}  // namespace veltrin
