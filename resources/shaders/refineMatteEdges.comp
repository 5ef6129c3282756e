// Edge refinement weighted by the picture's luma gradient.
layout(binding = 0) uniform sampler2D picture;
layout(binding = 1) uniform sampler2D alpha;
layout(binding = 2) writeonly uniform image2D target;

float lumaAt(ivec2 p) { return luma709(fetchClamped(picture, p).rgb); }

void main() {
    ivec2 p = texel();
    if (outside(p, imageSize(target))) return;
    vec4 v = float4At(0, vec4(0, 1, 0, 0));
    float a = fetchClamped(alpha, p).r;
    float gx = abs(lumaAt(p + ivec2(1, 0)) - lumaAt(p - ivec2(1, 0)));
    float gy = abs(lumaAt(p + ivec2(0, 1)) - lumaAt(p - ivec2(0, 1)));
    imageStore(target, p, vec4(refinedAlpha(a, v, clamp01(v.w * max(gx, gy)))));
}
