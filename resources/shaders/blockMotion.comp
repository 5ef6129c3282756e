// Motion of each 8x8 block from the change of its mean luma.
layout(binding = 0) uniform sampler2D current;
layout(binding = 1) uniform sampler2D previous;
layout(binding = 2) writeonly uniform image2D motion;

void main() {
    ivec2 p = texel();
    if (outside(p, imageSize(motion))) return;
    bool reset = intAt(0, 0) != 0;
    float d = abs(fetchClamped(current, p).r - fetchClamped(previous, p).r);
    imageStore(motion, p, vec4(reset ? 0.0 : blockMotionOf(d)));
}
