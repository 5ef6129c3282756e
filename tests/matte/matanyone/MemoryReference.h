#pragma once
// A brute-force double-precision model of the memory read-out, written from the formula
// rather than from MemoryMath's factorisation: every similarity as a sum of weighted
// squared differences, the k-th largest by sorting, ties at the k-th place all selected.

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace veltrin::test {

struct MemoryTokens {
    int ck = 0;
    int cv = 0;
    std::vector<float> key;        ///< ck rows of n
    std::vector<float> shrinkage;  ///< n
    std::vector<float> valueT;     ///< n rows of cv
    int n() const { return int(shrinkage.size()); }
};

/// sim(i, j) for token i and query position j.
inline double referenceSimilarity(const MemoryTokens& m, const std::vector<float>& qk, const std::vector<float>& qe,
                                  int hw, int i, int j) {
    double sum = 0.0;
    for (int c = 0; c < m.ck; ++c) {
        const double d = double(m.key[size_t(c) * size_t(m.n()) + size_t(i)]) - double(qk[size_t(c) * hw + j]);
        sum += double(qe[size_t(c) * hw + j]) * d * d;
    }
    return -double(m.shrinkage[size_t(i)]) * sum / std::sqrt(double(m.ck));
}

struct ReferenceReadout {
    std::vector<double> values;  ///< cv × hw
    int mostSelected = 0;        ///< the largest number of tokens any query position took
};

inline ReferenceReadout referenceReadout(const MemoryTokens& m, const std::vector<float>& qk,
                                         const std::vector<float>& qe, int hw, int topK) {
    const int n = m.n(), k = std::min(n, topK);
    ReferenceReadout result{std::vector<double>(size_t(m.cv) * hw, 0.0), 0};
    for (int j = 0; j < hw && n > 0; ++j) {
        std::vector<double> sim(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) sim[size_t(i)] = referenceSimilarity(m, qk, qe, hw, i, j);
        std::vector<double> sorted = sim;
        std::sort(sorted.begin(), sorted.end(), std::greater<>());
        const double threshold = sorted[size_t(k - 1)], maximum = sorted[0];
        double total = 0.0;
        int selected = 0;
        for (int i = 0; i < n; ++i) {
            if (sim[size_t(i)] < threshold) continue;
            total += std::exp(sim[size_t(i)] - maximum);
            ++selected;
        }
        result.mostSelected = std::max(result.mostSelected, selected);
        for (int i = 0; i < n; ++i) {
            if (sim[size_t(i)] < threshold) continue;
            const double weight = std::exp(sim[size_t(i)] - maximum) / total;
            for (int c = 0; c < m.cv; ++c) {
                result.values[size_t(c) * hw + j] += weight * m.valueT[size_t(i) * m.cv + c];
            }
        }
    }
    return result;
}

/// Values on a coarse grid (multiples of `step` in [−range, range]), so that every
/// similarity is exact in float as in double and ties between tokens are common.
inline std::vector<float> gridValues(std::mt19937& random, size_t count, int range, float step) {
    std::uniform_int_distribution<int> pick(-range, range);
    std::vector<float> values(count);
    for (float& v : values) v = float(pick(random)) * step;
    return values;
}

}  // namespace veltrin::test
