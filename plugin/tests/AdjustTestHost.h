/*
 * Supplies what a frame test needs from end to end. sharedContext() has to be current before an
 * instance, InputTexture or Target is made, since these work on the current GL context. Calls into
 * the library go through Plugin::call, with floats carried as raw bits in an FFMixed. A frame goes
 * from Image to InputTexture, through the plug-in into a Target and back to an Image. On the other
 * side Settings::from turns the same parameter values into uniforms, referenceFrame computes the
 * expected pixels, and maxDifference compares the two.
 */
#pragma once
// The test host: a surfaceless EGL context on Mesa's software rasteriser, the plug-in loaded
// with dlopen and driven through plugMain, textures in and pixels back, and a C++ reference
// of the adjustment GLSL to compare with.

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ffgl/FFGL.h"
#include "ffgl/FFGLGL.h"

namespace adjusttest {

/// A current GL context without a surface; null members when the machine has none.
class EglContext {
public:
    /// `major`.`minor` core profile.
    EglContext(int major, int minor) {
        // The last argument 0 keeps a value the caller's environment already has. Both are set
        // ahead of the first EGL call so that they can affect the choice of driver.
        setenv("EGL_PLATFORM", "surfaceless", 0);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
        // An extension entry point, so it is looked up at run time and may be null.
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (getPlatformDisplay)
            m_display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        // Covers both a missing entry point and a platform display that could not be had.
        if (m_display == EGL_NO_DISPLAY) m_display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
        // Every early return leaves m_context at EGL_NO_CONTEXT, which is how current() reports
        // the failure.
        if (m_display == EGL_NO_DISPLAY || !eglInitialize(m_display, nullptr, nullptr)) return;
        // EGL starts out with OpenGL ES bound, so desktop OpenGL has to be selected before the
        // context is created.
        if (!eglBindAPI(EGL_OPENGL_API)) return;
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, major, EGL_CONTEXT_MINOR_VERSION, minor,
                                     EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                     EGL_NONE};
        // No surface is ever attached, so there is no config to match.
        m_context = eglCreateContext(m_display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        if (m_context == EGL_NO_CONTEXT) return;
        // A context that cannot be made current is destroyed at once, so a non-null m_context
        // means that this step succeeded.
        if (!eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_context)) {
            eglDestroyContext(m_display, m_context);
            m_context = EGL_NO_CONTEXT;
        }
    }
    ~EglContext() {
        if (m_context == EGL_NO_CONTEXT) return;
        // Unbound first, because EGL puts off the destruction of a context while it is still
        // current.
        eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(m_display, m_context);
        eglReleaseThread();
    }
    // A copy would destroy the same context twice.
    EglContext(const EglContext&) = delete;
    EglContext& operator=(const EglContext&) = delete;

    bool current() const { return m_context != EGL_NO_CONTEXT; }

private:
    EGLDisplay m_display = EGL_NO_DISPLAY;
    EGLContext m_context = EGL_NO_CONTEXT;
};

/// One 4.1 core context for the whole binary, made current on first use.
inline const EglContext& sharedContext() {
    // A context is current per thread, so GL work has to stay on the thread that makes the first
    // call.
    static const EglContext context(4, 1);
    return context;
}

inline FFMixed mixed(FFUInt32 v) {
    FFMixed m;
    // The pointer is wider than the 32-bit value on 64-bit systems. Clearing it first leaves no
    // indeterminate bytes beside the value.
    m.PointerValue = nullptr;
    m.UInt32 = v;
    return m;
}
inline FFMixed mixed(const void* p) {
    FFMixed m;
    // The field is a non-const pointer. Only the address is passed, so the object must live until
    // the call returns.
    m.PointerValue = const_cast<void*>(p);
    return m;
}
// Copies the representation and does not convert: 1.0f becomes 0x3F800000, and a NaN stays a NaN.
inline FFUInt32 bits(float f) {
    FFUInt32 b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}
