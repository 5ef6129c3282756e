// Connected regions of candidate cells, and the holes they enclose.
#include "matte/MatteSolverState.h"

namespace veltrin {

size_t MatteSolver::State::recordCandidateRuns(int cy, size_t first) {
    const size_t rowStart = cellIndex(0, cy);
    const uint8_t* row = cand.data() + rowStart;
    size_t k = first;
    for (int x = 0; x < gw;) {
        x = scanFor(row, x, gw, true);
        if (x >= gw) break;
        const int end = scanFor(row, x, gw, false);
        const size_t at = rowStart + size_t(x);
        const size_t length = size_t(end - x);
        Run& run = candidateRuns[k];
        run = {x, end, cy, int32_t(k)};
        run.core = std::memchr(core.data() + at, 1, length) != nullptr;
        if (!plateMasksClear) {
            const uint8_t* __restrict captured = trusted.data() + at;
            const uint8_t* __restrict matches = matchBG.data() + at;
            int32_t matching = 0;
            for (size_t c = 0; c < length; ++c) matching += captured[c] & matches[c];
            run.matching = matching;
        }
        ++k;
        x = end;
    }
    rowRuns[size_t(cy)] = {int32_t(first), int32_t(k)};
    return k;
}

int MatteSolver::State::scanFor(const uint8_t* row, int x, int end, bool set) {
    const uint64_t skip = set ? 0 : 0x0101010101010101ull;  // eight cells of the kind passed over
    for (; x + 8 <= end; x += 8) {
        uint64_t word;
        std::memcpy(&word, row + x, sizeof word);
        if (word != skip) break;
    }
    for (; x < end; ++x) {
        if ((row[x] != 0) == set) return x;
    }
    return end;
}

int32_t MatteSolver::State::rootOf(std::vector<Run>& runs, int32_t r) {
    while (runs[size_t(r)].parent != r) {
        runs[size_t(r)].parent = runs[size_t(runs[size_t(r)].parent)].parent;  // path halving
        r = runs[size_t(r)].parent;
    }
    return r;
}

void MatteSolver::State::unite(std::vector<Run>& runs, int32_t a, int32_t b) {
    a = rootOf(runs, a);
    b = rootOf(runs, b);
    if (a == b) return;
    if (a < b) std::swap(a, b);
    runs[size_t(a)].parent = b;  // the earlier run stays the root
}

void MatteSolver::State::markRun(const Run& r, Mask& mask) {
    std::fill_n(mask.begin() + ptrdiff_t(cellIndex(r.x0, r.y)), r.x1 - r.x0, 1);
}

Region& MatteSolver::State::regionOf(std::vector<Run>& runs, size_t k) {
    const int32_t root = rootOf(runs, int32_t(k));
    if (root == int32_t(k)) {
        runs[k].region = regionCount;
        regions[size_t(regionCount++)] = Region{};
    }
    runs[k].region = runs[size_t(root)].region;
    return regions[size_t(runs[k].region)];
}

void MatteSolver::State::components() {
    // The bands' threads wrote the runs: ask for all their cache lines at once rather
    // than wait for each in turn.
    for (int cy = 0; cy < gh; ++cy) {
        const auto* line = reinterpret_cast<const char*>(candidateRuns.data() + firstRun(cy));
        const auto* end = reinterpret_cast<const char*>(candidateRuns.data() + endRun(cy));
        for (; line < end; line += 64) __builtin_prefetch(line);
    }
    for (int cy = 1; cy < gh; ++cy) {
        const size_t above = firstRun(cy - 1);
        const size_t here = firstRun(cy);
        forTouching(candidateRuns.data() + above, endRun(cy - 1) - above, candidateRuns.data() + here,
                    endRun(cy) - here, true,
                    [&](size_t m, size_t k) { unite(candidateRuns, int32_t(above + m), int32_t(here + k)); });
    }
    regionCount = 0;
    forEachCandidateRun([&](size_t k) {
        Region& region = regionOf(candidateRuns, k);
        const Run& run = candidateRuns[k];
        region.size += run.x1 - run.x0;
        region.anchored |= run.core;
        region.matching += run.matching;
    });
    // member was cleared by cellRules.
    forEachCandidateRun([&](size_t k) {
        Run& run = candidateRuns[k];
        const Region& region = regions[size_t(run.region)];
        run.member = region.anchored && 100 * region.matching <= 85 * region.size;
        if (run.member) markRun(run, member);
    });
}

void MatteSolver::State::fillHoles() {
    const size_t n = cellCount();
    const int64_t tiny = int64_t(holeTiny * double(n));
    const int64_t large = int64_t(holeObject * double(n));

    CellBox box{gw, gh, 0, 0};
    forEachCandidateRun([&](size_t k) {
        const Run& run = candidateRuns[k];
        if (!run.member) return;
        box = {std::min(box.x0, run.x0), std::min(box.y0, run.y), std::max(box.x1, run.x1),
               std::max(box.y1, run.y + 1)};
    });
    if (box.x0 >= box.x1) return;  // no member, no hole
    box = {std::max(box.x0 - 1, 0), std::max(box.y0 - 1, 0), std::min(box.x1 + 1, gw), std::min(box.y1 + 1, gh)};

    // A box row's background is the gaps between its member runs. Background joins up and
    // down only (4-neighbours): members touching at a corner close it off. Gaps on the
    // box's edge reach the grid border, so they all stand for run 0, the outside, and only
    // the gaps within are runs of their own: the holes' cells are all that is read.
    holeRuns.clear();
    holeRuns.push_back({0, 0, 0, 0});  // the outside: the earliest run, so its region's root
    gapsAbove.clear();
    for (int cy = box.y0; cy < box.y1; ++cy) {
        const bool edgeRow = cy == box.y0 || cy == box.y1 - 1;
        gapsHere.clear();
        int x = box.x0;
        auto gapTo = [&](int end) {
            if (x >= end) return;
            int32_t run = 0;
            if (!edgeRow && x != box.x0 && end != box.x1) {
                run = int32_t(holeRuns.size());
                holeRuns.push_back({x, end, cy, run});
            }
            gapsHere.push_back({x, end, run});
        };
        for (size_t k = firstRun(cy); k < endRun(cy); ++k) {
            const Run& run = candidateRuns[k];
            if (!run.member) continue;
            gapTo(run.x0);
            x = run.x1;
        }
        gapTo(box.x1);
        forTouching(gapsAbove.data(), gapsAbove.size(), gapsHere.data(), gapsHere.size(), false,
                    [&](size_t m, size_t k) { unite(holeRuns, gapsAbove[m].run, gapsHere[k].run); });
        std::swap(gapsAbove, gapsHere);
    }

    regionCount = 0;
    regionOf(holeRuns, 0).anchored = true;
    for (size_t k = 1; k < holeRuns.size(); ++k) {
        Region& hole = regionOf(holeRuns, k);
        if (hole.anchored) continue;
        const Run& r = holeRuns[k];
        const size_t first = cellIndex(r.x0, r.y);
        hole.size += r.x1 - r.x0;
        for (size_t c = first; c < first + size_t(r.x1 - r.x0); ++c) {
            hole.matching += matchBG[c];
            hole.alphaSum += aMean[c];
        }
    }
    // filled was cleared by cellRules.
    for (size_t k = 1; k < holeRuns.size(); ++k) {
        Region& hole = regions[size_t(holeRuns[k].region)];
        if (hole.anchored) continue;
        if (!hole.decided) {
            const double mean = hole.alphaSum / double(hole.size);
            hole.fill = (2 * hole.matching < hole.size && hole.size <= large && mean >= 0.45) ||
                        (hole.size <= tiny && mean >= 0.15);
            hole.decided = true;
        }
        if (!hole.fill) continue;
        markRun(holeRuns[k], member);
        markRun(holeRuns[k], filled);
    }
}

}  // namespace veltrin
