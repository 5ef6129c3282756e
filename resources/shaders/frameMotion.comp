// Motion from the luma change since the previous frame; the previous luma becomes this one.
layout(binding = 0) uniform sampler2D luma;
layout(binding = 1, r32f) uniform image2D previous;
layout(binding = 2) writeonly uniform image2D motion;

void main() {
    ivec2 p = texel();
    if (outside(p, imageSize(motion))) return;
    float threshold = floatAt(0, 0.06);
    bool reset = intAt(1, 0) != 0;
    float current = fetchClamped(luma, p).r;
    float before = imageLoad(previous, min(p, imageSize(previous) - 1)).r;
    float m = reset ? 0.0 : frameMotionOf(abs(current - before), threshold);
    imageStore(motion, p, vec4(m));
    imageStore(previous, p, vec4(current));
}
