// Writing the gate and gating the mask and its guide with it.
#include "matte/PhantomFilterImpl.h"

namespace veltrin {

void PhantomFilter::Impl::writeGate(std::span<uint8_t> gate) {
    const int W = m_width;
    const int H = m_height;
    std::fill(gate.begin(), gate.begin() + std::ptrdiff_t(cells()), uint8_t(255));
    CellBox dropped = CellBox::none();
    for (int y = 0; y < H; ++y) {
        const uint8_t* row = m_cls.data() + size_t(y) * size_t(W);
        for (int x = 0; x < W; ++x) {
            if (row[x] == kDropped) dropped.include(x, y);
        }
    }
    if (dropped.empty()) return;

    // The gate is below 255 only within four cells of a dropped cell (distance under 12),
    // and there it depends only on kept cells at most one cell further out (keep is 0 from
    // distance 6). That much both maps get right on the dropped cells' box widened by six
    // cells, which holds every source that matters.
    const CellBox box = dropped.widened(6, W, H);
    const size_t origin = size_t(box.y0) * size_t(W) + size_t(box.x0);
    for (int y = 0; y < box.height(); ++y) {
        const size_t at = origin + size_t(y) * size_t(W);
        for (size_t i = at; i < at + size_t(box.width()); ++i) {
            m_distance[i] = m_cls[i] == kKept ? 0 : kUnreached;
            m_distance2[i] = m_cls[i] == kDropped ? 0 : kUnreached;
        }
    }
    chamfer(m_distance.data() + origin, box.width(), box.height(), size_t(W));
    chamfer(m_distance2.data() + origin, box.width(), box.height(), size_t(W));
    const GateRamp& ramp = gateRamp();
    const uint16_t* toKept = m_distance.data();
    const uint16_t* toDropped = m_distance2.data();
    for (int y = 0; y < box.height(); ++y) {
        const size_t at = origin + size_t(y) * size_t(W);
        for (size_t i = at; i < at + size_t(box.width()); ++i) {
            gate[i] = std::max(ramp.keep[std::min<int>(toKept[i], kRampLimit)],
                               ramp.open[std::min<int>(toDropped[i], kRampLimit)]);
        }
    }
}

int PhantomFilter::Impl::apply(PixelBuffer& mask, PixelBuffer* guide, const PixelBuffer* frame, int cell) {
    if (!configuration().active() || mask.format() != PixelFormat::oneComponent8) return -1;
    const int gw = cellsFor(mask.width(), cell);
    const int gh = cellsFor(mask.height(), cell);
    if (!gridFits(gw, gh)) return -1;
    if (gw != m_width || gh != m_height) allocate(gw, gh);

    std::span<const float> luma;
    std::span<const float> quads;
    if (m_hasPreparedLuma && m_motionPrepared) {
        luma = m_preparedLuma;
    } else if (frame && frame->format() == PixelFormat::bgra) {
        m_motionPrepared = false;
        const auto bytes = bytesOf(*frame);
        if (bgraFits(bytes, frame->width(), frame->height(), frame->bytesPerRow())) {
            m_frameLuma.resize(size_t(lumaRows) * lumaColumns);
            writeLumaSignature(bytes, frame->width(), frame->height(), frame->bytesPerRow(), m_frameLuma.data());
            PhantomFilter::quadLuma(bytes, frame->width(), frame->height(), frame->bytesPerRow(), gw, gh, m_ownQuad);
            luma = m_frameLuma;
            quads = m_ownQuad;
        }
    }

    if (!mask.data()) return -1;
    sampleMask(mask, cell);
    m_hasPreparedLuma = false;
    const int result = process(m_ownGrid, gw, gh, gw, luma, quads, m_ownGate);
    if (result >= 1) gateMask(mask, guide, cell);
    return result;
}

/// Multiplies the bilinear gate into the mask around dropped cells, and the cell gate into
/// both bytes of the guide.
void PhantomFilter::Impl::gateMask(PixelBuffer& mask, PixelBuffer* guide, int cell) {
    const int gw = m_width;
    const int gh = m_height;
    const int mw = mask.width();
    const int mh = mask.height();
    if (m_tapWidth != mw || m_tapHeight != mh || m_tapCell != cell) {
        fillTaps(m_columnTaps, mw, cell, gw);
        fillTaps(m_rowTaps, mh, cell, gh);
        m_columnFromLeft.resize(size_t(mw));
        m_columnWeight.resize(size_t(mw));
        m_columnFromLeftMask.resize(size_t(mw));
        for (int x = 0; x < mw; ++x) {
            m_columnFromLeft[size_t(x)] = m_columnTaps[size_t(x)].first < x / cell ? 1 : 0;
            m_columnWeight[size_t(x)] = m_columnTaps[size_t(x)].weight;
            m_columnFromLeftMask[size_t(x)] = m_columnFromLeft[size_t(x)] ? ~0u : 0u;
        }
        m_tapWidth = mw;
        m_tapHeight = mh;
        m_tapCell = cell;
    }
    if (guide && (guide->format() != PixelFormat::twoComponent8 || !guide->data())) guide = nullptr;
    const int guideWidth = guide ? guide->width() : 0;
    const int guideHeight = guide ? guide->height() : 0;
    m_guideColumns.resize(size_t(guideWidth));
    for (int gx = 0; gx < guideWidth; ++gx) {
        m_guideColumns[size_t(gx)] = int32_t(std::min<int64_t>(int64_t(gx) * gw / guideWidth, gw - 1));
    }

    // Only cells with a closed gate (below 255) in their 3 × 3 neighbourhood change.
    const uint8_t* gate = m_ownGate.data();
    const uint8_t* fromLeft = m_columnFromLeft.data();
    const float* weight = m_columnWeight.data();
    [[maybe_unused]] const uint32_t* fromLeftMask = m_columnFromLeftMask.data();
    const Tap* rowTaps = m_rowTaps.data();
    const int32_t* guideColumns = m_guideColumns.data();
    const uint8_t* closedRows = m_closedRows.data();
    // The gate is open (255) outside a box around the dropped cells: rows that are open all
    // along are found a word at a time and need no closer look.
    for (int cy = 0; cy < gh; ++cy) {
        const uint8_t* g = gate + size_t(cy) * size_t(gw);
        uint8_t* closed = m_closedInRow.data() + size_t(cy) * size_t(gw);
        int open = 0;
        for (uint64_t word; open + 8 <= gw; open += 8) {
            std::memcpy(&word, g + open, 8);
            if (word != ~uint64_t(0)) break;
        }
        while (open < gw && g[open] == 255) ++open;
        m_closedRows[size_t(cy)] = open < gw ? 1 : 0;
        if (open == gw) continue;
        closed[0] = std::min(g[0], g[std::min(1, gw - 1)]) < 255 ? 1 : 0;
        for (int cx = 1; cx + 1 < gw; ++cx) closed[cx] = std::min({g[cx - 1], g[cx], g[cx + 1]}) < 255 ? 1 : 0;
        closed[gw - 1] = std::min(g[gw - 1], g[std::max(gw - 2, 0)]) < 255 ? 1 : 0;
    }
    size_t touched = 0;
    for (int cy = 0; cy < gh; ++cy) {
        const int above = std::max(cy - 1, 0), below = std::min(cy + 1, gh - 1);
        uint8_t* near = m_closedNear.data() + size_t(cy) * size_t(gw);
        m_nearRows[size_t(cy)] = closedRows[above] | closedRows[cy] | closedRows[below];
        if (!m_nearRows[size_t(cy)]) continue;
        // Rows that are open all along hold no closed cells: read them as zeros.
        auto closedOf = [&](int row) { return closedRows[row] ? m_closedInRow.data() + size_t(row) * size_t(gw) : nullptr; };
        const uint8_t* a = closedOf(above);
        const uint8_t* h = closedOf(cy);
        const uint8_t* b = closedOf(below);
        for (int cx = 0; cx < gw; ++cx) {
            near[cx] = uint8_t((a ? a[cx] : 0) | (h ? h[cx] : 0) | (b ? b[cx] : 0));
            touched += near[cx];
        }
    }
    // The work is a list of rows, mask rows of cell rows next to a closed gate first, then the
    // guide rows of cell rows with a closed gate: the dropped regions cover a few cell rows,
    // and bands of that list share them out evenly where bands of cell rows would not.
    m_workRows.clear();
    for (int cy = 0; cy < gh; ++cy) {
        const uint8_t* near = m_closedNear.data() + size_t(cy) * size_t(gw);
        if (!m_nearRows[size_t(cy)] || std::find(near, near + gw, uint8_t(1)) == near + gw) continue;
        for (int y = cy * cell; y < std::min(cy * cell + cell, mh); ++y) m_workRows.push_back(y);
    }
    const size_t maskRows = m_workRows.size();
    for (int gy = 0; gy < guideHeight; ++gy) {
        const int cy = int(std::min<int64_t>(int64_t(gy) * gh / guideHeight, gh - 1));
        if (closedRows[cy]) m_workRows.push_back(gy);
    }
    const size_t work = touched * size_t(cell) * size_t(cell) + (m_workRows.size() - maskRows) * size_t(guideWidth);
    const int32_t* workRows = m_workRows.data();
    runBands(int(m_workRows.size()), work, [&](int first, int end) {
        thread_local std::vector<float> between;  // the gate between two cell rows, per cell column
        between.resize(size_t(gw));
        for (int job = first; job < std::min(end, int(maskRows)); ++job) {
            const int y = workRows[job];
            const uint8_t* near = m_closedNear.data() + size_t(y / cell) * size_t(gw);
            const Tap& ty = rowTaps[y];
            const uint8_t* upper = gate + size_t(ty.first) * size_t(gw);
            const uint8_t* lower = gate + size_t(ty.second) * size_t(gw);
            for (int cx = 0; cx < gw; ++cx) {
                between[size_t(cx)] = upper[cx] + (float(lower[cx]) - float(upper[cx])) * ty.weight;
            }
            uint8_t* row = mask.row(y);
            for (int cx = 0; cx < gw; ++cx) {
                if (!near[cx]) continue;
                // A pixel blends its own cell with the one left or right of it.
                const float left = between[size_t(std::max(cx - 1, 0))];
                const float here = between[size_t(cx)];
                const float right = between[size_t(std::min(cx + 1, gw - 1))];
                int x = cx * cell;
                const int xe = std::min(x + cell, mw);
#if defined(__SSE2__)
                if (cell % 4 == 0) {
                    for (; x + 4 <= xe; x += 4) scaleFourPixels(row + x, left, here, right, fromLeftMask + x, weight + x);
                }
#endif
                for (; x < xe; ++x) {
                    const float from = fromLeft[x] ? left : here;
                    const float to = fromLeft[x] ? here : right;
                    const float g = from + (to - from) * weight[x];
                    const float scaled = float(row[x]) * g * (1.0f / 255.0f) + 0.5f;
                    row[x] = g < 254.5f ? uint8_t(scaled) : row[x];
                }
            }
        }
        for (int job = std::max(first, int(maskRows)); job < end; ++job) {
            const int gy = workRows[job];
            const int cy = int(std::min<int64_t>(int64_t(gy) * gh / guideHeight, gh - 1));
            const uint8_t* gateRow = gate + size_t(cy) * size_t(gw);
            uint8_t* row = guide->row(gy);
            for (int gx = 0; gx < guideWidth; ++gx) {
                const unsigned g = gateRow[guideColumns[gx]];
                if (g == 255) continue;
                row[2 * gx] = uint8_t((row[2 * gx] * g + 127) / 255);
                row[2 * gx + 1] = uint8_t((row[2 * gx + 1] * g + 127) / 255);
            }
        }
    });
}

}  // namespace veltrin
