#include "base/Parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using namespace veltrin;

TEST(Parallel, BandsCoverEveryRowOnceAndNeverExceedTheLimit) {
    for (int rows : {1, 5, 12, 13, 1080}) {
        auto hits = std::vector<std::atomic<int>>(static_cast<size_t>(rows));
        std::atomic<int> bands{0};
        forEachBand(rows, 12, [&](int first, int end) {
            ++bands;
            for (int y = first; y < end; ++y) hits[size_t(y)]++;
        });
        for (auto& h : hits) EXPECT_EQ(h.load(), 1);
        EXPECT_LE(bands.load(), std::min(rows, 12));
    }
    forEachBand(0, 12, [](int, int) { FAIL(); });
}

TEST(Parallel, NestedLoopsRunInline) {
    std::atomic<int> total{0};
    parallelFor(4, [&](int) { parallelFor(4, [&](int) { ++total; }); });
    EXPECT_EQ(total.load(), 16);
}
