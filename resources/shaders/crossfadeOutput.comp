// new (1 - mix) + old mix, the old picture stretched over the whole output.
layout(binding = 0) uniform sampler2D fresh;
layout(binding = 1) uniform sampler2D old;
layout(binding = 2) writeonly uniform image2D target;

void main() {
    ivec2 p = texel();
    ivec2 outSize = imageSize(target);
    if (outside(p, outSize)) return;
    float mixAmount = clamp01(floatAt(0, 0.0));
    ivec2 oldSize = textureSize(old, 0);
    vec4 o = oldSize == outSize ? texelFetch(old, p, 0) : sampleBilinear(old, (vec2(p) + 0.5) * (vec2(oldSize) / vec2(outSize)));
    imageStore(target, p, fetchClamped(fresh, p) * (1.0 - mixAmount) + o * mixAmount);
}
