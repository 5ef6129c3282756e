// The pass graph's dependencies, which a backend with explicit barriers places them from.
#include <gtest/gtest.h>

#include "render/CommandBuffer.h"

namespace veltrin {
namespace {

TEST(CommandBuffer, GrowShrinkPassesWriteTheirOutputAndOnlyReadTheMotion) {
    auto make = [](const char* label) { return Texture::create(4, 4, TextureFormat::r32Float, TexelStorage::f32x1, label); };
    auto input = make("in"), middle = make("middle"), output = make("out"), motion = make("motion"), other = make("other");
    CommandBuffer buffer;
    const int rows = buffer.addCompute(Kernel::morphologyStep, 4, 4, {{0, input}, {1, middle}, {2, motion}});
    const int columns = buffer.addCompute(Kernel::morphologyStep, 4, 4, {{0, middle}, {1, output}, {2, motion}});
    const int blur = buffer.addCompute(Kernel::separableBlur, 4, 4, {{0, output}, {1, other}});
    // Another pass reading the same motion into a texture nobody else touches.
    const int unrelated = buffer.addCompute(Kernel::morphologyStep, 4, 4, {{0, other}, {1, make("x")}, {2, motion}});
    const auto& passes = buffer.passes();
    EXPECT_EQ(passes[size_t(columns)].dependencies, std::vector<int>{rows});
    EXPECT_EQ(passes[size_t(blur)].dependencies, std::vector<int>{columns});
    EXPECT_EQ(passes[size_t(unrelated)].dependencies, std::vector<int>{blur});
}

}  // namespace
}  // namespace veltrin
