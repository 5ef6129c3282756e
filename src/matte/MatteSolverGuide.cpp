// The guide masks and the guide: densities of kept and solid cells.
#include "matte/MatteSolverState.h"

namespace veltrin {

// Turns the cell masks into a two-channel guide picture, with the density of kept cells in the
// first byte and of solid cells in the second. guideMasks must run first: it fills keep and leaves
// the solid seeds in scratchB, and writeGuide reads both, so nothing may overwrite scratchB in
// between.
void MatteSolver::State::guideMasks() {
    parallel([&](int cy0, int cy1) {
        morphRows<true>(member, 1, memberNear, cy0, cy1);
        morphRows<true>(core, 1, scratchA, cy0, cy1);
        const size_t first = cellIndex(0, cy0);
        markGuideCells(cellIndex(0, cy1) - first, memberNear.data() + first, trail.data() + first,
                       member.data() + first, scratchA.data() + first, differBG.data() + first,
                       filled.data() + first, keep.data() + first, scratchB.data() + first);
    }, maxCellBands);
}

PixelBufferRef MatteSolver::State::pooledBuffer(std::shared_ptr<PixelBufferPool>& pool, int& poolW, int& poolH,
                                   int width, int height, PixelFormat format) {
    // The format is not compared, so each pool must stay with one format. If makePool fails, the
    // null pool makes the next call try again.
    if (!pool || poolW != width || poolH != height) {
        pool.reset();
        pool = makePool(width, height, format);
        poolW = width;
        poolH = height;
    }
    if (!pool) return nullptr;
    return pool->acquire();
}

PixelBufferRef MatteSolver::State::makeGuide(int width, int height) {
    return pooledBuffer(guidePool, guideW, guideH, width, height, PixelFormat::twoComponent8);
}

PixelBufferRef MatteSolver::State::makePlateBuffer(int width, int height) {
    return pooledBuffer(platePool, plateW, plateH, width, height, PixelFormat::bgra);
}

PixelBufferRef MatteSolver::State::writeGuide() {
    PixelBufferRef guide = makeGuide(gw, gh);
    if (!guide || !guide->data()) return nullptr;
    const size_t w = size_t(gw);
    forEachIndexedBand(gh, maxCellBands, [&](int band, int cy0, int cy1) {
        uint8_t* local = bandRows.data() + size_t(band) * bandRowCount * w;
        uint8_t* column = local;
        uint8_t* keepSum = local + w;
        uint8_t* solidSum = local + 2 * w;
        uint8_t* solidRing = local + 3 * w;  // solid row r at slot r % 3
        auto solidRow = [&](int r) { return solidRing + size_t(r % 3) * w; };
        auto makeSolid = [&](int r) { morphRow<false>(scratchB, 1, r, column, solidRow(r)); };
        // A band computes the solid row above its first row itself, so it needs nothing from its
        // neighbour.
        if (cy0 > 0) makeSolid(cy0 - 1);
        makeSolid(cy0);
        for (int cy = cy0; cy < cy1; ++cy) {
            // Row cy + 1 takes the slot of row cy - 2, which is finished with: at cy = 4, row 5
            // overwrites row 2 in slot 2, while rows 3 and 4 stay in slots 0 and 1.
            if (cy + 1 < gh) makeSolid(cy + 1);
            const int up = std::max(cy - 1, 0);
            const int down = std::min(cy + 1, gh - 1);
            addRows(keep.data() + cellIndex(0, up), keep.data() + cellIndex(0, cy), keep.data() + cellIndex(0, down),
                    w, keepSum);
            addRows(solidRow(up), solidRow(cy), solidRow(down), w, solidSum);
            writeDensities(keepSum, solidSum, w, guide->row(cy));
        }
    });
    return guide;
}

}  // namespace veltrin
