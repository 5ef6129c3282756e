// 0.2 and below clear, 0.6 and above solid.
layout(binding = 0) uniform sampler2D source;
layout(binding = 1) writeonly uniform image2D target;

void main() {
    ivec2 p = texel();
    if (outside(p, imageSize(target))) return;
    imageStore(target, p, vec4(solid(fetchClamped(source, p).r)));
}
