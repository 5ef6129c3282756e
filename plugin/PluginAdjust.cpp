/*
 * Wraps the adjustment block in a single-pass effect: it joins the GLSL from AdjustBase to its own
 * header and main(), compiles the result and draws the input through it. The constructor declares
 * the parameters without needing GL; InitGL builds the program and quad and looks up the locations
 * that ProcessOpenGL relies on. ProcessOpenGL validates the frame before it touches GL state, then
 * binds, sends uniforms and draws. DeInitGL releases both GL objects and doubles as the cleanup
 * for a failed InitGL.
 */
#include "PluginAdjust.h"

#include <cstdint>
#include <string>

namespace {

const char* const vertexShaderCode = R"GLSL(#version 410 core
layout(location = 0) in vec4 vPosition;
layout(location = 1) in vec2 vUV;
out vec2 uv;
void main() {
    gl_Position = vPosition;
    uv = vUV;
}
)GLSL";

// GLSL wants the version line ahead of all other code, so this piece must stay first in the joined
// source.
const char* const fragmentHeader = R"GLSL(#version 410 core
uniform sampler2D InputTexture;
uniform vec2 MaxUV;
in vec2 uv;
out vec4 fragColor;
)GLSL";

// The bounds test uses picture coordinates, before MaxUV narrows them to the used part of the
// texture; anything zoomed or shifted out becomes transparent. Line parity is counted in texels of
// the texture, not output pixels, so scaling does not alter which lines are rebuilt. Colour is
// divided by alpha for adjustColor and multiplied back, with near-zero alpha treated as black to
// avoid the division.
const char* const fragmentBody = R"GLSL(
void main() {
    vec2 s = transformUV(uv);
    if (s.x < 0.0 || s.x > 1.0 || s.y < 0.0 || s.y > 1.0) {
        fragColor = vec4(0.0);
        return;
    }
    vec2 t = s * MaxUV;
    vec2 size = vec2(textureSize(InputTexture, 0));
    vec2 texel = 1.0 / size;
    bool replaceLine = mod(floor(t.y * size.y), 2.0) == 1.0;
    vec4 c = deinterlace(texture(InputTexture, t),
                         texture(InputTexture, t + vec2(0.0, texel.y)),
                         texture(InputTexture, t - vec2(0.0, texel.y)),
                         replaceLine);
    if (sharpness > 0.001) {
        vec4 around = 0.25 * (texture(InputTexture, t - vec2(texel.x, 0.0)) +
                              texture(InputTexture, t + vec2(texel.x, 0.0)) +
                              texture(InputTexture, t - vec2(0.0, texel.y)) +
                              texture(InputTexture, t + vec2(0.0, texel.y)));
        c = clamp(c + sharpness * (c - around), 0.0, 1.0);
        c.rgb = min(c.rgb, vec3(c.a));  // keeps the premultiplied colour valid
    }
    float a = c.a;
    vec3 rgb = a > 0.0001 ? c.rgb / a : vec3(0.0);
    fragColor = vec4(adjustColor(rgb) * a, a);
}
)GLSL";

// A GL texture cannot be larger than this many texels on a side on any driver; a larger
// allocation is a host's negative number seen through an unsigned field.
constexpr FFUInt32 kLargestAllocation = 1u << 16;

}  // namespace

static CFFGLPluginInfo PluginInfo(PluginFactory<PluginAdjust>, "QV72", "Veltrin Adjust", 2, 1, 1, 0, FF_EFFECT,
                                  "Bo thanh chinh anh kieu Calderline - tha len clip Syphon/NDI", "Ordwell Team");

PluginAdjust::PluginAdjust() : AdjustBase(0, false) {
    SetMinInputs(1);
    SetMaxInputs(1);
    DeclareAdjustParams();
}

PluginAdjust::~PluginAdjust() = default;

FFResult PluginAdjust::InitGL(const FFGLViewportStruct* viewport) {
    // Below 4.1 the program cannot be built; fail before making anything.
    if (!ffglex::ContextAtLeast(4, 1)) {
        DeInitGL();
        return FF_FAIL;
    }
    // The adjustment functions must precede main(), which calls them.
    const std::string fragment = std::string(fragmentHeader) + AdjustGLSL() + fragmentBody;
    if (!shader.Compile(vertexShaderCode, fragment) || !quad.Initialise()) {
        DeInitGL();
        return FF_FAIL;
    }
    {
        // The scope ends the binding before the base class InitGL runs.
        ffglex::ScopedShaderBinding bind(shader.GetGLID());
        maxUVLocation = shader.FindUniform("MaxUV");
        inputTextureLocation = shader.FindUniform("InputTexture");
        FindAdjustUniforms(shader);
    }
    return CFFGLPlugin::InitGL(viewport);
}

FFResult PluginAdjust::ProcessOpenGL(ProcessOpenGLStruct* frame) {
    // Tested left to right, so each pointer is checked before it is followed.
    if (!frame || frame->numInputTextures < 1 || !frame->inputTextures || !frame->inputTextures[0]) return FF_FAIL;
    if (!shader.IsReady() || !quad.IsInitialised()) return FF_FAIL;
    const FFGLTextureStruct& input = *frame->inputTextures[0];
    // An empty allocation would make the content scale infinite or NaN.
    if (input.HardwareWidth == 0 || input.HardwareHeight == 0 || input.HardwareWidth > kLargestAllocation ||
        input.HardwareHeight > kLargestAllocation)
        return FF_FAIL;

    // These guards are destroyed in reverse order, so the texture binding is undone while unit 0
    // is still active.
    ffglex::ScopedShaderBinding bindProgram(shader.GetGLID());
    ffglex::ScopedSamplerActivation activateUnit(0);
    ffglex::Scoped2DTextureBinding bindTexture(input.Handle);
    glUniform1i(inputTextureLocation, 0);
    // The picture may fill only part of its allocation: 1920 texels of a 2048 wide texture give
    // 0.9375.
    glUniform2f(maxUVLocation, float(input.Width) / float(input.HardwareWidth),
                float(input.Height) / float(input.HardwareHeight));
    SendAdjustUniforms();
    quad.Draw();
    return FF_SUCCESS;
}

// Also reached when InitGL fails before anything was made, so both releases must cope with objects
// that were never created.
FFResult PluginAdjust::DeInitGL() {
    shader.FreeGLResources();
    quad.Release();
    return FF_SUCCESS;
}
