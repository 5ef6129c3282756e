// Hardens the alpha where its 8x8 block moves.
layout(binding = 0) uniform sampler2D alpha;
layout(binding = 1) uniform sampler2D blocks;
layout(binding = 2) writeonly uniform image2D target;

void main() {
    ivec2 p = texel();
    if (outside(p, imageSize(target))) return;
    float strength = clamp01(floatAt(0, 0.0));
    float a = fetchClamped(alpha, p).r;
    float k = strength * clamp01(fetchClamped(blocks, p / 8).r);
    imageStore(target, p, vec4(a + k * (hardened(a) - a)));
}
