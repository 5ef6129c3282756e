/*
 * Holds the slider block as two layers: one value per kind in `values`, and the list `kinds`,
 * which turns a host index into a kind. The constructor fills both, and DeclareAdjustParams
 * announces the block from them, so it has to run afterwards. Host writes and reads go through
 * MapIndex, falling through to the virtual own-parameter hooks when the index lies elsewhere. On
 * the drawing side, FindAdjustUniforms caches locations once per compiled program, then
 * SendAdjustUniforms maps the stored values afresh for each frame. The GLSL text, the uniform
 * names and the mapping ranges have to be changed together.
 */
#include "AdjustBase.h"

#include <algorithm>
#include <cmath>

namespace {

// One choice of an option parameter; `value` is the number stored when it is picked, so the
// thresholds in ComputeAdjustUniforms must agree with it.
struct Element {
    const char* name;
    float value;
};

struct KindInfo {
    const char* name;
    float defaultValue;
    std::vector<Element> elements;  ///< empty for a standard parameter
};

// Indexed by AdjustParam, not by host position, so the rows must keep the order of the enum. The
// array size catches surplus rows, but a swapped pair would compile and give two sliders each
// other's name and default.
const std::array<KindInfo, AdjustBase::ParamCount>& kindInfo() {
    // A function-local static is built on the first call, so a constructor running during static
    // initialisation can already use the table.
    static const std::array<KindInfo, AdjustBase::ParamCount> info{{
        {"Brightness", 0.5f, {}},
        {"Contrast", 0.5f, {}},
        {"Saturation", 0.5f, {}},
        {"Levels", 0.0f, {{"Full Range 0-255", 0.0f}, {"Legal 16-235", 1.0f}}},
        {"Temperature", 0.5f, {}},
        {"Tint", 0.5f, {}},
        {"Gamma", 0.5f, {}},
        {"Gain R", 0.5f, {}},
        {"Gain G", 0.5f, {}},
        {"Gain B", 0.5f, {}},
        {"Invert", 0.0f, {{"Normal", 0.0f}, {"Invert", 1.0f}}},
        {"V Offset", 0.5f, {}},
        {"H Offset", 0.5f, {}},
        {"Scale H", 0.5f, {}},
        {"Scale V", 0.5f, {}},
        {"Deinterlace", 1.0f, {{"Bob (movement)", 0.0f}, {"Weave (static)", 1.0f}}},
        {"Deint Auto", 0.0f, {{"Manual", 0.0f}, {"Auto (motion)", 1.0f}}},
        {"Motion Threshold", 0.4f, {}},
        {"Sharpness", 0.0f, {}},
        {"SDI Level", 0.0f, {{"Auto", 0.0f}, {"Level A", 1.0f}, {"Level B", 2.0f}}},
        {"Low Latency", 0.0f, {{"Off", 0.0f}, {"On", 1.0f}}},
    }};
    return info;
}

// Bounds for the two exponential mappings: far beyond any slider position, yet a zoom or a
// power the shader can divide by and raise to without producing infinity or NaN.
constexpr float kMinPositive = 1e-6f;
constexpr float kMaxPositive = 1e6f;

float finiteOr(float value, float fallback) { return std::isfinite(value) ? value : fallback; }
// NaN is tested first because std::clamp compares false against it and would hand it back;
// infinity needs no such test and becomes kMaxPositive.
float positive(float value) { return std::isnan(value) ? 1.0f : std::clamp(value, kMinPositive, kMaxPositive); }

// Pasted between a fragment shader's header and its main(), which does the sampling and
// un-premultiplies before adjustColor. The step order in adjustColor matters: the range expansion
// (16/255 to 0, 235/255 to 1) precedes the gains, and the clamp precedes pow, which GLSL leaves
// undefined for a negative base. In transformUV the division makes a larger scale zoom in: at
// scale 2 and no offset, uv 0 samples 0.25 and uv 1 samples 0.75.
const char* const kAdjustGLSL = R"GLSL(
uniform float brightness;      // -0.5 .. +0.5
uniform float contrast;        // 0 .. 2
uniform float saturation;      // 0 .. 2
uniform bool legalRange;       // mức video 16-235 -> 0-255
uniform float temperature;     // -1 (lạnh) .. +1 (ấm)
uniform float tint;            // -1 (xanh lá) .. +1 (tím)
uniform float gamma;           // 1/3 .. 3, 1 là giữ nguyên
uniform vec3 gain;             // 0 .. 2 cho từng kênh
uniform bool invert;           // đảo màu
uniform vec2 offset;           // -0.5 .. +0.5 (ngang, dọc)
uniform vec2 scale;            // 0.25 .. 4 (ngang, dọc)
uniform float sharpness;       // 0 .. 2
uniform int deinterlaceMode;   // 0 weave, 1 bob, 2 theo chuyển động
uniform float motionThreshold; // 0 .. 1

// Colours are premultiplied as sampled. Odd lines are rebuilt from their neighbours: always
// (bob), or only where they stand out from the neighbours' mean (motion), so still areas
// keep their full vertical detail.
vec4 deinterlace(vec4 c, vec4 up, vec4 down, bool replaceLine) {
    if (deinterlaceMode == 0 || !replaceLine) return c;
    vec4 interp = 0.5 * (up + down);
    if (deinterlaceMode == 1) return interp;
    float comb = max(length(c.rgb - interp.rgb), abs(c.a - interp.a));
    return comb > motionThreshold * 0.5 ? interp : c;
}

// A straight (not premultiplied) colour in and out; no clamping until the gamma step.
vec3 adjustColor(vec3 rgb) {
    if (legalRange) rgb = (rgb - 16.0 / 255.0) * (255.0 / 219.0);
    rgb *= gain;
    rgb.r *= 1.0 + 0.2 * temperature;
    rgb.b *= 1.0 - 0.2 * temperature;
    rgb.g *= 1.0 - 0.2 * tint;
    rgb = (rgb - 0.5) * contrast + 0.5 + brightness;
    float luma = dot(rgb, vec3(0.2126, 0.7152, 0.0722));
    rgb = luma + (rgb - luma) * saturation;
    rgb = pow(clamp(rgb, 0.0, 1.0), vec3(gamma));
    if (invert) rgb = 1.0 - rgb;
    return clamp(rgb, 0.0, 1.0);
}

// Zoom about the centre, then shift: the picture moves by +offset.
vec2 transformUV(vec2 uv01) {
    return (uv01 - 0.5) / scale - offset + 0.5;
}
)GLSL";

}  // namespace

