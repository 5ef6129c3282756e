// Views of pixel buffers are recycled between frames: a recycled view must let go of its
// picture when its last holder does, and must not revive earlier weak references.
#include <gtest/gtest.h>

#include <memory>

#include "base/PixelBufferPool.h"
#include "render/Texture.h"

namespace veltrin {
namespace {

TEST(Texture, ReleasedViewLetsItsPictureGoAndAReusedOneStartsAfresh) {
    PixelBufferPool pool(8, 4, PixelFormat::bgra, 0, 1);
    std::weak_ptr<Texture> firstView;
    {
        auto texture = Texture::view(pool.acquire(), TextureFormat::bgra8Unorm, TexelStorage::u8x4, "BGRA");
        ASSERT_TRUE(texture);
        firstView = texture;
        EXPECT_EQ(pool.stats().inUse, 1u);
    }
    EXPECT_TRUE(firstView.expired());
    EXPECT_EQ(pool.stats().inUse, 0u) << "an idle view must not keep its picture out of the pool";

    // The next views (most likely the same objects) describe their own pictures only.
    auto small = PixelBuffer::create(3, 2, PixelFormat::oneComponent8);
    small->row(1)[2] = 255;
    auto texture = Texture::view(small, TextureFormat::r8Unorm, TexelStorage::u8x1, "L008");
    auto again = Texture::view(pool.acquire(), TextureFormat::bgra8Unorm, TexelStorage::u8x4, "BGRA");
    ASSERT_TRUE(texture && again);
    EXPECT_EQ(texture->width(), 3);
    EXPECT_EQ(texture->buffer(), small);
    EXPECT_FLOAT_EQ(texture->read(2, 1), 1.0f);
    EXPECT_EQ(again->width(), 8);
    EXPECT_TRUE(firstView.expired()) << "an earlier weak reference stays expired";
}

}  // namespace
}  // namespace veltrin
