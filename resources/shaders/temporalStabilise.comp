// out = a + k (history - a), k from the strength and the motion; history = out.
layout(binding = 0) uniform sampler2D alpha;
layout(binding = 1, r32f) uniform image2D history;
layout(binding = 2) writeonly uniform image2D target;
layout(binding = 3) uniform sampler2D motion;

void main() {
    ivec2 p = texel();
    if (outside(p, imageSize(target))) return;
    float strength = clamp(floatAt(0, 0.0), 0.0, 0.98);
    float motionBreak = floatAt(1, 0.0);
    bool reset = intAt(2, 0) != 0;
    float a = fetchClamped(alpha, p).r;
    float value = a;
    if (!reset) {
        float m = isBound(3) ? fetchClamped(motion, p).r : 0.0;
        float k = strength * (motionBreak > 0.0 ? clamp01(1.0 - m / motionBreak) : 1.0);
        ivec2 h = min(p, imageSize(history) - 1);
        value = a + k * (imageLoad(history, h).r - a);
    }
    imageStore(target, p, vec4(value));
    imageStore(history, p, vec4(value));
}
