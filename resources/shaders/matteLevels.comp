// The levels ramp with its gamma.
layout(binding = 0) uniform sampler2D source;
layout(binding = 1) writeonly uniform image2D target;

void main() {
    ivec2 p = texel();
    if (outside(p, imageSize(target))) return;
    float a = fetchClamped(source, p).r;
    imageStore(target, p, vec4(levels(a, floatAt(0, 0.0), floatAt(1, 0.0), floatAt(2, 1.0))));
}
