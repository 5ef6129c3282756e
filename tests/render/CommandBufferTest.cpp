// The pass graph's dependencies, which a backend with explicit barriers places them from.
#include <gtest/gtest.h>

#include <memory>

#include "render/CommandBuffer.h"

namespace veltrin {
namespace {

// The passes form a chain through their textures: rows writes middle, columns reads it and writes
// output, blur reads output and writes other. The motion texture hangs on three passes but is read
// by each, so it must add no edge between them.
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
    // This pass reads other, which blur wrote, so blur is its one dependency. Were slot 2 of a
    // morphology step counted as a write, the earlier passes sharing motion would turn up in this
    // list too.
    EXPECT_EQ(passes[size_t(unrelated)].dependencies, std::vector<int>{blur});
}


TEST(CommandBuffer, ResetRecordsAgainWithoutTheOldBindingsAndKeepsLastingHandlers) {
    auto make = [](const char* label) { return Texture::create(4, 4, TextureFormat::r32Float, TexelStorage::f32x1, label); };
    auto input = make("in"), output = make("out");
    // A weak pointer sees whether the buffer still owns the texture without keeping it alive
    // itself.
    std::weak_ptr<Texture> weakInput = input;
    CommandBuffer buffer;
    int lasting = 0, once = 0;
    buffer.addLastingCompletedHandler([&](CommandBuffer&) { ++lasting; });
    buffer.addCompletedHandler([&](CommandBuffer&) { ++once; });
    buffer.addCompute(Kernel::matteLevels, 4, 4, {{0, input}, {1, output}});
    buffer.addCopy(output, make("copy"));
    // No backend is involved: the test plays its part by calling markCommitted() and complete()
    // itself.
    buffer.markCommitted();
    EXPECT_FALSE(buffer.reset()) << "a committed buffer is the backend's until it completes";
    EXPECT_EQ(buffer.passes().size(), 2u);
    buffer.complete(1.0, 2.0);
    EXPECT_TRUE(buffer.reset());
    EXPECT_EQ(buffer.status(), CommandBuffer::Status::recording);
    EXPECT_TRUE(buffer.passes().empty());
    // The test's own reference must go first, or the texture would stay alive whatever the buffer
    // did.
    input.reset();
    EXPECT_TRUE(weakInput.expired()) << "a reset buffer keeps no texture of the finished frame alive";

    // The next frame's graph: fresh dependencies, no binding of the old one.
    auto other = make("other");
    // The first graph wrote output as well. A record of that writer surviving reset() would give
    // this pass a dependency, so the empty list below proves it was dropped.
    const int first = buffer.addCompute(Kernel::solidify, 4, 4, {{0, other}, {1, output}});
    const int second = buffer.addCompute(Kernel::matteLevels, 4, 4, {{0, output}, {1, other}});
    ASSERT_EQ(buffer.passes().size(), 2u);
    EXPECT_EQ(buffer.passes()[size_t(first)].kernel, Kernel::solidify);
    EXPECT_EQ(buffer.passes()[size_t(first)].textures.size(), 2u);
    EXPECT_TRUE(buffer.passes()[size_t(first)].dependencies.empty());
    EXPECT_EQ(buffer.passes()[size_t(second)].dependencies, std::vector<int>{first});
    buffer.markCommitted();
    buffer.complete(3.0, 4.0);
    // The buffer completed twice: the lasting handler ran both times, the plain one just for the
    // first graph.
    EXPECT_EQ(lasting, 2);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(buffer.gpuStartTime(), 3.0);
}

}  // namespace
}  // namespace veltrin
