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

TEST(Parallel, IndexedBandsAreNumberedOnceWithinTheirCount) {
    for (int rows : {1, 5, 13, 1080}) {
        const int count = bandCount(rows, 12);
        ASSERT_GE(count, 1);
        ASSERT_LE(count, std::min(rows, 12));
        auto seen = std::vector<std::atomic<int>>(static_cast<size_t>(count));
        auto hits = std::vector<std::atomic<int>>(static_cast<size_t>(rows));
        forEachIndexedBand(rows, 12, [&](int band, int first, int end) {
            ASSERT_GE(band, 0);
            ASSERT_LT(band, count);
            seen[size_t(band)]++;
            for (int y = first; y < end; ++y) hits[size_t(y)]++;
        });
        for (auto& s : seen) EXPECT_EQ(s.load(), 1);
        for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    }
    EXPECT_EQ(bandCount(0, 12), 0);
}

TEST(Parallel, NestedLoopsRunInline) {
    std::atomic<int> total{0};
    parallelFor(4, [&](int) { parallelFor(4, [&](int) { ++total; }); });
    EXPECT_EQ(total.load(), 16);
}
