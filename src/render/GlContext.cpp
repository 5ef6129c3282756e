/*
 * Brings up a headless OpenGL context in stages: the EGL library, its entry points, a display, the
 * context made current, then the GL function table. The order is fixed, since each stage uses
 * handles or pointers from the one before. A failing stage sets the error text and returns null,
 * and the destructor of the half-built object then undoes what had been reached.
 */
#include "render/GlContext.h"

#include <dlfcn.h>

#include <cstring>

namespace veltrin::gl {

// The handles start at EGL's "none" values and the pointers at null, so the destructor can tell
// how far create() got.
struct Context::Egl {
    PFNEGLGETPROCADDRESSPROC GetProcAddress = nullptr;
    PFNEGLQUERYSTRINGPROC QueryString = nullptr;
    PFNEGLGETPLATFORMDISPLAYPROC GetPlatformDisplay = nullptr;
    PFNEGLGETDISPLAYPROC GetDisplay = nullptr;
    PFNEGLINITIALIZEPROC Initialize = nullptr;
    PFNEGLBINDAPIPROC BindAPI = nullptr;
    PFNEGLCHOOSECONFIGPROC ChooseConfig = nullptr;
    PFNEGLCREATECONTEXTPROC CreateContext = nullptr;
    PFNEGLDESTROYCONTEXTPROC DestroyContext = nullptr;
    PFNEGLMAKECURRENTPROC MakeCurrent = nullptr;
    PFNEGLRELEASETHREADPROC ReleaseThread = nullptr;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
};

namespace {

// Matches whole names in a space-separated list; a null list holds nothing. Seeking "EGL_foo" in
// "EGL_foo_bar EGL_foo", the first hit is followed by '_' and passed over, the second ends the
// string and counts.
bool hasExtension(const char* list, const char* name) {
    if (!list) return false;
    const size_t length = std::strlen(name);
    for (const char* at = list; (at = std::strstr(at, name)); at += length)
        if ((at == list || at[-1] == ' ') && (at[length] == ' ' || at[length] == '\0')) return true;
    return false;
}

}  // namespace

std::unique_ptr<Context> Context::create(const std::string& eglLibrary, std::string& error) {
    // The library stays loaded for the life of the process: drivers do not expect to be
    // unloaded while their threads may still run.
    void* library = dlopen(eglLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        error = "cannot load " + eglLibrary;
        return nullptr;
    }
    std::unique_ptr<Context> context(new Context());
    context->m_egl = std::make_unique<Egl>();
    Egl& egl = *context->m_egl;
    egl.GetProcAddress = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(library, "eglGetProcAddress"));
    if (!egl.GetProcAddress) {
        error = eglLibrary + " has no eglGetProcAddress";
        return nullptr;
    }
    auto load = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(egl.GetProcAddress(name));
        return function != nullptr;
    };
    if (!load(egl.QueryString, "eglQueryString") || !load(egl.GetDisplay, "eglGetDisplay") ||
        !load(egl.Initialize, "eglInitialize") ||
        !load(egl.BindAPI, "eglBindAPI") || !load(egl.ChooseConfig, "eglChooseConfig") ||
        !load(egl.CreateContext, "eglCreateContext") || !load(egl.DestroyContext, "eglDestroyContext") ||
        !load(egl.MakeCurrent, "eglMakeCurrent") || !load(egl.ReleaseThread, "eglReleaseThread")) {
        error = "EGL entry points missing";
        return nullptr;
    }
    // Optional, so the result is ignored: the pointer stays null and the display choice below
    // tests it.
    load(egl.GetPlatformDisplay, "eglGetPlatformDisplay");

    // Asked without a display, EGL lists its client extensions, or returns null where it has none
    // to report.
    const char* clientExtensions = egl.QueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (egl.GetPlatformDisplay && hasExtension(clientExtensions, "EGL_MESA_platform_surfaceless"))
        egl.display = egl.GetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    // Also reached when the surfaceless platform was offered but gave no display.
    if (egl.display == EGL_NO_DISPLAY) egl.display = egl.GetDisplay(EGL_DEFAULT_DISPLAY);
    if (egl.display == EGL_NO_DISPLAY || !egl.Initialize(egl.display, nullptr, nullptr)) {
        error = "no EGL display";
        return nullptr;
    }
    const char* extensions = egl.QueryString(egl.display, EGL_EXTENSIONS);
    // The context is made current below with no draw or read surface, which EGL permits only with
    // this extension.
    if (!hasExtension(extensions, "EGL_KHR_surfaceless_context")) {
        error = "EGL display cannot make a context current without a surface";
        return nullptr;
    }
    // The bound API decides what kind of context CreateContext makes, and EGL's default is OpenGL
    // ES, so this must come first.
    if (!egl.BindAPI(EGL_OPENGL_API)) {
        error = "EGL has no desktop OpenGL";
        return nullptr;
    }
    // Stays null when the display allows contexts without a configuration.
    EGLConfig config = nullptr;
    if (!hasExtension(extensions, "EGL_KHR_no_config_context")) {
        const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
        EGLint count = 0;
        // ChooseConfig succeeds even with no match, so the count is checked too.
        if (!egl.ChooseConfig(egl.display, wanted, &config, 1, &count) || count < 1) {
            error = "no EGL configuration for OpenGL";
            return nullptr;
        }
    }
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    egl.context = egl.CreateContext(egl.display, config, EGL_NO_CONTEXT, attributes);
    if (egl.context == EGL_NO_CONTEXT) {
        error = "no OpenGL 4.5 core context";
        return nullptr;
    }
    if (!egl.MakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl.context)) {
        error = "cannot make the OpenGL context current";
        return nullptr;
    }
    bool complete = true;
// load() stands left of && so that it runs for every entry, even after one was missing.
#define VELTRIN_GL_LOAD(type, name) complete = load(context->m_gl.name, "gl" #name) && complete;
    VELTRIN_GL_FUNCTIONS(VELTRIN_GL_LOAD)
#undef VELTRIN_GL_LOAD
    if (!complete) {
        error = "OpenGL entry points missing";
        return nullptr;
    }
    const auto* renderer = reinterpret_cast<const char*>(context->m_gl.GetString(GL_RENDERER));
    // GetString can return null, which a std::string must not be built from.
    context->m_renderer = renderer ? renderer : "";
    return context;
}

// The context is unbound before it is destroyed, because EGL puts off destroying one that is still
// current. ReleaseThread is null if create() stopped while loading entry points.
Context::~Context() {
    if (!m_egl) return;
    Egl& egl = *m_egl;
    if (egl.context != EGL_NO_CONTEXT) {
        egl.MakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        egl.DestroyContext(egl.display, egl.context);
    }
    // The display stays initialised: every renderer of the process shares it, and
    // terminating it would pull it from under contexts current on other GL threads.
    if (egl.ReleaseThread) egl.ReleaseThread();
}

}  // namespace veltrin::gl
