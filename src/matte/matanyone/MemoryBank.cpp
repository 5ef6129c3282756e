/*
 * Stores the keys, shrinkages and values of memorised frames as tokens, one per feature position,
 * and answers queries with a top-k read-out over them. Keys are held as one row per channel and
 * values as one row per token, so adding and dropping tokens treats the two differently. Tokens
 * before m_permEnd stay until clearTemp, while later ones are dropped oldest first once they
 * exceed the cap. One side of the similarity is cached between read-outs and must be invalidated
 * whenever the tokens change.
 */
#include "matte/matanyone/MemoryBank.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include "matte/matanyone/MemoryMath.h"

namespace veltrin {

namespace {

void require(bool condition, const char* what) {
    if (!condition) throw std::invalid_argument(std::string("memory bank: ") + what);
}

void requireLength(std::span<const float> values, size_t expected, const char* name) {
    if (values.size() != expected) {
        throw std::invalid_argument("memory bank: " + std::string(name) + " has " + std::to_string(values.size()) +
                                    " values, expected " + std::to_string(expected));
    }
}

/// Keeps, in every one of `rows` rows of `width` values, the columns [0, keepFront) and
/// [width − keepBack, width), packed.
void keepColumns(std::vector<float>& data, size_t rows, size_t width, size_t keepFront, size_t keepBack) {
    // Packing works in place because the write position never passes the read position. Two rows
    // of 5 with keepFront 1 and keepBack 2 turn 0 1 2 3 4 | 5 6 7 8 9 into 0 3 4 | 5 8 9. The two
    // ranges must not overlap, so their sum may not exceed width.
    const size_t kept = keepFront + keepBack;
    auto out = data.begin();
    for (size_t r = 0; r < rows; ++r) {
        const auto row = data.begin() + ptrdiff_t(r * width);
        out = std::copy(row, row + ptrdiff_t(keepFront), out);
        out = std::copy(row + ptrdiff_t(width - keepBack), row + ptrdiff_t(width), out);
    }
    data.resize(rows * kept);
}

}  // namespace

MemoryBank::MemoryBank(int maxMemFrames, int topK, int keyDim, int valueDim)
    : m_maxMemFrames(maxMemFrames), m_topK(topK), m_keyDim(keyDim), m_valueDim(valueDim) {
    require(maxMemFrames >= 0, "maxMemFrames must not be negative");
    require(topK >= 1, "topK must be at least 1");
    // The upper bound keeps 2 × keyDim + 1 within int.
    require(keyDim >= 1 && keyDim < (INT_MAX - 1) / 2, "keyDim out of range");
    require(valueDim >= 1, "valueDim must be at least 1");
}

void MemoryBank::addMemory(std::span<const float> key, std::span<const float> shrinkage,
                           std::span<const float> value, std::span<const float> objValue,
                           std::span<const int64_t> objValueShape, int h, int w, bool asPermanent) {
    // The order matters: w is known to be positive before the division, which in turn keeps h × w
    // within int.
    require(h >= 1 && w >= 1 && h <= INT_MAX / w, "h and w must be positive");
    const size_t hw = size_t(h) * size_t(w);
    // sgemm counts tokens in int.
    require(size_t(m_n) + hw <= size_t(INT_MAX), "too many tokens");
    // All lengths are checked before the first field changes, so a refused frame leaves the bank
    // as it was. The first object value sets the length that later ones must match.
    requireLength(key, size_t(m_keyDim) * hw, "key");
    requireLength(shrinkage, hw, "shrinkage");
    requireLength(value, size_t(m_valueDim) * hw, "value");
    if (m_objV) requireLength(objValue, m_objV->size(), "object value");

    m_h = h;
    m_w = w;
    accumulateObj(objValue, objValueShape);

    const size_t n = size_t(m_n), total = n + hw;
    // New tokens go at the end of every channel row, so the rows have to be spread out: a b | c d
    // plus x | y becomes a b x | c d y.
    std::vector<float> keys(size_t(m_keyDim) * total);
    for (size_t c = 0; c < size_t(m_keyDim); ++c) {
        auto out = std::copy_n(m_key.begin() + ptrdiff_t(c * n), n, keys.begin() + ptrdiff_t(c * total));
        std::copy_n(key.begin() + ptrdiff_t(c * hw), hw, out);
    }
    m_key = std::move(keys);
    m_shrinkage.insert(m_shrinkage.end(), shrinkage.begin(), shrinkage.end());

    const size_t cv = size_t(m_valueDim);
    // With one row per token, older values keep their place and only the new rows are filled,
    // transposed from the channel-first input.
    m_valueT.resize(total * cv);
    for (size_t c = 0; c < cv; ++c) {
        for (size_t p = 0; p < hw; ++p) m_valueT[(n + p) * cv + c] = value[c * hw + p];
    }

    m_n = int(total);
    m_simLHSValid = false;
    // Only the first permanent add after a clear counts, and it protects every token stored up to
    // then.
    if (asPermanent && m_permEnd == 0) m_permEnd = m_n;
    fifo();
}

void MemoryBank::accumulateObj(std::span<const float> objValue, std::span<const int64_t> objValueShape) {
    if (!m_objV) {
        m_objV.emplace(objValue.begin(), objValue.end());
        m_objVShape.emplace(objValueShape.begin(), objValueShape.end());
        return;
    }
    // The sum outlives the tokens: when fifo drops a frame, its summary remains included.
    std::transform(m_objV->begin(), m_objV->end(), objValue.begin(), m_objV->begin(), std::plus<float>());
}

void MemoryBank::fifo() {
    const size_t cap = size_t(hw()) * size_t(m_maxMemFrames);
    const size_t n = size_t(m_n), permanent = size_t(m_permEnd);
    // With 100 tokens per frame, 100 permanent and a cap of 400, a sixth frame makes 600. Columns
    // 0 to 99 and 200 to 599 stay, the oldest temporary frame goes, and m_n becomes 500.
    if (n - permanent <= cap) return;
    keepColumns(m_key, size_t(m_keyDim), n, permanent, cap);
    keepColumns(m_shrinkage, 1, n, permanent, cap);
    // Values are stored token by token, so the whole array is handled as a single row with its
    // widths multiplied by m_valueDim.
    keepColumns(m_valueT, 1, n * size_t(m_valueDim), permanent * size_t(m_valueDim), cap * size_t(m_valueDim));
    m_n = int(permanent + cap);
}

std::vector<float> MemoryBank::readout(std::span<const float> queryKey, std::span<const float> querySelection) {
    const size_t queries = size_t(hw());
    requireLength(queryKey, size_t(m_keyDim) * queries, "query key");
    requireLength(querySelection, size_t(m_keyDim) * queries, "query selection");
    if (m_n == 0) return std::vector<float>(size_t(m_valueDim) * queries, 0.0f);

    // The cached side depends only on the stored keys and shrinkages, so it serves all read-outs
    // until the next addMemory or clearTemp.
    if (!m_simLHSValid) {
        MemoryMath::similarityLHS(m_key, m_shrinkage, m_keyDim, m_n, m_simLHS);
        m_simLHSValid = true;
    }
    MemoryMath::similarityRHS(queryKey, querySelection, m_keyDim, hw(), m_simRHS);
    MemoryMath::similarityT(m_simLHS, m_simRHS, m_keyDim, m_n, hw(), m_simT);
    // Fewer tokens than m_topK are possible, so k is limited to m_n: 12 tokens with topK 30 give k
    // = 12.
    return MemoryMath::topKReadout(m_simT, m_valueT, m_n, hw(), m_valueDim, std::min(m_n, m_topK), m_readoutT);
}

// The permanent frame and the summary sum go too, not just the temporary frames. The next
// permanent add then sets a new m_permEnd.
void MemoryBank::clearTemp() {
    m_key.clear();
    m_shrinkage.clear();
    m_valueT.clear();
    m_n = 0;
    m_permEnd = 0;
    m_objV.reset();
    m_objVShape.reset();
    m_simLHSValid = false;
}

}  // namespace veltrin
