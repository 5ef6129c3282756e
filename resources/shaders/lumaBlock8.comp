// The mean of each 8x8 block's texels inside the image.
layout(binding = 0) uniform sampler2D luma;
layout(binding = 1) writeonly uniform image2D blocks;

void main() {
    ivec2 p = texel();
    if (outside(p, imageSize(blocks))) return;
    ivec2 size = textureSize(luma, 0);
    float sum = 0.0;
    int count = 0;
    for (int j = p.y * 8; j < min(p.y * 8 + 8, size.y); ++j)
        for (int i = p.x * 8; i < min(p.x * 8 + 8, size.x); ++i, ++count) sum += texelFetch(luma, ivec2(i, j), 0).r;
    imageStore(blocks, p, vec4(count > 0 ? sum / float(count) : 0.0));
}
