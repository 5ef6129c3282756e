// Sampling the frame and the mask onto the cell grid, and the motion between frames.
#include "matte/PhantomFilterImpl.h"

namespace veltrin {

void PhantomFilter::Impl::measureMotion(const float* quads) {
    runBands(m_height, 4 * cells(), [&](int firstRow, int endRow) { measureRows(firstRow, endRow, quads); });
}

/// Motion of the cell rows [firstRow, endRow) against the previous frame's quads. Rows are
/// independent, so bands may run concurrently.
void PhantomFilter::Impl::measureRows(int firstRow, int endRow, const float* quads) {
    const int W = m_width;
    const int QW = 2 * W;
    const int step = QW >= 64 ? 4 : 1;
    thread_local std::vector<uint32_t> keys;
    keys.resize(size_t(QW));
    for (int qy = 2 * firstRow; qy < 2 * endRow; ++qy) {
        const size_t base = size_t(qy) * size_t(QW);
        float* diff = m_quadDiff.data() + base;
        const float* now = quads + base;
        const float* before = m_quadPrev.data() + base;
        for (int qx = 0; qx < QW; ++qx) diff[qx] = now[qx] - before[qx];
        // Subtracting the row's median takes out global light changes and camera gain.
        size_t k = 0;
        for (int qx = 0; qx < QW; qx += step) {
            const float v = diff[qx];
            keys[k++] = orderedKey(std::isfinite(v) ? v : 0.0f);
        }
        const float median = k > 0 ? selectRank(keys.data(), k, k / 2) : 0.0f;
        for (int qx = 0; qx < QW; ++qx) diff[qx] = std::fabs(diff[qx] - median);
    }
    const float* d = m_quadDiff.data();
    uint8_t* movingNow = m_movingNow.data();
    uint8_t* movingPrev = m_movingPrev.data();
    float* mean = m_cellMean.data();
    for (int y = firstRow; y < endRow; ++y) {
        for (int x = 0; x < W; ++x) {
            const size_t i = size_t(y) * size_t(W) + size_t(x);
            const size_t q = size_t(2 * y) * size_t(QW) + size_t(2 * x);
            const float largest = std::max(std::max(d[q], d[q + 1]), std::max(d[q + QW], d[q + QW + 1]));
            movingPrev[i] = movingNow[i];
            movingNow[i] = largest > kMovingQuad ? 1 : 0;
            mean[i] = (quads[q] + quads[q + 1] + quads[q + QW] + quads[q + QW + 1]) * 0.25f;
        }
    }
}

/// Still cells: not moving now or in the frame before, and bright or textured enough that
/// stillness means something. Dark flat cells are never still.
void PhantomFilter::Impl::markStill() { markStillRows(0, m_height); }

/// Still cells of the cell rows [firstRow, endRow); reads cell means one row beyond them.
void PhantomFilter::Impl::markStillRows(int firstRow, int endRow) {
    const int W = m_width;
    const int H = m_height;
    const uint8_t* movingNow = m_movingNow.data();
    const uint8_t* movingPrev = m_movingPrev.data();
    const float* mean = m_cellMean.data();
    uint8_t* still = m_still.data();
    for (int y = firstRow; y < endRow; ++y) {
        for (int x = 0; x < W; ++x) {
            const size_t i = size_t(y) * size_t(W) + size_t(x);
            if (movingNow[i] || movingPrev[i]) {
                still[i] = 0;
                continue;
            }
            if (mean[i] >= kBrightCell) {
                still[i] = 1;
                continue;
            }
            float lo = mean[i], hi = mean[i];
            for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, H - 1); ++ny) {
                for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, W - 1); ++nx) {
                    const float v = mean[size_t(ny) * size_t(W) + size_t(nx)];
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
            still[i] = hi - lo >= kTexturedCell ? 1 : 0;
        }
    }
}

void PhantomFilter::Impl::prepareMotion(std::span<const float> quads, int width, int height) {
    m_motionPrepared = false;
    if (width != m_width || height != m_height || width <= 4 || height <= 4) return;
    const size_t total = 4 * cells();
    if (quads.size() < total) return;
    m_preparedHaveMotion = m_quadPrevValid;
    if (m_quadPrevValid) {
        measureMotion(quads.data());
        markStill();
    }
    if (quads.data() != m_quadPrev.data()) std::copy_n(quads.begin(), total, m_quadPrev.begin());
    m_quadPrevValid = true;
    m_motionPrepared = true;
}

