// The GL helpers: a failed compile leaves no GL object behind, and a quad can be released
// whether or not it was ever initialised.
#include <gtest/gtest.h>

#include "AdjustTestHost.h"
#include "ffgl/FFGLExtensions.h"

namespace {

using adjusttest::sharedContext;

const char* const kVertex = "#version 410 core\nlayout(location = 0) in vec4 p;\nvoid main() { gl_Position = p; }\n";
const char* const kFragment = "#version 410 core\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n";

// Names the next GL objects will get, to see that none of them is alive afterwards.
GLuint nextName() {
    const GLuint probe = glCreateShader(GL_VERTEX_SHADER);
    glDeleteShader(probe);
    return probe;
}

bool anyAlive(GLuint from, GLuint count) {
    for (GLuint n = from; n < from + count; ++n)
        if (glIsShader(n) || glIsProgram(n)) return true;
    return false;
}

TEST(FFGLShader, CompilesAndFindsUniforms) {
    ASSERT_TRUE(sharedContext().current());
    ffglex::FFGLShader shader;
    ASSERT_TRUE(shader.Compile(kVertex, "#version 410 core\nuniform float k;\nout vec4 c;\nvoid main() { c = vec4(k); }\n"))
        << shader.LastError();
    EXPECT_NE(shader.GetGLID(), 0u);
    EXPECT_GE(shader.FindUniform("k"), 0);
    EXPECT_EQ(shader.FindUniform("missing"), -1);
    shader.FreeGLResources();
    EXPECT_EQ(shader.GetGLID(), 0u);
    EXPECT_EQ(shader.FindUniform("k"), -1);
}

TEST(FFGLShader, FailedCompileOrLinkLeavesNothingBehind) {
    ASSERT_TRUE(sharedContext().current());
    struct Case {
        const char* vertex;
        const char* fragment;
    };
    const Case cases[] = {
        {"#version 410 core\nvoid main() { broken }\n", kFragment},  // vertex stage fails
        {kVertex, "#version 410 core\nvoid main() { broken }\n"},   // fragment fails after the vertex was made
        {kVertex, "#version 410 core\nout vec4 c;\nvoid helper();\nvoid main() { helper(); c = vec4(1.0); }\n"},  // link
    };
    for (const Case& c : cases) {
        const GLuint first = nextName();
        ffglex::FFGLShader shader;
        EXPECT_FALSE(shader.Compile(c.vertex, c.fragment));
        EXPECT_EQ(shader.GetGLID(), 0u);
        EXPECT_FALSE(shader.LastError().empty());
        EXPECT_FALSE(anyAlive(first, 8)) << c.fragment;
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(FFGLScreenQuad, ReleasesSafelyWhetherOrNotInitialised) {
    ASSERT_TRUE(sharedContext().current());
    ffglex::FFGLScreenQuad never;
    never.Release();
    never.Release();
    EXPECT_FALSE(never.IsInitialised());

    ffglex::FFGLScreenQuad quad;
    ASSERT_TRUE(quad.Initialise());
    EXPECT_TRUE(quad.IsInitialised());
    quad.Release();
    quad.Release();
    EXPECT_FALSE(quad.IsInitialised());
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

}  // namespace
