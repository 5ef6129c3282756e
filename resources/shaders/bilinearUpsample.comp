// Bilinear sample of the mask at the output texel centres, edges clamped.
layout(binding = 0) uniform sampler2D mask;
layout(binding = 1) writeonly uniform image2D alpha;

void main() {
    ivec2 p = texel();
    ivec2 outSize = imageSize(alpha);
    if (outside(p, outSize)) return;
    vec2 scale = vec2(textureSize(mask, 0)) / vec2(outSize);
    imageStore(alpha, p, vec4(clamp01(sampleBilinear(mask, (vec2(p) + 0.5) * scale).r)));
}