void PhantomFilter::Impl::prepare(const PixelBuffer& frame, int maskWidth, int maskHeight, int cell) {
    m_hasPreparedLuma = false;
    m_motionPrepared = false;
    if (!configuration().active() || frame.format() != PixelFormat::bgra) return;
    const int gw = cellsFor(maskWidth, cell);
    const int gh = cellsFor(maskHeight, cell);
    if (!gridFits(gw, gh)) return;
    const auto bytes = bytesOf(frame);
    const int fw = frame.width(), fh = frame.height();
    if (!bgraFits(bytes, fw, fh, frame.bytesPerRow())) return;
    if (gw != m_width || gh != m_height) allocate(gw, gh);

    m_preparedLuma.resize(size_t(lumaRows) * lumaColumns);
    writeLumaSignature(bytes, fw, fh, frame.bytesPerRow(), m_preparedLuma.data());

    // Sampling the frame and measuring its motion in one pass: each band samples the quad
    // rows of its cell rows, compares them with the previous frame and makes them the
    // reference for the next one, while they are still in cache.
    const QuadSampler sampler(bytes, fw, fh, frame.bytesPerRow(), gw, gh, m_quadColumns);
    const bool measure = m_quadPrevValid;
    const size_t quadRow = size_t(2 * gw);
    // A band also marks the still cells of its rows whose neighbours are all its own; the
    // rows at band edges wait until every band is done.
    std::fill(m_stillMarked.begin(), m_stillMarked.end(), 0);
    auto bands = [&](int firstRow, int endRow) {
        sampler.rows(2 * firstRow, 2 * endRow, m_ownQuad.data());
        if (measure) {
            measureRows(firstRow, endRow, m_ownQuad.data());
            const int inner = firstRow + 1, innerEnd = endRow - 1;
            if (inner < innerEnd) {
                markStillRows(inner, innerEnd);
                std::fill(m_stillMarked.begin() + inner, m_stillMarked.begin() + innerEnd, uint8_t(1));
            }
        }
        std::copy(m_ownQuad.begin() + std::ptrdiff_t(2 * size_t(firstRow) * quadRow),
                  m_ownQuad.begin() + std::ptrdiff_t(2 * size_t(endRow) * quadRow),
                  m_quadPrev.begin() + std::ptrdiff_t(2 * size_t(firstRow) * quadRow));
    };
    if (sampleOnCallingThread(fw, fh, gw, gh)) {
        bands(0, gh);
    } else {
        forEachBand(gh, kMaxBands, bands);
    }
    if (measure) {
        for (int y = 0; y < gh; ++y) {
            if (!m_stillMarked[size_t(y)]) markStillRows(y, y + 1);
        }
    }
    m_preparedHaveMotion = measure;
    m_quadPrevValid = true;
    m_motionPrepared = true;
    m_hasPreparedLuma = true;
}

/// Cell means of the mask (truncated), one band of cell rows per task.
void PhantomFilter::Impl::sampleMask(const PixelBuffer& mask, int cell) {
    const int gw = m_width;
    const int mw = mask.width();
    const int mh = mask.height();
    const size_t stride = mask.bytesPerRow();
    const uint8_t* pixels = mask.data();
    runBands(m_height, size_t(mw) * size_t(mh), [&](int firstRow, int endRow) {
        // Other cells: column sums of a cell row first (a vectorised pass down the rows), then
        // the cells' sums along it.
        thread_local std::vector<uint32_t> columnSums;
        columnSums.resize(size_t(mw));
        for (int cy = firstRow; cy < endRow; ++cy) {
            const int ys = cy * cell;
            const int rows = std::min(ys + cell, mh) - ys;
            uint8_t* out = m_ownGrid.data() + size_t(cy) * size_t(gw);
            const uint8_t* top = pixels + size_t(ys) * stride;
            const double inverseArea = 1.0 / double(rows * cell);  // the full cells of this row
            int cx = 0;
#if defined(__SSE2__)
            if (cell == 8) {
                // Two cells per 16 bytes: the byte sums of each half, down the rows.
                const __m128i zero = _mm_setzero_si128();
                for (; cx + 2 <= gw && (cx + 2) * 8 <= mw; cx += 2) {
                    __m128i acc = zero;
                    for (int y = 0; y < rows; ++y) {
                        const auto* p = reinterpret_cast<const __m128i*>(top + size_t(y) * stride + size_t(cx) * 8);
                        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(p), zero));
                    }
                    out[cx] = meanOf(uint32_t(_mm_cvtsi128_si32(acc)), inverseArea);
                    out[cx + 1] = meanOf(uint32_t(_mm_extract_epi16(acc, 4)), inverseArea);
                }
            }
#endif
            if (cx == gw) continue;
            uint32_t* sums = columnSums.data();
            const int firstColumn = cx * cell;
            std::fill(sums + firstColumn, sums + mw, 0u);
            for (int y = 0; y < rows; ++y) {
                const uint8_t* row = top + size_t(y) * stride;
                for (int x = firstColumn; x < mw; ++x) sums[x] += row[x];
            }
            for (; cx < gw; ++cx) {
                const int xs = cx * cell, columns = std::min(xs + cell, mw) - xs;
                uint32_t sum = 0;
                for (int x = 0; x < columns; ++x) sum += sums[xs + x];
                out[cx] = meanOf(sum, columns == cell ? inverseArea : 1.0 / double(rows * columns));
            }
        }
    });
}

}  // namespace veltrin
