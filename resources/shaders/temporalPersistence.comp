// An alpha that drops more than 0.02 below the held value while the picture is still keeps
// the held value for up to `hold` frames. State: (held, age / 256).
layout(binding = 0) uniform sampler2D alpha;
layout(binding = 1, rgba32f) uniform image2D state;
layout(binding = 2) writeonly uniform image2D target;
layout(binding = 3) uniform sampler2D motion;

void main() {
    ivec2 p = texel();
    if (outside(p, imageSize(target))) return;
    float hold = clamp(floor(floatAt(0, 0.0)), 0.0, 255.0);
    bool reset = intAt(1, 0) != 0;
    float a = fetchClamped(alpha, p).r;
    float held = a;
    float age = 0.0;
    if (!reset) {
        vec4 s = imageLoad(state, p);
        float previousAge = round(s.g * 256.0);
        float m = isBound(3) ? fetchClamped(motion, p).r : 0.0;
        if (a < s.r - 0.02 && m <= 0.1 && previousAge < hold) {
            held = s.r;
            age = previousAge + 1.0;
        }
    }
    imageStore(state, p, vec4(held, age / 256.0, 0.0, 0.0));
    imageStore(target, p, vec4(held));
}
