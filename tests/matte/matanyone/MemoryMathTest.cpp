#include "matte/matanyone/MemoryMath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "matte/matanyone/MemoryReference.h"

namespace veltrin {
namespace {

TEST(MemoryMath, KthLargestKeepsTheTopValuesSorted) {
    struct Case {
        std::vector<float> row;
        int k;
        float kth;
    };
    const Case cases[] = {
        {{3, 1, 2}, 1, 3},
        {{3, 1, 2}, 3, 1},
        {{5, 5, 1, 5}, 2, 5},  // ties at the k-th place
        {{-1, -4, 7, 0, 7, 2}, 3, 2},
        {{0.5f}, 1, 0.5f},
    };
    for (const Case& c : cases) {
        std::vector<float> scratch{9, 9, 9, 9, 9, 9, 9, 9};  // stale contents must not matter
        EXPECT_EQ(MemoryMath::kthLargest(c.row, c.k, scratch), c.kth);
        ASSERT_EQ(scratch.size(), size_t(c.k));
        EXPECT_TRUE(std::is_sorted(scratch.begin(), scratch.end()));
        EXPECT_EQ(scratch.back(), *std::max_element(c.row.begin(), c.row.end()));
    }
}

TEST(MemoryMath, SimilarityProductEqualsWeightedSquaredDistance) {
    // Arbitrary values (not on a grid): the factorised product must agree with the direct
    // sum within float rounding, entry (j, i) holding token i against query position j.
    constexpr int ck = 64, n = 37, hw = 11;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> any(-1.0f, 1.0f), positive(0.1f, 2.0f);
    test::MemoryTokens memory{ck, 1, std::vector<float>(size_t(ck) * n), std::vector<float>(n), {}};
    for (float& v : memory.key) v = any(random);
    for (float& v : memory.shrinkage) v = positive(random);
    std::vector<float> qk(size_t(ck) * hw), qe(size_t(ck) * hw);
    for (float& v : qk) v = any(random);
    for (float& v : qe) v = positive(random);

    std::vector<float> lhs, rhs, simT;
    MemoryMath::similarityLHS(memory.key, memory.shrinkage, ck, n, lhs);
    MemoryMath::similarityRHS(qk, qe, ck, hw, rhs);
    MemoryMath::similarityT(lhs, rhs, ck, n, hw, simT);
    ASSERT_EQ(simT.size(), size_t(hw) * n);
    for (int j = 0; j < hw; ++j) {
        for (int i = 0; i < n; ++i) {
            const double want = test::referenceSimilarity(memory, qk, qe, hw, i, j);
            EXPECT_NEAR(simT[size_t(j) * n + i], want, 1e-4 * (1.0 + std::abs(want))) << j << "," << i;
        }
    }
}

}  // namespace
}  // namespace veltrin
