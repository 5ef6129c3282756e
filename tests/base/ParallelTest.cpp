#include "base/Parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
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

// Twice from one call site: the second loop is known to be short and runs on its caller
// alone, which must keep the same promise.
TEST(Parallel, AThrowingBandReachesTheCallerAfterTheOthersRan) {
    for (int round = 0; round < 2; ++round) {
        std::atomic<int> ran{0};
        EXPECT_THROW(parallelFor(8,
                                 [&](int i) {
                                     ++ran;
                                     if (i == 3) throw std::runtime_error("band failed");
                                 }),
                     std::runtime_error);
        EXPECT_EQ(ran.load(), 8) << "round " << round;
    }
    // The pool is still usable afterwards.
    std::atomic<int> after{0};
    parallelFor(8, [&](int) { ++after; });
    EXPECT_EQ(after.load(), 8);
}

// Callers at once, few enough that each gets a share of the workers and more than the pool
// lists loops for: every loop still runs every index exactly once, and no caller returns
// while a worker is inside its loop (the sanitizers catch a loop used after its caller left).
TEST(Parallel, ManyCallersAtOnceEachGetEveryIndexOnce) {
    for (const int callers : {3, 24}) {
        constexpr int loopsPerCaller = 40;
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < callers; ++c) {
            threads.emplace_back([&, c] {
                for (int k = 0; k < loopsPerCaller; ++k) {
                    const int count = 2 + (c + k) % 11;
                    std::vector<std::atomic<int>> hits(static_cast<size_t>(count));
                    parallelFor(count, [&](int i) { hits[size_t(i)]++; });
                    for (auto& h : hits) wrong += h.load() != 1;
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(wrong.load(), 0) << callers << " callers";
    }
}

TEST(InlineLoops, LoopsRunOnTheCallersThreadWhileAScopeLives) {
    const auto caller = std::this_thread::get_id();
    auto everyIndexHere = [&] {
        std::atomic<int> elsewhere{0}, ran{0};
        parallelFor(64, [&](int) {
            ++ran;
            if (std::this_thread::get_id() != caller) ++elsewhere;
        });
        return ran.load() == 64 && elsewhere.load() == 0;
    };
    const InlineLoops outer;
    EXPECT_TRUE(everyIndexHere());
    {
        const InlineLoops inner;
        EXPECT_TRUE(everyIndexHere());
    }
    // The inner scope's end leaves the outer one in force.
    EXPECT_TRUE(everyIndexHere());
}
