#pragma once
// ffglex: the small GL helpers an effect draws with. A program holder, a full-screen quad
// and scoped bindings that undo themselves.
//
// Threads: every call needs the host's GL context current on the calling thread, except
// that releasing an object that holds no GL names makes no GL call at all.

#include <string>

#include "ffgl/FFGLGL.h"

namespace ffglex {

/// The context's version is at least major.minor (GL 3.0 and later report it as integers;
/// an older context reads as 0.0).
bool ContextAtLeast(GLint major, GLint minor);

class FFGLShader {
public:
    FFGLShader() = default;
    ~FFGLShader();  ///< frees nothing: GL objects are freed in FreeGLResources, with a context
    FFGLShader(const FFGLShader&) = delete;
    FFGLShader& operator=(const FFGLShader&) = delete;

    /// Compiles and links; on any failure everything made on the way is deleted and false
    /// returned (the compiler's log is kept in LastError()).
    bool Compile(const std::string& vertexText, const std::string& fragmentText);
    GLuint GetGLID() const { return m_program; }
    bool IsReady() const { return m_program != 0; }
    /// -1 when there is no program or it lacks the name.
    GLint FindUniform(const char* name) const;
    void FreeGLResources();
    const std::string& LastError() const { return m_error; }

private:
    GLuint m_program = 0;
    std::string m_error;
};

/// Two triangles over clip space with the texture coordinate 0..1 corner to corner:
/// position at attribute location 0, texture coordinate at location 1.
class FFGLScreenQuad {
public:
    FFGLScreenQuad() = default;
    ~FFGLScreenQuad();  ///< see FFGLShader
    FFGLScreenQuad(const FFGLScreenQuad&) = delete;
    FFGLScreenQuad& operator=(const FFGLScreenQuad&) = delete;

    bool Initialise();
    void Draw() const;
    /// Safe on a quad never initialised and twice in a row: only names it holds are deleted.
    void Release();
    bool IsInitialised() const { return m_vertexArray != 0; }

private:
    GLuint m_vertexArray = 0;
    GLuint m_buffer = 0;
};

class ScopedShaderBinding {
public:
    explicit ScopedShaderBinding(GLuint program) { glUseProgram(program); }
    ~ScopedShaderBinding() { glUseProgram(0); }
    ScopedShaderBinding(const ScopedShaderBinding&) = delete;
    ScopedShaderBinding& operator=(const ScopedShaderBinding&) = delete;
};

class ScopedSamplerActivation {
public:
    explicit ScopedSamplerActivation(GLuint unit) { glActiveTexture(GL_TEXTURE0 + unit); }
    ~ScopedSamplerActivation() { glActiveTexture(GL_TEXTURE0); }
    ScopedSamplerActivation(const ScopedSamplerActivation&) = delete;
    ScopedSamplerActivation& operator=(const ScopedSamplerActivation&) = delete;
};

class Scoped2DTextureBinding {
public:
    explicit Scoped2DTextureBinding(GLuint texture) { glBindTexture(GL_TEXTURE_2D, texture); }
    ~Scoped2DTextureBinding() { glBindTexture(GL_TEXTURE_2D, 0); }
    Scoped2DTextureBinding(const Scoped2DTextureBinding&) = delete;
    Scoped2DTextureBinding& operator=(const Scoped2DTextureBinding&) = delete;
};

}  // namespace ffglex
