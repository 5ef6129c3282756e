#version 450 core
// Shared by every kernel: the pass values, the grid, and the arithmetic of the reference
// kernels. Pictures read as straight RGBA (a BGRA buffer's blue is .b here); texel (x, y)
// is at integer coordinates, its centre at +0.5.
layout(local_size_x = 8, local_size_y = 8) in;

layout(std140, binding = 0) uniform PassValues {
    vec4 values[16];
    uvec4 info;   // slots with 4 bytes, slots with 16 bytes, bound texture slots
    ivec4 grid;
};

bool has4(int i) { return (info.x & (1u << uint(i))) != 0u; }
bool has16(int i) { return (info.y & (1u << uint(i))) != 0u; }
bool isBound(int i) { return (info.z & (1u << uint(i))) != 0u; }
float floatAt(int i, float fallback) { return has4(i) ? values[i].x : fallback; }
int intAt(int i, int fallback) { return has4(i) ? floatBitsToInt(values[i].x) : fallback; }
vec4 float4At(int i, vec4 fallback) { return has16(i) ? values[i] : fallback; }

ivec2 texel() { return ivec2(gl_GlobalInvocationID.xy); }
// Threads outside the grid or the output do nothing.
bool outside(ivec2 p, ivec2 outputSize) { return p.x >= min(grid.x, outputSize.x) || p.y >= min(grid.y, outputSize.y); }

float clamp01(float v) { return v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0; }
float luma709(vec3 c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }

vec4 fetchClamped(sampler2D t, ivec2 p) { return texelFetch(t, clamp(p, ivec2(0), textureSize(t, 0) - 1), 0); }

// Bilinear sample at texel-space position f, edges clamped.
vec4 sampleBilinear(sampler2D t, vec2 f) {
    vec2 s = f - 0.5;
    vec2 s0 = floor(s);
    vec2 w = s - s0;
    ivec2 p = ivec2(s0);
    vec4 top = fetchClamped(t, p) * (1.0 - w.x) + fetchClamped(t, p + ivec2(1, 0)) * w.x;
    vec4 bottom = fetchClamped(t, p + ivec2(0, 1)) * (1.0 - w.x) + fetchClamped(t, p + ivec2(1, 1)) * w.x;
    return top * (1.0 - w.y) + bottom * w.y;
}

float ramp(float a, float low, float high) {
    if (high - low < 1e-4) return a >= 0.5 * (low + high) ? 1.0 : 0.0;
    return clamp01((a - low) / (high - low));
}

float levels(float a, float threshold, float width, float gamma) {
    float v = ramp(a, threshold - 0.5 * width, threshold + 0.5 * width);
    if (gamma > 0.0 && gamma != 1.0 && v > 0.0 && v < 1.0) v = pow(v, 1.0 / gamma);
    return v;
}

float refinedAlpha(float a, vec4 v, float weight) {
    if (a <= 0.0 || a >= 1.0) return a;
    float stretched = clamp01(0.5 + (a - 0.5) * v.y + (v.z - 0.5) * 0.2);
    return a + clamp01(v.x) * weight * (stretched - a);
}

float solid(float a) { return clamp01((a - 0.2) * 2.5); }
float hardened(float a) { return clamp01((a - 0.5) * 4.0 + 0.5); }

float frameMotionOf(float difference, float threshold) {
    if (!(threshold > 0.0)) return difference > 0.0 ? 1.0 : 0.0;
    float m = (difference - threshold) / threshold;
    return m > 0.0 ? (m < 1.0 ? m : 1.0) : 0.0;
}

float blockMotionOf(float difference) { return clamp01((difference - 0.02) / 0.06); }

float median3(float a, float b, float c) { return max(min(a, b), min(max(a, b), c)); }

// Index i mirrored into [0, n) about the outer edges (edge texels repeat once).
int mirrorIndex(int i, int n) {
    if (n <= 1) return 0;
    int period = 2 * n;
    // % of a negative number is undefined in GLSL: fold the left side over first.
    if (i < 0) i = -i - 1;
    i = i % period;
    return i < n ? i : period - 1 - i;
}

int blurRadius(float sigma) { return max(1, int(ceil(3.0 * sigma))); }
const float minimumBlurSigma = 0.01;
const float maximumMorphologyRadius = 32.0;
