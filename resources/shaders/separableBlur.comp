// One axis of a normalised Gaussian of radius ceil(3 sigma), edges mirrored, every channel.
layout(binding = 0) uniform sampler2D source;
layout(binding = 1) writeonly uniform image2D target;

void main() {
    ivec2 p = texel();
    if (outside(p, imageSize(target))) return;
    float sigma = floatAt(0, 0.0);
    bool alongRows = intAt(1, 0) == 1;
    if (!(sigma > minimumBlurSigma)) {
        imageStore(target, p, fetchClamped(source, p));
        return;
    }
    int radius = blurRadius(sigma);
    float total = 1.0;
    for (int i = 1; i <= radius; ++i) total += 2.0 * exp(-float(i * i) / (2.0 * sigma * sigma));
    ivec2 size = textureSize(source, 0);
    vec4 sum = texelFetch(source, p, 0) / total;
    for (int i = 1; i <= radius; ++i) {
        float w = exp(-float(i * i) / (2.0 * sigma * sigma)) / total;
        vec4 a, b;
        if (alongRows) {
            a = texelFetch(source, ivec2(mirrorIndex(p.x - i, size.x), p.y), 0);
            b = texelFetch(source, ivec2(mirrorIndex(p.x + i, size.x), p.y), 0);
        } else {
            a = texelFetch(source, ivec2(p.x, mirrorIndex(p.y - i, size.y)), 0);
            b = texelFetch(source, ivec2(p.x, mirrorIndex(p.y + i, size.y)), 0);
        }
        sum += w * (a + b);
    }
    imageStore(target, p, sum);
}
