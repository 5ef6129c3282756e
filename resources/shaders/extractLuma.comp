// BT.709 luma of the picture; at another size, the mean over the input texels each
// output texel covers.
layout(binding = 0) uniform sampler2D picture;
layout(binding = 1) writeonly uniform image2D luma;

void main() {
    ivec2 p = texel();
    ivec2 outSize = imageSize(luma);
    if (outside(p, outSize)) return;
    ivec2 inSize = textureSize(picture, 0);
    float value;
    if (inSize == outSize) {
        value = luma709(texelFetch(picture, p, 0).rgb);
    } else {
        int y0 = p.y * inSize.y / outSize.y;
        int y1 = min(max(y0 + 1, (p.y + 1) * inSize.y / outSize.y), inSize.y);
        int x0 = p.x * inSize.x / outSize.x;
        int x1 = min(max(x0 + 1, (p.x + 1) * inSize.x / outSize.x), inSize.x);
        float sum = 0.0;
        for (int j = y0; j < y1; ++j)
            for (int i = x0; i < x1; ++i) sum += luma709(texelFetch(picture, ivec2(i, j), 0).rgb);
        value = sum / float(max((y1 - y0) * (x1 - x0), 1));
    }
    imageStore(luma, p, vec4(value));
}
