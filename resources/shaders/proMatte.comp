// The alpha ramped between low and high, held between the guide's solid and keep values.
layout(binding = 0) uniform sampler2D alpha;
layout(binding = 1) uniform sampler2D guide;
layout(binding = 2) writeonly uniform image2D target;

void main() {
    ivec2 p = texel();
    ivec2 outSize = imageSize(target);
    if (outside(p, outSize)) return;
    float low = floatAt(0, 0.0), high = floatAt(1, 1.0);
    vec2 g = sampleBilinear(guide, (vec2(p) + 0.5) * (vec2(textureSize(guide, 0)) / vec2(outSize))).rg;
    float base = ramp(fetchClamped(alpha, p).r, low, high);
    imageStore(target, p, vec4(min(max(base, g.g), max(g.r, g.g))));
}
