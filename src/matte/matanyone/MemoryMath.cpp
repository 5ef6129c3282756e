#include "matte/matanyone/MemoryMath.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/Parallel.h"

namespace veltrin {

namespace {

// The read-out's units of parallel work: query rows for the top-k sums, memory tokens for
// the similarity product.
constexpr int rowsPerChunk = 8;
constexpr int tokensPerBlock = 128;

void sizeTo(std::vector<float>& buffer, size_t count) {
    if (buffer.size() != count) buffer.assign(count, 0.0f);
}

}  // namespace

void MemoryMath::similarityLHS(std::span<const float> key, std::span<const float> shrinkage, int ck, int n,
                               std::vector<float>& into) {
    const size_t rowLength = size_t(n);
    sizeTo(into, (2 * size_t(ck) + 1) * rowLength);
    const float s = 1.0f / std::sqrt(float(ck));
    float* scaled = into.data() + 2 * size_t(ck) * rowLength;  // s·ms, negated at the end
    for (size_t i = 0; i < rowLength; ++i) scaled[i] = s * shrinkage[i];
    for (size_t c = 0; c < size_t(ck); ++c) {
        const float* mk = key.data() + c * rowLength;
        float* linear = into.data() + (size_t(ck) + c) * rowLength;
        float* square = into.data() + c * rowLength;
        for (size_t i = 0; i < rowLength; ++i) {
            linear[i] = mk[i] * scaled[i];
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
    if (n == 0 || hw == 0) return;
    const int depth = 2 * ck + 1;
    // OpenBLAS itself on one thread: its own threads would compete with the shared pool for
    // the cores, and calls from several channels at once would queue for them.
    static std::once_flag singleThreaded;
    std::call_once(singleThreaded, [] { openblas_set_num_threads(1); });
    // One product per block of tokens (columns): each packs the small query side and only
    // its own slice of the memory side, and a block left by a busy core goes to another.
    const int blocks = (n + tokensPerBlock - 1) / tokensPerBlock;
    parallelFor(blocks, [&](int block) {
        const int first = int(int64_t(n) * block / blocks), end = int(int64_t(n) * (block + 1) / blocks);
        cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, hw, end - first, depth, 1.0f, rhs.data(), hw,
                    lhs.data() + first, n, 0.0f, into.data() + first, n);
    });
}

float MemoryMath::kthLargest(std::span<const float> row, int k, std::vector<float>& scratch,
                             std::vector<uint32_t>* candidates) {
    const size_t slots = size_t(k);
    sizeTo(scratch, slots);
    float* kept = scratch.data();
    if (candidates) candidates->clear();
    // The first k values, sorted ascending by insertion.
    for (size_t i = 0; i < slots; ++i) {
        const float v = row[i];
        size_t at = i;
        for (; at > 0 && kept[at - 1] > v; --at) kept[at] = kept[at - 1];
        kept[at] = v;
        if (candidates) candidates->push_back(uint32_t(i));
    }
    // Each larger value replaces the smallest kept one and sinks to its place. The smallest
    // kept value only grows, so every value that reaches the final k-th largest reached it
    // at its turn and is among the candidates.
    for (size_t i = slots; i < row.size(); ++i) {
        const float v = row[i];
        if (!(v >= kept[0])) continue;
        if (candidates) candidates->push_back(uint32_t(i));
        if (!(v > kept[0])) continue;
        size_t at = 0;
        for (; at + 1 < slots && kept[at + 1] < v; ++at) kept[at] = kept[at + 1];
        kept[at] = v;
    }
    return kept[0];
}

void MemoryMath::topKReadout(std::span<const float> simT, std::span<const float> valueT, int n, int hw, int cv, int k,
                             std::vector<float>& scratch, std::vector<float>& into) {
    const size_t tokens = size_t(n), values = size_t(cv), rows = size_t(hw);
    sizeTo(scratch, rows * values);
    sizeTo(into, values * rows);
    if (rows == 0 || values == 0) return;

    // Chunks of a few rows, each with its own buffers: a chunk left by a busy core goes to
    // another, so one preempted worker holds up the read-out by one chunk at most.
    const int chunks = (hw + rowsPerChunk - 1) / rowsPerChunk;
    parallelFor(chunks, [&](int chunk) {
        const size_t firstRow = size_t(chunk) * rowsPerChunk, endRow = std::min(rows, firstRow + rowsPerChunk);
        std::vector<float> weights, kept;
        std::vector<uint32_t> candidates, selected;
        for (size_t j = firstRow; j < endRow; ++j) {
            float* out = scratch.data() + j * values;
            std::fill(out, out + values, 0.0f);
            if (tokens == 0 || k < 1) continue;
            const std::span<const float> sim = simT.subspan(j * tokens, tokens);
            const float threshold = kthLargest(sim, std::min(k, n), kept, &candidates);
            const float maximum = kept.back();
            weights.clear();
            selected.clear();
            double total = 0.0;
            for (uint32_t i : candidates) {
                if (!(sim[i] >= threshold)) continue;
                const float u = std::exp(sim[i] - maximum);
                selected.push_back(i);
                weights.push_back(u);
                total += u;
            }
            if (!(total > 0.0)) continue;
            const float inverse = float(1.0 / total);
            for (size_t t = 0; t < selected.size(); ++t) {
                const float weight = weights[t] * inverse;
                const float* value = valueT.data() + size_t(selected[t]) * values;
                for (size_t c = 0; c < values; ++c) out[c] += weight * value[c];
            }
        }
        // The chunk's rows into their columns of the channel-major result.
        for (size_t c = 0; c < values; ++c) {
            for (size_t j = firstRow; j < endRow; ++j) into[c * rows + j] = scratch[j * values + c];
        }
    });
}

int MemoryMath::blasThreadCount() { return openblas_get_num_threads(); }

}  // namespace veltrin
