#pragma once
// Hysteresis clean-up of a half-float matte: parts of the matte at 0.25 or more survive only
// when they are 8-connected, through pixels of 0.25 or more, to a pixel of at least 0.8;
// every other pixel of 0.25 or more becomes +0. Pixels below 0.25 keep their values.
//
// Values are compared as 16-bit patterns: a pattern counts as at least a threshold when its
// sign bit is clear and it is not below the threshold's pattern (so +infinity and NaN
// patterns count as above both thresholds, and every negative pattern, -0 included, as
// below).
//
// The filter finds the runs of pixels at 0.25 or more on each row (row chunks in parallel on
// the process's parallel loop), joins the runs of neighbouring rows that touch, and clears
// the runs of groups that hold no seed. The run lists are kept between calls, so a matte of
// the same size and about the same content allocates nothing.
//
// Threading: one instance serves one caller at a time (the engine's slot queue). Errors:
// apply() leaves the matte untouched and returns false for a null matte, a size that is
// not positive or too large, or a row stride shorter than the width.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veltrin {

class CoreFilter {
public:
    /// Half-float patterns of 0.7998046875 (the nearest half below 0.8) and 0.25.
    static constexpr uint16_t seedThreshold = 0x3A66;
    static constexpr uint16_t growThreshold = 0x3400;

    /// Cleans `matte` in place: `height` rows of `width` patterns, rows `rowStride`
    /// elements (not bytes) apart.
    bool apply(uint16_t* matte, int width, int height, ptrdiff_t rowStride);

    struct Run {
        int32_t start = 0;  ///< first pixel
        int32_t end = 0;    ///< one past the last pixel
        int32_t row = 0;
        int32_t seeded = 0;  ///< a pixel of the run is at least the seed threshold
    };

private:
    int32_t root(int32_t run);
    void join(int32_t a, int32_t b);

    std::vector<std::vector<Run>> m_bandRuns;  ///< per row chunk of the scan
    std::vector<int32_t> m_rowRunCount;  ///< runs per row, then turned into each row's first run
    std::vector<Run> m_runs;             ///< every run, row by row
    std::vector<int32_t> m_parent;       ///< union-find over m_runs
};

}  // namespace veltrin
