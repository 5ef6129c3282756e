#pragma once
// The parameter block of the grade pass, 96 bytes at buffer index 0: the ten grade values,
// 8 bytes of padding (zeroed), then a 3x4 colour matrix: output channel i = rows[i].x, .y, .z
// dotted with the input red, green, blue, plus rows[i].w.

#include <array>

#include "render/CommandBuffer.h"

namespace veltrin {

struct GPUColorGrade {
    float exposure = 0.0f;
    float contrast = 1.0f;
    float saturation = 1.0f;
    float temperature = 0.0f;
    float tint = 0.0f;
    float highlights = 0.0f;
    float shadows = 0.0f;
    float sharpness = 0.0f;
    float blackPoint = 0.0f;
    float whitePoint = 1.0f;
    float padding[2] = {0.0f, 0.0f};
    std::array<Float4, 3> rows{Float4{1, 0, 0, 0}, Float4{0, 1, 0, 0}, Float4{0, 0, 1, 0}};
};
static_assert(sizeof(GPUColorGrade) == 96, "the grade block is 96 bytes");

/// Three rows of a colour matrix with offsets.
using ColorMatrixRows = std::array<Float4, 3>;

}  // namespace veltrin
