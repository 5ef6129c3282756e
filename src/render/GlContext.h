#pragma once
// A headless OpenGL 4.5 core context through EGL, and the GL entry points the GL backend
// calls. Private to the renderer: only GL backend sources include this header.
//
// EGL is loaded at run time (dlopen), so a machine without it still runs the other
// backends. The display is Mesa's surfaceless platform when the client offers it, else the
// default display; the context is made current without a surface.
//
// Threads: create() makes the context current on the calling thread; every call through
// the entry points must come from that thread, and so must the destructor.

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <memory>
#include <string>

namespace veltrin::gl {

#define VELTRIN_GL_FUNCTIONS(X)                                                            \
    X(PFNGLGETSTRINGPROC, GetString)                                                       \
    X(PFNGLGETERRORPROC, GetError)                                                         \
    X(PFNGLGETINTEGERVPROC, GetIntegerv)                                                   \
    X(PFNGLCREATESHADERPROC, CreateShader)                                                 \
    X(PFNGLSHADERSOURCEPROC, ShaderSource)                                                 \
    X(PFNGLCOMPILESHADERPROC, CompileShader)                                               \
    X(PFNGLGETSHADERIVPROC, GetShaderiv)                                                   \
    X(PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog)                                         \
    X(PFNGLDELETESHADERPROC, DeleteShader)                                                 \
    X(PFNGLCREATEPROGRAMPROC, CreateProgram)                                               \
    X(PFNGLATTACHSHADERPROC, AttachShader)                                                 \
    X(PFNGLLINKPROGRAMPROC, LinkProgram)                                                   \
    X(PFNGLGETPROGRAMIVPROC, GetProgramiv)                                                 \
    X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog)                                       \
    X(PFNGLDELETEPROGRAMPROC, DeleteProgram)                                               \
    X(PFNGLUSEPROGRAMPROC, UseProgram)                                                     \
    X(PFNGLCREATETEXTURESPROC, CreateTextures)                                             \
    X(PFNGLTEXTURESTORAGE2DPROC, TextureStorage2D)                                         \
    X(PFNGLTEXTUREPARAMETERIPROC, TextureParameteri)                                       \
    X(PFNGLDELETETEXTURESPROC, DeleteTextures)                                             \
    X(PFNGLTEXTURESUBIMAGE2DPROC, TextureSubImage2D)                                       \
    X(PFNGLGETTEXTUREIMAGEPROC, GetTextureImage)                                           \
    X(PFNGLBINDTEXTUREUNITPROC, BindTextureUnit)                                           \
    X(PFNGLBINDIMAGETEXTUREPROC, BindImageTexture)                                         \
    X(PFNGLCOPYIMAGESUBDATAPROC, CopyImageSubData)                                         \
    X(PFNGLCLEARTEXIMAGEPROC, ClearTexImage)                                               \
    X(PFNGLCREATEBUFFERSPROC, CreateBuffers)                                               \
    X(PFNGLNAMEDBUFFERSTORAGEPROC, NamedBufferStorage)                                     \
    X(PFNGLNAMEDBUFFERSUBDATAPROC, NamedBufferSubData)                                     \
    X(PFNGLMAPNAMEDBUFFERRANGEPROC, MapNamedBufferRange)                                   \
    X(PFNGLUNMAPNAMEDBUFFERPROC, UnmapNamedBuffer)                                         \
    X(PFNGLDELETEBUFFERSPROC, DeleteBuffers)                                               \
    X(PFNGLBINDBUFFERPROC, BindBuffer)                                                     \
    X(PFNGLBINDBUFFERRANGEPROC, BindBufferRange)                                           \
    X(PFNGLPIXELSTOREIPROC, PixelStorei)                                                   \
    X(PFNGLDISPATCHCOMPUTEPROC, DispatchCompute)                                           \
    X(PFNGLMEMORYBARRIERPROC, MemoryBarrier)                                               \
    X(PFNGLFENCESYNCPROC, FenceSync)                                                       \
    X(PFNGLCLIENTWAITSYNCPROC, ClientWaitSync)                                             \
    X(PFNGLDELETESYNCPROC, DeleteSync)                                                     \
    X(PFNGLFLUSHPROC, Flush)                                                               \
    X(PFNGLFINISHPROC, Finish)                                                             \
    X(PFNGLCREATEQUERIESPROC, CreateQueries)                                               \
    X(PFNGLBEGINQUERYPROC, BeginQuery)                                                     \
    X(PFNGLENDQUERYPROC, EndQuery)                                                         \
    X(PFNGLGETQUERYOBJECTUI64VPROC, GetQueryObjectui64v)                                   \
    X(PFNGLDELETEQUERIESPROC, DeleteQueries)

struct Functions {
#define VELTRIN_GL_MEMBER(type, name) type name = nullptr;
    VELTRIN_GL_FUNCTIONS(VELTRIN_GL_MEMBER)
#undef VELTRIN_GL_MEMBER
};

class Context {
public:
    /// A current context on this thread, or null with `error` saying why.
    static std::unique_ptr<Context> create(const std::string& eglLibrary, std::string& error);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    const Functions& gl() const { return m_gl; }
    /// GL_RENDERER, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)".
    const std::string& renderer() const { return m_renderer; }

private:
    Context() = default;
    struct Egl;
    std::unique_ptr<Egl> m_egl;
    Functions m_gl;
    std::string m_renderer;
};

}  // namespace veltrin::gl
