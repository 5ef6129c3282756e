// out = a + strength (1 - motion) (median(a, p1, p2) - a); then p2 = p1, p1 = a.
layout(binding = 0) uniform sampler2D alpha;
layout(binding = 1, r32f) uniform image2D previous1;
layout(binding = 2, r32f) uniform image2D previous2;
layout(binding = 3) writeonly uniform image2D target;
layout(binding = 4) uniform sampler2D motion;

void main() {
    ivec2 p = texel();
    if (outside(p, imageSize(target))) return;
    float strength = clamp01(floatAt(0, 0.0));
    bool reset = intAt(1, 0) != 0;
    float a = fetchClamped(alpha, p).r;
    float value = a;
    if (reset) {
        imageStore(previous2, p, vec4(a));
    } else {
        float p1 = imageLoad(previous1, min(p, imageSize(previous1) - 1)).r;
        float p2 = imageLoad(previous2, min(p, imageSize(previous2) - 1)).r;
        float m = isBound(4) ? clamp01(fetchClamped(motion, p).r) : 0.0;
        value = a + strength * (1.0 - m) * (median3(a, p1, p2) - a);
        imageStore(previous2, p, vec4(p1));
    }
    imageStore(previous1, p, vec4(a));
    imageStore(target, p, vec4(value));
}