inline float asFloat(FFUInt32 b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

/// VeltrinAdjust.so, loaded for the life of the process.
class Plugin {
public:
    Plugin() {
        // RTLD_NOW makes an unresolved symbol fail here and not at a later call; RTLD_LOCAL keeps
        // the library's symbols out of the global scope. On failure both members stay null and
        // loaded() is false.
        m_library = dlopen(VELTRIN_ADJUST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (m_library) m_main = reinterpret_cast<FF_Main_FuncPtr>(dlsym(m_library, "plugMain"));
    }
    void* library() const { return m_library; }
    bool loaded() const { return m_main != nullptr; }
    // Calls through m_main unconditionally, so loaded() must be true beforehand.
    FFMixed call(FFUInt32 code, FFMixed input, FFInstanceID instance = nullptr) const {
        return m_main(code, input, instance);
    }
    FFUInt32 callValue(FFUInt32 code, FFUInt32 input, FFInstanceID instance = nullptr) const {
        return call(code, mixed(input), instance).UInt32;
    }
    FFResult set(FFInstanceID instance, FFUInt32 index, float value) const {
        // Two levels of wrapping: the float's bits go in an FFMixed inside the struct, and the
        // struct's address goes in the outer one.
        SetParameterStruct s{index, mixed(bits(value))};
        return call(FF_SET_PARAMETER, mixed(&s), instance).UInt32;
    }
    float get(FFInstanceID instance, FFUInt32 index) const {
        return asFloat(callValue(FF_GET_PARAMETER, index, instance));
    }
    std::string name(FFUInt32 index) const {
        const FFMixed m = call(FF_GET_PARAMETER_NAME, mixed(index));
        // A failure code and a null pointer both become an empty string; otherwise the text is
        // copied.
        return m.UInt32 == FF_FAIL || !m.PointerValue ? std::string() : static_cast<const char*>(m.PointerValue);
    }
    /// An instance after InitGL with a `width` x `height` viewport, or null.
    FFInstanceID instantiate(FFUInt32 width, FFUInt32 height) const {
        FFGLViewportStruct viewport{0, 0, width, height};
        const FFMixed m = call(FF_INSTANTIATE_GL, mixed(&viewport));
        return m.UInt32 == FF_FAIL ? nullptr : m.PointerValue;
    }
    void destroy(FFInstanceID instance) const { call(FF_DEINSTANTIATE_GL, mixed(FFUInt32(0)), instance); }

private:
    void* m_library = nullptr;
    FF_Main_FuncPtr m_main = nullptr;
};

inline const Plugin& plugin() {
    // One object for all test sources, since this is a static in an inline function. The class has
    // no destructor that would close the library.
    static const Plugin loaded;
    return loaded;
}

/// 8-bit RGBA pixels, row 0 first (GL's bottom row).
struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
    Image() = default;
    // The factors are widened before multiplying so that the product is not computed in int. The
    // pixels start as transparent black.
    Image(int w, int h) : width(w), height(h), pixels(size_t(w) * size_t(h) * 4, 0) {}
    // Four bytes a pixel: in an image 4 wide, (1, 2) starts at byte (2 * 4 + 1) * 4 = 36. The
    // coordinates are not checked.
    uint8_t* at(int x, int y) { return &pixels[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
    const uint8_t* at(int x, int y) const { return &pixels[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
};

/// An input texture of `allocation` size whose lower-left part holds `content`; the rest of
/// the allocation is filled with `outside` so a stray sample shows.
class InputTexture {
public:
    // `content` must fit in the allocation, or GL rejects the partial upload below.
    InputTexture(const Image& content, int allocWidth, int allocHeight, const uint8_t outside[4]) {
        glGenTextures(1, &m_name);
        glBindTexture(GL_TEXTURE_2D, m_name);
        std::vector<uint8_t> fill(size_t(allocWidth) * size_t(allocHeight) * 4);
        for (size_t i = 0; i < fill.size(); i += 4) std::memcpy(&fill[i], outside, 4);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, allocWidth, allocHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, fill.data());
        // Image rows have no padding between them.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, content.width, content.height, GL_RGBA, GL_UNSIGNED_BYTE,
                        content.pixels.data());
        // The default minifying filter expects mipmaps, and only level 0 exists here. Nearest
        // sampling also returns exact texels, which the comparison with the reference relies on.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glBindTexture(GL_TEXTURE_2D, 0);
        // Carries both sizes, from which the used part follows: 12 texels in an allocation of 16
        // end at 0.75.
        m_record = {FFUInt32(content.width), FFUInt32(content.height), FFUInt32(allocWidth), FFUInt32(allocHeight),
                    m_name};
    }
    ~InputTexture() { glDeleteTextures(1, &m_name); }
    InputTexture(const InputTexture&) = delete;
    InputTexture& operator=(const InputTexture&) = delete;
    FFGLTextureStruct& record() { return m_record; }

private:
    GLuint m_name = 0;
    FFGLTextureStruct m_record{};
};

/// An RGBA8 framebuffer the host binds before each frame, cleared to `clear`.
class Target {
public:
    Target(int width, int height) : m_width(width), m_height(height) {
        glGenTextures(1, &m_texture);
        glBindTexture(GL_TEXTURE_2D, m_texture);
        // Storage only; the pixels are undefined until bindAndClear.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        glGenFramebuffers(1, &m_framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_texture, 0);
    }
    ~Target() {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &m_framebuffer);
        glDeleteTextures(1, &m_texture);
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    void bindAndClear(float r, float g, float b, float a) {
        glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
        // The viewport matches the target, so a full-screen quad covers every pixel of it.
        glViewport(0, 0, m_width, m_height);
        glClearColor(r, g, b, a);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    GLuint framebuffer() const { return m_framebuffer; }
    Image read() {
        Image out(m_width, m_height);
        // Bound again, because the plug-in may have changed the binding while drawing.
        glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, m_width, m_height, GL_RGBA, GL_UNSIGNED_BYTE, out.pixels.data());
        return out;
    }

private:
    int m_width, m_height;
    GLuint m_texture = 0, m_framebuffer = 0;
};

// ---- the reference of the GLSL --------------------------------------------------------

struct Vec3 {
    float r, g, b;
};
struct Vec4 {
    float r, g, b, a;
};

/// The uniform values for the stored parameter values `v` (19 kinds, host order).
struct Settings {
    // These initial values are what from() gives for the plug-in's default parameters.
    float brightness = 0, contrast = 1, saturation = 1;
    bool legalRange = false;
    float temperature = 0, tint = 0, gamma = 1;
    float gain[3] = {1, 1, 1};
    bool invert = false;
    float offset[2] = {0, 0};
    float scale[2] = {1, 1};
    float sharpness = 0;
    int deinterlaceMode = 0;
    float motionThreshold = 0.4f;

    // Does no sanitising: a NaN in `v` ends up in the settings.
    static Settings from(const float v[19]) {
        Settings s;
        s.brightness = v[0] - 0.5f;
        s.contrast = v[1] * 2;
        s.saturation = v[2] * 2;
        s.legalRange = v[3] > 0.5f;
        s.temperature = (v[4] - 0.5f) * 2;
        s.tint = (v[5] - 0.5f) * 2;
        // Powers of 3 around the middle: 0 gives 3, 0.5 gives 1 and 1 gives 1/3.
        s.gamma = std::pow(3.0f, (v[6] - 0.5f) * -2);
        for (int i = 0; i < 3; ++i) s.gain[i] = v[7 + i] * 2;
        s.invert = v[10] > 0.5f;
        // Host order has the vertical offset first, so the indexes cross over here.
        s.offset[0] = v[12] - 0.5f;
        s.offset[1] = v[11] - 0.5f;
        // Powers of 2: 0 gives a quarter, 0.5 leaves the size alone and 1 gives four times.
        s.scale[0] = std::pow(2.0f, (v[13] - 0.5f) * 4);
        s.scale[1] = std::pow(2.0f, (v[14] - 0.5f) * 4);
        s.sharpness = v[18] * 2;
        // The automatic option wins over the manual one.
        s.deinterlaceMode = v[16] > 0.5f ? 2 : (v[15] < 0.5f ? 1 : 0);
        s.motionThreshold = v[17];
        return s;
    }
};

// Expects colour already divided by alpha. The steps do not commute, so their order has to match
// the shader's.
inline Vec3 adjustColor(const Settings& s, Vec3 c) {
    float rgb[3] = {c.r, c.g, c.b};
    // Stretches 16..235 to the full range: 16 becomes 0 and 235 becomes 219/255 * 255/219 = 1.
    if (s.legalRange)
        for (float& x : rgb) x = (x - 16.0f / 255.0f) * (255.0f / 219.0f);
    for (int i = 0; i < 3; ++i) rgb[i] *= s.gain[i];
    rgb[0] *= 1 + 0.2f * s.temperature;
    rgb[2] *= 1 - 0.2f * s.temperature;
    rgb[1] *= 1 - 0.2f * s.tint;
    // Contrast pivots on 0.5, so mid grey moves only with brightness.
    for (float& x : rgb) x = (x - 0.5f) * s.contrast + 0.5f + s.brightness;
    // The weights add up to 1, so a grey pixel is unaffected by saturation.
    const float luma = 0.2126f * rgb[0] + 0.7152f * rgb[1] + 0.0722f * rgb[2];
    for (float& x : rgb) x = luma + (x - luma) * s.saturation;
    // Clamped before the power, since a negative base with a fractional exponent gives NaN.
    for (float& x : rgb) x = std::pow(std::clamp(x, 0.0f, 1.0f), s.gamma);
    if (s.invert)
        for (float& x : rgb) x = 1 - x;
    for (float& x : rgb) x = std::clamp(x, 0.0f, 1.0f);
    return {rgb[0], rgb[1], rgb[2]};
}

inline Vec4 deinterlace(const Settings& s, Vec4 c, Vec4 up, Vec4 down, bool replaceLine) {
    if (s.deinterlaceMode == 0 || !replaceLine) return c;
    const Vec4 interp{0.5f * (up.r + down.r), 0.5f * (up.g + down.g), 0.5f * (up.b + down.b), 0.5f * (up.a + down.a)};
    if (s.deinterlaceMode == 1) return interp;
    const float dr = c.r - interp.r, dg = c.g - interp.g, db = c.b - interp.b;
    // The larger of the colour distance and the alpha difference, so a change in alpha alone also
    // counts as motion.
    const float comb = std::max(std::sqrt(dr * dr + dg * dg + db * db), std::abs(c.a - interp.a));
    // The threshold is halved: 0.4 means a distance above 0.2, or 51 steps of 255 in one channel.
    // The comparison is strict, so at threshold 0 an identical pixel is kept.
    return comb > s.motionThreshold * 0.5f ? interp : c;
}

inline void transformUV(const Settings& s, float& u, float& v) {
    u = (u - 0.5f) / s.scale[0] - s.offset[0] + 0.5f;
    v = (v - 0.5f) / s.scale[1] - s.offset[1] + 0.5f;
}

/// The effect's output for a target the size of the content, with no zoom or shift: each
/// output pixel samples its own texel, neighbours clamped to the edge (the content must fill
/// the allocation when neighbours are read).
inline Image referenceFrame(const Settings& s, const Image& in) {
    Image out(in.width, in.height);
    auto texel = [&](int x, int y) {
        const uint8_t* p = in.at(std::clamp(x, 0, in.width - 1), std::clamp(y, 0, in.height - 1));
        return Vec4{p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
    };
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            // Odd rows are the replaced ones. On the edge rows one neighbour is the row itself,
            // because of the clamping.
            Vec4 c = deinterlace(s, texel(x, y), texel(x, y + 1), texel(x, y - 1), y % 2 == 1);
            if (s.sharpness > 0.001f) {
                // The neighbours come from the untouched input, while the centre is already
                // deinterlaced.
                const Vec4 n[4] = {texel(x - 1, y), texel(x + 1, y), texel(x, y - 1), texel(x, y + 1)};
                float* cc[4] = {&c.r, &c.g, &c.b, &c.a};
                for (int i = 0; i < 4; ++i) {
                    const float around = 0.25f * ((&n[0].r)[i] + (&n[1].r)[i] + (&n[2].r)[i] + (&n[3].r)[i]);
                    *cc[i] = std::clamp(*cc[i] + s.sharpness * (*cc[i] - around), 0.0f, 1.0f);
                }
                // Sharpening can lift a colour above its alpha, which premultiplied pixels do not
                // allow. This has to follow the loop, which also changes alpha.
                c.r = std::min(c.r, c.a);
                c.g = std::min(c.g, c.a);
                c.b = std::min(c.b, c.a);
            }
            const float a = c.a;
            // Avoids dividing by an alpha near 0.
            Vec3 rgb = a > 0.0001f ? Vec3{c.r / a, c.g / a, c.b / a} : Vec3{0, 0, 0};
            rgb = adjustColor(s, rgb);
            uint8_t* o = out.at(x, y);
            const float result[4] = {rgb.r * a, rgb.g * a, rgb.b * a, a};
            for (int i = 0; i < 4; ++i) o[i] = uint8_t(std::lround(std::clamp(result[i], 0.0f, 1.0f) * 255.0f));
        }
    return out;
}

/// Largest difference of any component, in 1/255 steps.
inline int maxDifference(const Image& a, const Image& b) {
    // Only the bytes both images have are compared, so the sizes should be equal.
    int worst = 0;
    for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i)
        worst = std::max(worst, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
    return worst;
}

}  // namespace adjusttest
