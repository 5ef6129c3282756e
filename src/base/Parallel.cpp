#include "base/Parallel.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cstdint>

namespace veltrin {

namespace {
thread_local bool t_inBand = false;
}  // namespace

// The loop runs on OpenCV's thread pool (TBB in Debian's build): a fan-out costs a few
// microseconds there, against tens of microseconds for a pool that parks its threads on a
// condition variable, and banded passes come several to a frame.
void parallelFor(int count, const std::function<void(int)>& body) {
    if (count <= 0) return;
    if (count == 1 || t_inBand) {
        for (int i = 0; i < count; ++i) body(i);
        return;
    }
    cv::parallel_for_(
        cv::Range(0, count),
        [&](const cv::Range& range) {
            const bool wasInBand = t_inBand;
            t_inBand = true;
            for (int i = range.start; i < range.end; ++i) body(i);
            t_inBand = wasInBand;
        },
        double(count));
}

// No more bands than the pool has threads: 12 bands on 8 threads is a round and a half,
// so the pass takes as long as two bands in a row while most threads wait.
int bandCount(int rows, int maxBands) {
    if (rows <= 0) return 0;
    return std::clamp(std::min(maxBands, std::max(1, cv::getNumThreads())), 1, rows);
}

void forEachIndexedBand(int rows, int maxBands, const std::function<void(int, int, int)>& body) {
    const int bands = bandCount(rows, maxBands);
    if (bands == 0) return;
    parallelFor(bands, [&](int band) {
        const int first = int(int64_t(rows) * band / bands);
        const int end = int(int64_t(rows) * (band + 1) / bands);
        if (end > first) body(band, first, end);
    });
}

void forEachBand(int rows, int maxBands, const std::function<void(int, int)>& body) {
    forEachIndexedBand(rows, maxBands, [&](int, int first, int end) { body(first, end); });
}

}  // namespace veltrin
