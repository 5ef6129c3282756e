// Mapping the frame under the mask, the analysis of every cell and the rules that make
// cells core, candidate, trail or member.
#include "matte/MatteSolverState.h"

namespace veltrin {

// Dilating or eroding is chosen once per band, as a template argument, so the row loops need not
// test it.
void MatteSolver::State::morph(const Mask& src, int r, Mask& dst, bool dilate) {
    parallel([&](int cy0, int cy1) {
        if (dilate) {
            morphRows<true>(src, r, dst, cy0, cy1);
        } else {
            morphRows<false>(src, r, dst, cy0, cy1);
        }
    }, maxCellBands);
}

// Precomputes the byte offset of the frame pixel under each mask column and row. pw and ph must be
// set first, by allocate(). The view borrows the frame's pixels and this state's offset tables, so
// it holds only while both stay unchanged. On false, solve() goes on without colour.
bool MatteSolver::State::mapFrame(const PixelBuffer* image, ImageOrigin origin, std::optional<ImageContent> content,
              FrameView& view) {
    if (!image || image->format() != PixelFormat::bgra || image->planeCount() < 1) return false;
    const int fw = image->width();
    const int fh = image->height();
    if (fw <= 0 || fh <= 0 || !image->data() || image->bytesPerRow() < size_t(fw) * 4) return false;
    const int contentW = content ? content->width : pw;
    const int contentH = content ? content->height : ph;
    if (contentW <= 0 || contentH <= 0) return false;

    const int64_t ox = std::max(0, origin.x);
    const int64_t oy = std::max(0, origin.y);
    const double sx = double(contentW) / double(pw);
    const double sy = double(contentH) / double(ph);
    const size_t bpr = image->bytesPerRow();
    // The extra entry at pw repeats the last column, so x + 1 is a valid index for every column.
    // With 1920 content pixels over a 512-wide mask, sx is 3.75 and x = 511 lands on frame column
    // 1916, as does x = 512.
    for (int x = 0; x <= pw; ++x) {
        const int64_t fx = std::min<int64_t>(fw - 1, int64_t(double(std::min(x, pw - 1)) * sx) + ox);
        xOffset[size_t(x)] = 4 * size_t(fx);
    }
    for (int y = 0; y <= ph; ++y) {
        const int64_t fy = std::min<int64_t>(fh - 1, int64_t(double(std::min(y, ph - 1)) * sy) + oy);
        yOffset[size_t(y)] = bpr * size_t(fy);
    }
    view.base = image->data();
    view.bytesPerRow = bpr;
    view.lastX = 4 * size_t(fw - 1);
    view.lastY = bpr * size_t(fh - 1);
    view.xOffset = xOffset.data();
    view.yOffset = yOffset.data();
    view.directCellsW = 0;
    view.directCellsH = 0;
    // Direct reading needs one frame pixel per mask pixel. A 640-wide frame and mask at origin 0
    // give (640 - 1 - 4) / 4 + 1 = 159 direct cells; cell 159 would need column 640 and is left to
    // the sampled path.
    if (contentW == pw && contentH == ph) {
        // Cell c reads frame columns 4c + ox … 4c + ox + 4; the last must be inside.
        const int64_t spareW = (int64_t(fw) - 1 - ox - cellSize) / cellSize + 1;
        const int64_t spareH = (int64_t(fh) - 1 - oy - cellSize) / cellSize + 1;
        // The sign is tested apart because integer division rounds towards zero: a remainder of -1
        // would give -1 / 4 + 1 = 1 cell where none fits.
        if (int64_t(fw) - 1 - ox - cellSize >= 0) view.directCellsW = int(std::min<int64_t>(pw / cellSize, spareW));
        if (int64_t(fh) - 1 - oy - cellSize >= 0) view.directCellsH = int(std::min<int64_t>(ph / cellSize, spareH));
    }
    return true;
}

// Fills the per-cell alpha figures and, given a frame, colours and motion. Each cell row writes
// only its own entries, so bands need no lock. It must run before keying changes the mask.
void MatteSolver::State::analyseCells(const PixelBuffer& alpha, const FrameView* frame, bool withHistory) {
    parallel([&](int cy0, int cy1) {
        for (int cy = cy0; cy < cy1; ++cy) {
            const int y0 = cellY0(cy);
            const int y1 = cellY1(cy);
            const size_t rowStart = cellIndex(0, cy);
            // Whole 4×4 cells by the kernel; the narrow last column and row one by one.
            const int grouped = y1 - y0 == cellSize ? pw / cellSize : 0;
            // A short last row leaves the later pointers null; grouped is 0 then, so only the loop
            // below, which stops at y1 - y0, reads them.
            const uint8_t* rows[cellSize] = {};
            for (int r = 0; r < y1 - y0; ++r) rows[r] = alpha.row(y0 + r);
            // The band's next cell row is read ahead while this one is summed.
            const bool nextWhole = cy + 1 < cy1 && cellY1(cy + 1) - cellY0(cy + 1) == cellSize;
            const size_t maskAhead = nextWhole ? cellSize * alpha.bytesPerRow() : 0;
            if (grouped > 0) alphaCells(rows, grouped, aMean.data() + rowStart, aMax.data() + rowStart, maskAhead);
            for (int cx = grouped; cx < gw; ++cx) {
                const int x0 = cellX0(cx);
                const int x1 = cellX1(cx);
                unsigned sum = 0;
                unsigned largest = 0;
                for (int r = 0; r < y1 - y0; ++r) {
                    for (int x = x0; x < x1; ++x) {
                        sum += rows[r][x];
                        largest = std::max<unsigned>(largest, rows[r][x]);
                    }
                }
                // Dividing by the cell's real area keeps narrow cells on the same 0 … 1 scale: a
                // 2×4 cell full of 255 sums to 2040, and 2040 / (8 × 255) is 1.
                aMean[rowStart + size_t(cx)] = float(sum) / (float((x1 - x0) * (y1 - y0)) * 255.0f);
                aMax[rowStart + size_t(cx)] = uint8_t(largest);
            }
            // Means are never negative, so their bit patterns order like the values and the
            // count and maximum run as integer vector code.
            const AliasedInt32* meanBits = reinterpret_cast<const AliasedInt32*>(aMean.data() + rowStart);
            const int32_t halfBits = std::bit_cast<int32_t>(0.45f);
            int32_t halfCount = 0;
            int32_t largestBits = 0;
            for (int cx = 0; cx < gw; ++cx) {
                halfCount += meanBits[cx] >= halfBits;
                largestBits = std::max(largestBits, int32_t(meanBits[cx]));
            }
            // Stored per row so that bands share no counter; coreThreshold() combines the rows
            // afterwards.
            rowHalfCount[size_t(cy)] = halfCount;
            rowLargestMean[size_t(cy)] = std::bit_cast<float>(largestBits);
            // Without a frame, colours and motion keep their old contents; solve() then clears the
            // motion through forgetHistory() and does not swap the colours.
            if (!frame) continue;
            int cx = 0;
            if (frame->direct(0, cy)) {
                const uint8_t* frameRows[cellSize];
                for (int r = 0; r < cellSize; ++r) frameRows[r] = frame->directRow(0, y0 + r);
                cx = frame->directCellsW;
                const size_t frameAhead = cy + 1 < cy1 && frame->direct(0, cy + 1) ? cellSize * frame->bytesPerRow : 0;
                kernel.blockColours(frameRows, frame->bytesPerRow, cx, color.data() + rowStart, frameAhead);
            }
            // Takes the cells right of the direct ones, or the whole row when it cannot be read
            // directly.
            for (; cx < gw; ++cx) color[rowStart + size_t(cx)] = sampledColour(*frame, cx, cy);
            if (!withHistory) continue;
            kernel.motion(color.data() + rowStart, prevColor.data() + rowStart, gw, motion.data() + rowStart,
                          still.data() + rowStart);
        }
    });
}

Shorts4 MatteSolver::State::sampledColour(const FrameView& frame, int cx, int cy) const {
    Int4 sum = {0, 0, 0, 0};
    const int count = forSamplePoints(cx, cy, [&](int x, int y) { sum += frame.sampleSum(x, y); });
    // The factor is an integer: 4, 2 or 1 for one, two or four points, so border cells compare on
    // the same scale as whole ones.
    sum *= 4 / count;  // as if all four sample points were there
    sum[3] = 0;
    return narrowToShorts(sum);
}

// Must run after analyseCells(): prevMax copies this frame's maxima, so no cell appears to have
// dropped since the last frame. `moving` is cleared here because cellRules() recomputes it only
// with history.
void MatteSolver::State::forgetHistory() {
    std::fill(moving.begin(), moving.end(), 0);
    std::fill(motion.begin(), motion.end(), 0);
    std::fill(still.begin(), still.end(), 0);
    prevMax = aMax;
    std::fill(memberPrev.begin(), memberPrev.end(), 0);
    std::fill(trail.begin(), trail.end(), 0);
    std::fill(trailAge.begin(), trailAge.end(), 0);
    std::fill(trailRef.begin(), trailRef.end(), 0);
}

float MatteSolver::State::coreThreshold() const {
    const size_t n = cellCount();
    int64_t count = 0;
    float largest = 0;
    for (int cy = 0; cy < gh; ++cy) {
        count += rowHalfCount[size_t(cy)];
        largest = std::max(largest, rowLargestMean[size_t(cy)]);
    }
    float threshold = 0.7f;
    // At least one cell in 500 must have a mean of 0.45 or more before the level adapts: 29 of
    // 14400 cells suffice, 28 do not. A largest mean of 0.6 then gives 0.51, so a faint mask still
    // gets core cells; from about 0.82 up the level stays at 0.7.
    if (largest >= 0.45f && count * 500 >= int64_t(n)) threshold = std::min(0.7f, 0.85f * largest);
    return threshold;
}

// Runs after analyseCells() and judgePlate(), whose results it reads. Within a band, `moving` and
// `core` must be finished before followTrails() takes them.
void MatteSolver::State::cellRules(float coreLevel, bool withHistory) {
    parallel([&](int cy0, int cy1) {
        if (withHistory) morphRows<true>(motion, 1, moving, cy0, cy1);
        const size_t first = cellIndex(0, cy0);
        const size_t count = cellIndex(0, cy1) - first;
        // After the swap at the end of solve(), `member` holds an older frame's cells, so it is
        // cleared before members are marked again.
        std::fill_n(member.begin() + ptrdiff_t(first), count, 0);
        std::fill_n(filled.begin() + ptrdiff_t(first), count, 0);
        // Means are never negative: compared as bit patterns, this runs as vector code.
        const AliasedInt32* __restrict meanBits = reinterpret_cast<const AliasedInt32*>(aMean.data() + first);
        const int32_t levelBits = std::bit_cast<int32_t>(std::max(coreLevel, 0.0f));
        uint8_t* __restrict isCore = core.data() + first;
        for (size_t i = 0; i < count; ++i) isCore[i] = meanBits[i] >= levelBits;
        followTrails(count, aMax.data() + first, prevMax.data() + first, trailRef.data() + first,
                     trail.data() + first, trailAge.data() + first, cand.data() + first, moving.data() + first,
                     isCore, differBG.data() + first, matchBG.data() + first, memberPrev.data() + first);
        // Runs in a row are parted by at least one cell, so a row has at most runsPerRow of them
        // (three for five cells). Starting at cy0 × runsPerRow thus keeps each band's runs out of
        // the next band's slots.
        size_t next = size_t(cy0) * runsPerRow;
        for (int cy = cy0; cy < cy1; ++cy) next = recordCandidateRuns(cy, next);
    }, maxCellBands);
}

}  // namespace veltrin
