// The keyed, premultiplied output: edge refinement and matte mix of the alpha, spill
// suppression, defringe towards a reference colour, then the background mode (0 alpha,
// 1 green, 2 background picture, 3 colour, 4 mask only, 5 passthrough).
layout(binding = 0) uniform sampler2D picture;
layout(binding = 1) uniform sampler2D alpha;
layout(binding = 2) uniform sampler2D background;
layout(binding = 3) writeonly uniform image2D target;
layout(binding = 4) uniform sampler2D plate;

void main() {
    ivec2 p = texel();
    ivec2 outSize = imageSize(target);
    if (outside(p, min(outSize, textureSize(picture, 0)))) return;
    float spill = clamp01(floatAt(0, 0.0));
    int mode = intAt(2, 0);
    vec4 backgroundColor = float4At(3, vec4(0, 0, 0, 1));
    float defringe = clamp01(floatAt(4, 0.0));
    float mixAmount = clamp01(floatAt(6, 1.0));
    int referenceKind = intAt(7, 0);
    vec4 key = float4At(8, vec4(0, 0, 0, 1));
    vec4 refine = float4At(9, vec4(0, 1, 0, 0));
    int spillChannel = 1;
    if (referenceKind == 2) spillChannel = key.x >= key.y && key.x >= key.z ? 0 : key.y >= key.z ? 1 : 2;

    vec3 picked = texelFetch(picture, p, 0).rgb;
    if (mode == 5) {
        imageStore(target, p, vec4(picked, 1.0));
        return;
    }
    ivec2 alphaSize = textureSize(alpha, 0);
    float a0 = alphaSize == outSize ? texelFetch(alpha, p, 0).r
                                    : sampleBilinear(alpha, (vec2(p) + 0.5) * (vec2(alphaSize) / vec2(outSize))).r;
    float a = clamp01(refinedAlpha(clamp01(a0), refine, 1.0));
    a = 1.0 - mixAmount * (1.0 - a);
    if (mode == 4) {
        imageStore(target, p, vec4(a, a, a, 1.0));
        return;
    }
    vec3 f = picked;
    if (spill > 0.0) {
        float others = max(f[(spillChannel + 1) % 3], f[(spillChannel + 2) % 3]);
        f[spillChannel] -= spill * mixAmount * max(f[spillChannel] - others, 0.0);
    }
    if (defringe > 0.0 && a > 0.0 && a < 1.0 && referenceKind != 0) {
        bool hasReference = true;
        vec3 r = key.xyz;
        if (referenceKind != 2) {
            hasReference = isBound(4);
            vec2 plateSize = vec2(textureSize(plate, 0));
            r = sampleBilinear(plate, vec2((float(p.x) + 0.5) * plateSize.x / float(outSize.x),
                                           (float(p.y) + 0.5) * plateSize.y / float(outSize.y))).rgb;
        }
        if (hasReference) {
            for (int i = 0; i < 3; ++i) {
                float unmixed = clamp01(r[i] + (f[i] - r[i]) / max(a, 0.1));
                f[i] += defringe * mixAmount * (unmixed - f[i]);
            }
        }
    }
    vec3 o = f * a;
    float outAlpha = 1.0;
    if (mode == 0) {
        outAlpha = a;
    } else if (mode == 1) {
        o.g += 1.0 - a;
    } else if (mode == 2) {
        vec3 bg = isBound(2) ? texelFetch(background, min(p, textureSize(background, 0) - 1), 0).rgb : picked;
        o += bg * (1.0 - a);
    } else {
        float bgAlpha = clamp01(backgroundColor.w);
        o += vec3(clamp01(backgroundColor.x), clamp01(backgroundColor.y), clamp01(backgroundColor.z)) * bgAlpha * (1.0 - a);
        outAlpha = a + bgAlpha * (1.0 - a);
    }
    imageStore(target, p, vec4(o, outAlpha));
}