// Values are filled for every kind, even those left out of `kinds`, so ComputeAdjustUniforms never
// reads an unset one. The push order fixes the host positions and differs from the enum. Counted
// from firstIndex, DeintAuto, MotionThreshold and Sharpness sit at 16, 17 and 18 without extras;
// with them, SdiLevel takes 16 and LowLatency 19, moving those three to 17, 18 and 20.
AdjustBase::AdjustBase(uint32_t firstIndex_, bool withExtras) : CFFGLPlugin(false), firstIndex(firstIndex_) {
    for (uint32_t k = 0; k < ParamCount; ++k) values[k] = kindInfo()[k].defaultValue;
    for (uint32_t k = Brightness; k <= Deinterlace; ++k) kinds.push_back(AdjustParam(k));
    if (withExtras) kinds.push_back(SdiLevel);
    kinds.push_back(DeintAuto);
    kinds.push_back(MotionThreshold);
    if (withExtras) kinds.push_back(LowLatency);
    kinds.push_back(Sharpness);
}

AdjustBase::~AdjustBase() = default;

void AdjustBase::DeclareAdjustParams() {
    for (size_t p = 0; p < kinds.size(); ++p) {
        const FFUInt32 index = firstIndex + FFUInt32(p);
        const KindInfo& info = kindInfo()[kinds[p]];
        if (info.elements.empty()) {
            SetParamInfo(index, info.name, FF_TYPE_STANDARD, info.defaultValue);
            continue;
        }
        // The option is declared with its element count before the elements are filled in by
        // position.
        SetOptionParamInfo(index, info.name, FFUInt32(info.elements.size()), info.defaultValue);
        for (size_t e = 0; e < info.elements.size(); ++e)
            SetParamElementInfo(index, FFUInt32(e), info.elements[e].name, info.elements[e].value);
    }
}

// The first test must come before the subtraction, which is unsigned: index 2 with firstIndex 5
// would wrap to a huge number. With firstIndex 5 and 19 kinds, indexes 5 to 23 belong to the
// block.
bool AdjustBase::MapIndex(FFUInt32 index, AdjustParam& kind) const {
    if (index < firstIndex || index - firstIndex >= kinds.size()) return false;
    kind = kinds[index - firstIndex];
    return true;
}

FFResult AdjustBase::SetFloatParameter(FFUInt32 index, float value) {
    AdjustParam kind;
    if (!MapIndex(index, kind)) return SetOwnParameter(index, value);
    const float previous = values[kind];
    // Stored before the hook runs, so an override that calls ComputeAdjustUniforms already sees
    // the new value.
    values[kind] = value;
    // `!=` is true whenever either side is NaN, which is the wanted rule.
    if (previous != value) OnAdjustChanged(kind, value);
    return FF_SUCCESS;
}

float AdjustBase::GetFloatParameter(FFUInt32 index) {
    AdjustParam kind;
    return MapIndex(index, kind) ? values[kind] : GetOwnParameter(index);
}

void AdjustBase::OnAdjustChanged(AdjustParam, float) {}
// Without an override, a write outside the block is refused, while a read there gives 0.
FFResult AdjustBase::SetOwnParameter(FFUInt32, float) { return FF_FAIL; }
float AdjustBase::GetOwnParameter(FFUInt32) { return 0.0f; }

const char* AdjustBase::AdjustGLSL() { return kAdjustGLSL; }

