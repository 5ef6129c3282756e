#pragma once
// Synthetic scenes for the solver's tests: a mask and a camera frame of the same size, painted
// in whole 4×4 cells or single pixels. Each solve() runs on a fresh copy of the painted mask,
// so a scene can be solved frame after frame while `solved` shows what the solver made of it.

#include <cstdint>
#include <cstring>

#include "base/PixelBuffer.h"
#include "matte/MatteSolver.h"

namespace veltrin::test {

struct Bgr {
    uint8_t b, g, r;
};

constexpr Bgr backgroundGrey{100, 100, 100};
constexpr Bgr shirtRed{30, 30, 200};

/// Cells [x0, x1) × [y0, y1).
struct CellRect {
    int x0, y0, x1, y1;
};

class Scene {
public:
    Scene(int cellsW, int cellsH, Bgr background = backgroundGrey)
        : width(4 * cellsW), height(4 * cellsH),
          mask(PixelBuffer::create(width, height, PixelFormat::oneComponent8)),
          frame(PixelBuffer::create(width, height, PixelFormat::bgra)) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) pixelColour(x, y, background);
        }
    }

    Scene& alpha(CellRect r, uint8_t value) {
        for (int y = 4 * r.y0; y < 4 * r.y1; ++y) {
            for (int x = 4 * r.x0; x < 4 * r.x1; ++x) pixelAlpha(x, y, value);
        }
        return *this;
    }

    Scene& colour(CellRect r, Bgr c) {
        for (int y = 4 * r.y0; y < 4 * r.y1; ++y) {
            for (int x = 4 * r.x0; x < 4 * r.x1; ++x) pixelColour(x, y, c);
        }
        return *this;
    }

    Scene& pixelAlpha(int x, int y, uint8_t value) {
        mask->row(y)[x] = value;
        return *this;
    }

    Scene& pixelColour(int x, int y, Bgr c) {
        uint8_t* p = frame->row(y) + 4 * x;
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        p[3] = 255;
        return *this;
    }

    MatteSolver::Output solve(MatteSolver& solver) { return solveWith(solver, frame.get()); }

    MatteSolver::Output solveWith(MatteSolver& solver, const PixelBuffer* image,
                                  MatteSolver::ImageOrigin origin = {},
                                  std::optional<MatteSolver::ImageContent> content = std::nullopt) {
        solved = PixelBuffer::create(width, height, PixelFormat::oneComponent8);
        for (int y = 0; y < height; ++y) std::memcpy(solved->row(y), mask->row(y), size_t(width));
        return solver.solve(*solved, image, origin, content);
    }

    /// Captures the background with this scene and returns the capture frame's output.
    MatteSolver::Output capture(MatteSolver& solver) {
        {
            std::lock_guard guard(solver.requestLock);
            solver.captureRequested = true;
        }
        return solve(solver);
    }

    int width;
    int height;
    PixelBufferRef mask;
    PixelBufferRef frame;
    PixelBufferRef solved;
};

inline int keepAt(const MatteSolver::Output& out, int cx, int cy) { return out.guide->row(cy)[2 * cx]; }
inline int solidAt(const MatteSolver::Output& out, int cx, int cy) { return out.guide->row(cy)[2 * cx + 1]; }

struct PlateFigures {
    float coverage;
    float trusted;
    bool pending;
};

inline PlateFigures figures(MatteSolver& solver) {
    std::lock_guard guard(solver.requestLock);
    return {solver.coverageValue, solver.trustedValue, solver.captureRequested};
}

}  // namespace veltrin::test
