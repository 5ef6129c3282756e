/*
 * Builds the GL program and the full-screen triangles an effect draws with, and checks the
 * context's version. Compile turns two shader texts into one linked program, or leaves the reason
 * in m_error; Initialise fills a vertex array and its buffer, which Draw then replays. Both first
 * free what the object held, so either can be called again to rebuild. The destructors make no GL
 * call, so an owner must call FreeGLResources and Release while the context is still current.
 */
#include "ffgl/FFGLExtensions.h"

#include <cstddef>

namespace ffglex {

bool ContextAtLeast(GLint major, GLint minor) {
    GLint haveMajor = 0, haveMinor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &haveMajor);
    glGetIntegerv(GL_MINOR_VERSION, &haveMinor);
    // A context too old for these two queries raises an error and leaves the zeros in place. The
    // error is drained here, or a later check such as the one ending Initialise would take it for
    // its own.
    while (glGetError() != GL_NO_ERROR) {
    }
    // The minor number counts only when the majors tie: asked for 3.3, a 4.1 context passes and a
    // 3.2 one fails.
    return haveMajor > major || (haveMajor == major && haveMinor >= minor);
}

namespace {

std::string shaderLog(GLuint shader) {
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    std::string log(size_t(length > 0 ? length : 0), '\0');
    if (length > 0) glGetShaderInfoLog(shader, length, nullptr, log.data());
    return log;
}

GLuint compileStage(GLenum stage, const std::string& text, std::string& error) {
    const GLuint shader = glCreateShader(stage);
    if (!shader) {
        error = "cannot create a shader";
        return 0;
    }
    const char* source = text.c_str();
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        // The log belongs to the shader object, so it is read before the delete.
        error = shaderLog(shader);
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

}  // namespace

FFGLShader::~FFGLShader() = default;

bool FFGLShader::Compile(const std::string& vertexText, const std::string& fragmentText) {
    FreeGLResources();
    m_error.clear();
    const GLuint vertex = compileStage(GL_VERTEX_SHADER, vertexText, m_error);
    if (!vertex) return false;
    const GLuint fragment = compileStage(GL_FRAGMENT_SHADER, fragmentText, m_error);
    if (!fragment) {
        glDeleteShader(vertex);
        return false;
    }
    const GLuint program = glCreateProgram();
    if (program) {
        glAttachShader(program, vertex);
        glAttachShader(program, fragment);
        glLinkProgram(program);
    }
    // The program keeps what it linked; the stages are not needed any more.
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    GLint linked = GL_FALSE;
    if (program) glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        if (program) {
            GLint length = 0;
            glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
            m_error.assign(size_t(length > 0 ? length : 0), '\0');
            if (length > 0) glGetProgramInfoLog(program, length, nullptr, m_error.data());
            glDeleteProgram(program);
        } else {
            m_error = "cannot create a program";
        }
        return false;
    }
    // Stored only after a successful link, so a non-zero m_program is a usable one; after a failed
    // Compile it stays 0, the old program being gone already.
    m_program = program;
    return true;
}

GLint FFGLShader::FindUniform(const char* name) const {
    return m_program ? glGetUniformLocation(m_program, name) : -1;
}

void FFGLShader::FreeGLResources() {
    if (m_program) glDeleteProgram(m_program);
    m_program = 0;
}

FFGLScreenQuad::~FFGLScreenQuad() = default;

bool FFGLScreenQuad::Initialise() {
    Release();
    // x, y, z, w, u, v for two triangles covering clip space.
    static const float vertices[] = {
        -1, -1, 0, 1, 0, 0,  1, -1, 0, 1, 1, 0,  1, 1, 0, 1, 1, 1,
        -1, -1, 0, 1, 0, 0,  1, 1, 0, 1, 1, 1,  -1, 1, 0, 1, 0, 1,
    };
    glGenVertexArrays(1, &m_vertexArray);
    glGenBuffers(1, &m_buffer);
    if (!m_vertexArray || !m_buffer) {
        Release();
        return false;
    }
    glBindVertexArray(m_vertexArray);
    glBindBuffer(GL_ARRAY_BUFFER, m_buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof vertices, vertices, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    // Each vertex is six floats, 24 bytes: the position starts at byte 0 and the texture
    // coordinate at byte 16, after four floats.
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 6 * sizeof(float), nullptr);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 6 * sizeof(float),
                          reinterpret_cast<const void*>(4 * sizeof(float)));
    glBindVertexArray(0);
    // The attribute pointers have already recorded the buffer in the vertex array, so Draw needs
    // to bind only the array.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    if (glGetError() != GL_NO_ERROR) {
        Release();
        return false;
    }
    return true;
}

void FFGLScreenQuad::Draw() const {
    if (!m_vertexArray) return;
    glBindVertexArray(m_vertexArray);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    glBindVertexArray(0);
}

void FFGLScreenQuad::Release() {
    if (m_buffer) glDeleteBuffers(1, &m_buffer);
    if (m_vertexArray) glDeleteVertexArrays(1, &m_vertexArray);
    m_buffer = 0;
    m_vertexArray = 0;
}

}  // namespace ffglex
