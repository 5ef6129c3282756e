/*
 * Computes the attention read-out as dense matrix work. similarityLHS() and similarityRHS() pack
 * the memory and query sides into factors with matching row order, similarityT() multiplies them
 * into one row of n similarities per query position, and topKReadout() turns each such row into a
 * weighted mean of value rows. The caller owns all buffers passed as `into` or `scratch`, and they
 * keep their old contents between calls of equal size, so each routine overwrites or clears what
 * it later reads.
 */
#include "matte/matanyone/MemoryMath.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "base/Parallel.h"

namespace veltrin {

namespace {

void sizeTo(std::vector<float>& buffer, size_t count) {
    if (buffer.size() != count) buffer.assign(count, 0.0f);
}

}  // namespace

// The row order must match similarityRHS(), since the product pairs row with row. With ck = 1, ms
// = 1, mk = 3, qk = 1 and qe = 1 the three products are −9 + 6 − 1 = −4, which is −(3 − 1)².
void MemoryMath::similarityLHS(std::span<const float> key, std::span<const float> shrinkage, int ck, int n,
                               std::vector<float>& into) {
    const size_t rowLength = size_t(n);
    sizeTo(into, (2 * size_t(ck) + 1) * rowLength);
    const float s = 1.0f / std::sqrt(float(ck));
    // The last row doubles as working storage: it stays positive while the channel loop reads it
    // and may only be negated after that loop.
    float* scaled = into.data() + 2 * size_t(ck) * rowLength;  // s·ms, negated at the end
    for (size_t i = 0; i < rowLength; ++i) scaled[i] = s * shrinkage[i];
    for (size_t c = 0; c < size_t(ck); ++c) {
        const float* mk = key.data() + c * rowLength;
        float* linear = into.data() + (size_t(ck) + c) * rowLength;
        float* square = into.data() + c * rowLength;
        for (size_t i = 0; i < rowLength; ++i) {
            linear[i] = mk[i] * scaled[i];
            // Needs `linear` before it is doubled: mk = 3 and scaled = 0.5 give linear 1.5, square
            // −4.5, then linear 3.
            square[i] = -(mk[i] * linear[i]);
            linear[i] *= 2.0f;
        }
    }
    for (size_t i = 0; i < rowLength; ++i) scaled[i] = -scaled[i];
}

void MemoryMath::similarityRHS(std::span<const float> qk, std::span<const float> qe, int ck, int hw,
                               std::vector<float>& into) {
    const size_t rowLength = size_t(hw);
    sizeTo(into, (2 * size_t(ck) + 1) * rowLength);
    float* sum = into.data() + 2 * size_t(ck) * rowLength;
    // The sums accumulate over the channels, and a reused buffer still holds those of the previous
    // call.
    std::fill(sum, sum + rowLength, 0.0f);
    std::copy(qe.begin(), qe.begin() + ptrdiff_t(size_t(ck) * rowLength), into.begin());
    for (size_t c = 0; c < size_t(ck); ++c) {
        const float* k = qk.data() + c * rowLength;
        const float* e = qe.data() + c * rowLength;
        float* product = into.data() + (size_t(ck) + c) * rowLength;
        for (size_t j = 0; j < rowLength; ++j) {
            product[j] = e[j] * k[j];
            sum[j] += product[j] * k[j];
        }
    }
}

void MemoryMath::similarityT(std::span<const float> lhs, std::span<const float> rhs, int ck, int n, int hw,
                             std::vector<float>& into) {
    sizeTo(into, size_t(hw) * size_t(n));
    // BLAS requires leading dimensions of at least 1, and `into` is empty here anyway.
    if (n == 0 || hw == 0) return;
    const int depth = 2 * ck + 1;
    // Transposing the query factor makes the result query-major, so topKReadout() can take one
    // position's similarities as a contiguous span.
    cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, hw, n, depth, 1.0f, rhs.data(), hw, lhs.data(), n, 0.0f,
                into.data(), n);
}

// For the row 5, 1, 4, 2 and k = 2 the kept values go from {1, 5} to {4, 5}, 2 is skipped and 4 is
// returned. Equal values occupy separate slots.
float MemoryMath::kthLargest(std::span<const float> row, int k, std::vector<float>& scratch) {
    const size_t slots = size_t(k);
    sizeTo(scratch, slots);
    float* kept = scratch.data();
    // The first k values, sorted ascending by insertion.
    for (size_t i = 0; i < slots; ++i) {
        const float v = row[i];
        size_t at = i;
        for (; at > 0 && kept[at - 1] > v; --at) kept[at] = kept[at - 1];
        kept[at] = v;
    }
    // Each larger value replaces the smallest kept one and sinks to its place.
    for (size_t i = slots; i < row.size(); ++i) {
        const float v = row[i];
        if (!(v > kept[0])) continue;
        size_t at = 0;
        for (; at + 1 < slots && kept[at + 1] < v; ++at) kept[at] = kept[at + 1];
        kept[at] = v;
    }
    return kept[0];
}

std::vector<float> MemoryMath::topKReadout(std::span<const float> simT, std::span<const float> valueT, int n,
                                           int hw, int cv, int k, std::vector<float>& scratch) {
    const size_t tokens = size_t(n), values = size_t(cv), rows = size_t(hw);
    sizeTo(scratch, rows * values);
    std::vector<float> result(values * rows, 0.0f);
    if (rows == 0 || values == 0) return result;

    // Small chunks of rows: hw = 20 rounds up to 3 chunks.
    constexpr int rowsPerChunk = 8;
    const int chunks = (hw + rowsPerChunk - 1) / rowsPerChunk;
    forEachBand(hw, chunks, [&](int firstRow, int endRow) {
        // Each band has its own work vectors, so bands share only `scratch`, where they write
        // disjoint rows.
        std::vector<float> weights;
        std::vector<uint32_t> selected;
        std::vector<float> kept;
        weights.reserve(tokens);
        selected.reserve(tokens);
        for (int j = firstRow; j < endRow; ++j) {
            float* out = scratch.data() + size_t(j) * values;
            std::fill(out, out + values, 0.0f);
            if (tokens == 0 || k < 1) continue;
            const std::span<const float> sim = simT.subspan(size_t(j) * tokens, tokens);
            // Capping k at n keeps kthLargest() within the row when the memory holds fewer than k
            // tokens.
            const float threshold = kthLargest(sim, std::min(k, n), kept);
            const float maximum = kept.back();
            weights.clear();
            selected.clear();
            double total = 0.0;
            for (size_t i = 0; i < tokens; ++i) {
                if (!(sim[i] >= threshold)) continue;
                // Subtracting the maximum keeps the exponent at or below 0, so exp cannot
                // overflow. Similarities 5 and 4 give 1 and 0.368, normalised to about 0.731 and
                // 0.269.
                const float u = std::exp(sim[i] - maximum);
                selected.push_back(uint32_t(i));
                weights.push_back(u);
                total += u;
            }
            // Also catches a NaN total; the row then stays zero.
            if (!(total > 0.0)) continue;
            const float inverse = float(1.0 / total);
            for (size_t t = 0; t < selected.size(); ++t) {
                const float weight = weights[t] * inverse;
                const float* value = valueT.data() + size_t(selected[t]) * values;
                for (size_t c = 0; c < values; ++c) out[c] += weight * value[c];
            }
        }
    });

    for (size_t j = 0; j < rows; ++j) {
        const float* row = scratch.data() + j * values;
        for (size_t c = 0; c < values; ++c) result[c * rows + j] = row[c];
    }
    return result;
}

int MemoryMath::blasThreadCount() { return openblas_get_num_threads(); }

}  // namespace veltrin
