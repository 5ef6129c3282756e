// One axis of a grow (max) or shrink (min) filter; a fractional radius blends the windows
// of floor(R) and floor(R) + 1, and motion widens the radius.
layout(binding = 0) uniform sampler2D source;
layout(binding = 1) writeonly uniform image2D target;
layout(binding = 2) uniform sampler2D motion;

void main() {
    ivec2 p = texel();
    if (outside(p, imageSize(target))) return;
    float radius = floatAt(0, 0.0);
    bool alongRows = intAt(1, 0) == 1;
    float amount = floatAt(2, 0.0);
    bool grow = radius > 0.0;
    float m = isBound(2) && amount != 0.0 ? fetchClamped(motion, p).r : 0.0;
    float R = min(abs(radius) * (1.0 + amount * m), maximumMorphologyRadius);
    if (!(R >= 0.01)) {
        imageStore(target, p, vec4(fetchClamped(source, p).r));
        return;
    }
    int n = int(floor(R));
    float fraction = R - float(n);
    ivec2 axis = alongRows ? ivec2(1, 0) : ivec2(0, 1);
    float inner = fetchClamped(source, p).r;
    for (int i = 1; i <= n; ++i) {
        float a = fetchClamped(source, p - axis * i).r, b = fetchClamped(source, p + axis * i).r;
        inner = grow ? max(inner, max(a, b)) : min(inner, min(a, b));
    }
    float value = inner;
    if (fraction > 0.0) {
        float a = fetchClamped(source, p - axis * (n + 1)).r, b = fetchClamped(source, p + axis * (n + 1)).r;
        float outer = grow ? max(inner, max(a, b)) : min(inner, min(a, b));
        value = inner + fraction * (outer - inner);
    }
    imageStore(target, p, vec4(value));
}