// Works in two stages. Non-finite inputs are first replaced by the slider default; then each
// product is checked again, since a finite but huge value can still overflow when doubled, and
// falls back to the neutral setting. SdiLevel and LowLatency have no uniform here; a subclass
// learns of them through OnAdjustChanged.
AdjustBase::Uniforms AdjustBase::ComputeAdjustUniforms() const {
    float v[ParamCount];
    for (uint32_t k = 0; k < ParamCount; ++k) v[k] = finiteOr(values[k], kindInfo()[k].defaultValue);
    Uniforms u{};
    u.brightness = finiteOr((v[Brightness] - 0.5f) * 2.0f * 0.5f, 0.0f);
    u.contrast = finiteOr(v[Contrast] * 2.0f, 1.0f);
    u.saturation = finiteOr(v[Saturation] * 2.0f, 1.0f);
    u.legalRange = v[Levels] > 0.5f ? 1 : 0;
    u.temperature = finiteOr((v[Temperature] - 0.5f) * 2.0f, 0.0f);
    u.tint = finiteOr((v[Tint] - 0.5f) * 2.0f, 0.0f);
    // Exponential, so equal slider steps multiply the exponent equally: 0 gives 3, 0.5 gives 1 and
    // 1 gives 1/3, which makes a higher slider brighten the midtones.
    u.gamma = positive(std::pow(3.0f, (v[Gamma] - 0.5f) * -2.0f));
    u.gain[0] = finiteOr(v[GainR] * 2.0f, 1.0f);
    u.gain[1] = finiteOr(v[GainG] * 2.0f, 1.0f);
    u.gain[2] = finiteOr(v[GainB] * 2.0f, 1.0f);
    u.invert = v[Invert] > 0.5f ? 1 : 0;
    // Horizontal goes first to match the shader's vec2, although the enum lists VOffset before
    // HOffset. A slider at 0.75 gives a shift of 0.25 of the picture.
    u.offset[0] = finiteOr((v[HOffset] - 0.5f) * 2.0f * 0.5f, 0.0f);
    u.offset[1] = finiteOr((v[VOffset] - 0.5f) * 2.0f * 0.5f, 0.0f);
    // Slider 0 gives 2^-2 = 0.25, 0.5 gives 1 and 1 gives 4. transformUV divides by this, hence
    // positive() rather than finiteOr().
    u.scale[0] = positive(std::pow(2.0f, (v[ScaleH] - 0.5f) * 4.0f));
    u.scale[1] = positive(std::pow(2.0f, (v[ScaleV] - 0.5f) * 4.0f));
    u.sharpness = finiteOr(v[Sharpness] * 2.0f, 0.0f);
    // Auto overrides the manual choice. Otherwise Deinterlace below 0.5 means bob, so the defaults
    // (Auto 0, Deinterlace 1) give 0, weave.
    u.deinterlaceMode = v[DeintAuto] > 0.5f ? 2 : (v[Deinterlace] < 0.5f ? 1 : 0);
    u.motionThreshold = v[MotionThreshold];
    return u;
}

// The strings must match the GLSL declarations exactly. Locations belong to one linked program, so
// this has to run again after each compile.
void AdjustBase::FindAdjustUniforms(ffglex::FFGLShader& shader) {
    brightness = shader.FindUniform("brightness");
    contrast = shader.FindUniform("contrast");
    saturation = shader.FindUniform("saturation");
    legalRange = shader.FindUniform("legalRange");
    temperature = shader.FindUniform("temperature");
    tint = shader.FindUniform("tint");
    gamma = shader.FindUniform("gamma");
    gain = shader.FindUniform("gain");
    invert = shader.FindUniform("invert");
    offset = shader.FindUniform("offset");
    scale = shader.FindUniform("scale");
    sharpness = shader.FindUniform("sharpness");
    deinterlaceMode = shader.FindUniform("deinterlaceMode");
    motionThreshold = shader.FindUniform("motionThreshold");
}

// glUniform calls act on the program currently bound, and GL silently ignores location -1, so a
// uniform that was not found is skipped without an error. The bool uniforms are set through
// glUniform1i, which GL permits.
void AdjustBase::SendAdjustUniforms() {
    const Uniforms u = ComputeAdjustUniforms();
    glUniform1f(brightness, u.brightness);
    glUniform1f(contrast, u.contrast);
    glUniform1f(saturation, u.saturation);
    glUniform1i(legalRange, u.legalRange);
    glUniform1f(temperature, u.temperature);
    glUniform1f(tint, u.tint);
    glUniform1f(gamma, u.gamma);
    glUniform3f(gain, u.gain[0], u.gain[1], u.gain[2]);
    glUniform1i(invert, u.invert);
    glUniform2f(offset, u.offset[0], u.offset[1]);
    glUniform2f(scale, u.scale[0], u.scale[1]);
    glUniform1f(sharpness, u.sharpness);
    glUniform1i(deinterlaceMode, u.deinterlaceMode);
    glUniform1f(motionThreshold, u.motionThreshold);
}
