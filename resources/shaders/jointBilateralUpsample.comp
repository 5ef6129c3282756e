// Guided-filter upsampling in four stages (the stage number is a second uniform block):
// 0 (I, p, I², I p) at the low-luma size; 1 (a, b) from their box means; 2 the box means of
// a and b; 3 the full-size alpha clamp(A Y + B).
layout(std140, binding = 1) uniform Stage { int stage; };
layout(binding = 0) uniform sampler2D mask;
layout(binding = 1) uniform sampler2D lowLuma;
layout(binding = 2) uniform sampler2D fullLuma;
layout(binding = 3) writeonly uniform image2D alpha;
layout(binding = 5) uniform sampler2D first;
layout(binding = 6) uniform sampler2D second;
layout(binding = 5, rgba32f) uniform image2D firstImage;
layout(binding = 6, rgba32f) uniform image2D secondImage;

vec4 boxMean(sampler2D plane, ivec2 p, int radius) {
    ivec2 size = textureSize(plane, 0);
    ivec2 lo = max(p - radius, ivec2(0));
    ivec2 hi = min(p + radius, size - 1);
    vec4 sum = vec4(0.0);
    for (int j = lo.y; j <= hi.y; ++j)
        for (int i = lo.x; i <= hi.x; ++i) sum += texelFetch(plane, ivec2(i, j), 0);
    return sum / float((hi.x - lo.x + 1) * (hi.y - lo.y + 1));
}

void main() {
    ivec2 p = texel();
    ivec2 low = textureSize(lowLuma, 0);
    float sigma = max(floatAt(0, 0.08), 1e-3);
    int radius = clamp(intAt(1, 3), 1, 4);
    if (stage < 3) {
        if (p.x >= low.x || p.y >= low.y) return;
        if (stage == 0) {
            float I = texelFetch(lowLuma, p, 0).r;
            ivec2 maskSize = textureSize(mask, 0);
            float m = maskSize == low ? texelFetch(mask, p, 0).r
                                      : sampleBilinear(mask, vec2((float(p.x) + 0.5) * float(maskSize.x) / float(low.x),
                                                                  (float(p.y) + 0.5) * float(maskSize.y) / float(low.y))).r;
            imageStore(firstImage, p, vec4(I, m, I * I, I * m));
        } else if (stage == 1) {
            vec4 mean = boxMean(first, p, radius);
            float variance = mean.z - mean.x * mean.x;
            float covariance = mean.w - mean.x * mean.y;
            float a = covariance / (max(variance, 0.0) + sigma * sigma);
            imageStore(secondImage, p, vec4(a, mean.y - a * mean.x, 0.0, 0.0));
        } else {
            imageStore(firstImage, p, boxMean(second, p, radius));
        }
        return;
    }
    ivec2 outSize = imageSize(alpha);
    if (outside(p, outSize)) return;
    vec2 scale = vec2(low) / vec2(outSize);
    vec2 ab = sampleBilinear(first, (vec2(p) + 0.5) * scale).xy;
    imageStore(alpha, p, vec4(clamp01(ab.x * fetchClamped(fullLuma, p).r + ab.y)));
}
