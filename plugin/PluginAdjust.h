#pragma once
// PluginAdjust: the VeltrinAdjust effect. One input texture, one fragment program drawn over
// a full-screen quad into whatever framebuffer the host has bound, with the 19 parameters of
// the adjustment block at host indexes 0 to 18.
//
// Lifecycle: the host makes it through the registered factory, then InitGL (needs a GL 4.1
// context: a lower one fails at once; a failed compile or quad frees everything made and
// answers FF_FAIL); ProcessOpenGL per frame; DeInitGL before deletion. Parameter values live
// with the instance across a new InitGL.
//
// Frames: an input without a texture, or whose allocation is empty, fails the frame and draws
// nothing.
//
// Threads: none; the host's GL thread with its context current.

#include "AdjustBase.h"

class PluginAdjust : public AdjustBase {
public:
    PluginAdjust();
    ~PluginAdjust() override;

    FFResult InitGL(const FFGLViewportStruct* viewport) override;
    FFResult ProcessOpenGL(ProcessOpenGLStruct* frame) override;
    FFResult DeInitGL() override;

private:
    ffglex::FFGLShader shader;
    ffglex::FFGLScreenQuad quad;
    GLint maxUVLocation = -1;
    GLint inputTextureLocation = -1;
};
