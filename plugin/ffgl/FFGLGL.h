#pragma once
// The GL entry points of the plug-in: the core profile through the vendor-neutral
// libOpenGL, which dispatches to whatever context the host made current (EGL or GLX).
#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/glcorearb.h>
