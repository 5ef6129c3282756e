// The colour grade on straight R'G'B': matrix, black and white point, exposure,
// temperature and tint, shadows and highlights, contrast, saturation, sharpness, clamp.
// The grade block fills values[0..5]; alpha is kept.
layout(binding = 0) uniform sampler2D picture;
layout(binding = 1) writeonly uniform image2D graded;

float lumaAt(ivec2 p) { return luma709(fetchClamped(picture, p).rgb); }

void main() {
    ivec2 p = texel();
    ivec2 inSize = textureSize(picture, 0);
    if (outside(p, min(imageSize(graded), inSize))) return;
    float exposure = values[0].x, contrast = values[0].y, saturation = values[0].z, temperature = values[0].w;
    float tint = values[1].x, highlights = values[1].y, shadows = values[1].z, sharpness = values[1].w;
    float blackPoint = values[2].x, whitePoint = values[2].y;
    float detail = 0.0;
    if (sharpness != 0.0) {
        float mean = 0.0;
        for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i) mean += lumaAt(p + ivec2(i, j));
        detail = sharpness * (lumaAt(p) - mean / 9.0);
    }
    vec4 s = texelFetch(picture, p, 0);
    float gain = exp2(exposure);
    float span = max(whitePoint - blackPoint, 0.001);
    vec3 c;
    for (int i = 0; i < 3; ++i) c[i] = values[3 + i].x * s.r + values[3 + i].y * s.g + values[3 + i].z * s.b + values[3 + i].w;
    c = (c - blackPoint) / span * gain;
    c.r *= 1.0 + 0.2 * temperature;
    c.b *= 1.0 - 0.2 * temperature;
    c.g *= 1.0 - 0.2 * tint;
    float y1 = luma709(c);
    float lift = 0.25 * shadows * (1.0 - y1) * (1.0 - y1) + 0.25 * highlights * y1 * y1;
    c = (c + lift - 0.5) * contrast + 0.5;
    float y2 = luma709(c);
    c = y2 + (c - y2) * saturation + detail;
    imageStore(graded, p, vec4(clamp01(c.r), clamp01(c.g), clamp01(c.b), s.a));
}
