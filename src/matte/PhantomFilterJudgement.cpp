// Support, regions and the decisions on them: which regions are kept, which cells
// flicker, and what lies outside the zone.
#include "matte/PhantomFilterImpl.h"

namespace veltrin {

int PhantomFilter::Impl::process(std::span<const uint8_t> alpha, int width, int height, int stride,
                                 std::span<const float> luma, std::span<const float> quads,
                                 std::span<uint8_t> gate) {
    if (m_finishPending) finishFrame();

    // A malformed call (buffers smaller than the stated grid) changes nothing at all.
    if (gridFits(width, height)) {
        const size_t n = size_t(width) * size_t(height);
        const size_t alphaNeeded = size_t(height - 1) * size_t(std::max(stride, 0)) + size_t(width);
        if (stride < width || alpha.size() < alphaNeeded || gate.size() < n) return -1;
    }

    Configuration config;
    bool resetRequested;
    {
        std::lock_guard guard(m_configLock);
        config = {m_antiFlicker, m_zone};
        resetRequested = m_resetRequested;
        m_resetRequested = false;
    }
    if (!gridFits(width, height) || !config.active()) {
        m_supportReady = false;
        return -1;
    }
    if (width != m_width || height != m_height) {
        allocate(width, height);
        m_supportReady = false;
    }
    const size_t n = cells();

    // Frame interval on the filter clock. A fixed interval also turns off the real-time
    // gap reset: a slow run (sanitizers, a busy machine) must decide as a fast one does.
    const double now = m_hostClock->now();
    const auto fixed = PhantomFilter::fixedFrameInterval();
    double dt = kDefaultInterval;
    bool gap = false;
    if (fixed) {
        dt = *fixed;
    } else if (m_lastCall) {
        dt = now - *m_lastCall;
        gap = dt > kGapForReset;
        if (!(dt >= kShortestInterval && dt <= kLongestInterval)) dt = kDefaultInterval;
    }
    m_lastCall = now;
    m_lastDt = dt;
    m_clock += dt;
    const double t = m_clock;

    if (!luma.empty()) {
        if (m_previousLuma.size() == luma.size()) {
            double sum = 0;
            for (size_t i = 0; i < luma.size(); ++i) sum += std::fabs(double(luma[i]) - m_previousLuma[i]);
            if (sum / double(luma.size()) > kSceneCutLuma) m_bootstrap = true;
        }
        m_previousLuma.assign(luma.begin(), luma.end());
    }

    const bool resetNow = resetRequested || gap;
    if (resetNow) clearHistory();

    bool haveMotion = false;
    if (m_motionPrepared) {
        m_motionPrepared = false;
        if (resetNow) {
            m_quadPrevValid = true;  // the prepared quads become the reference
        } else {
            haveMotion = m_preparedHaveMotion;
        }
    } else if (quads.size() >= 4 * n) {
        haveMotion = m_quadPrevValid;
        if (m_quadPrevValid) {
            measureMotion(quads.data());
            markStill();
        }
        std::copy(quads.begin(), quads.begin() + std::ptrdiff_t(4 * n), m_quadPrev.begin());
        m_quadPrevValid = true;
    } else {
        m_quadPrevValid = false;
    }

    const double cellCount = double(n);
    Sizes sizes;
    sizes.margin = marginFor(width);
    sizes.minBlob = std::max(4, int(std::floor(0.0001 * cellCount)));
    sizes.bigBlob = std::max(sizes.minBlob, int(std::floor(0.005 * cellCount)));
    sizes.anchorLimit = std::max(sizes.minBlob, int(std::floor(0.004 * cellCount)));
    sizes.bottomSlack = std::max(2, int(std::floor(0.03 * height)));

    bool haveSupport = false;
    if (!m_bootstrap) haveSupport = m_supportReady ? m_supportAnyRecent : prepareSupport(t);
    m_supportReady = false;

    classify(alpha, stride, haveSupport, 3 * sizes.margin);
    int result = judgeBlobs(config, sizes, haveMotion, t);
    updatePresence(haveMotion, dt, t);
    if (config.antiFlicker && haveMotion && !m_bootstrap && dropFlickeringCells(t)) ++result;

    m_finishPending = true;
    m_finishTime = t;
    if (result == 0) return 0;
    writeGate(gate);
    return result;
}

/// Distance map to cells recently shown as of `until`; false when there are none.
bool PhantomFilter::Impl::prepareSupport(double until) {
    CellBox recent = CellBox::none();
    for (int y = 0; y < m_height; ++y) {
        for (int x = 0; x < m_width; ++x) {
            const size_t i = size_t(y) * size_t(m_width) + size_t(x);
            supportSource(m_recentUntil[i], until, m_distance[i], x, y, recent);
        }
    }
    return chamferSupport(recent);
}

/// Only distances up to 3·margin count (classify), and every cell more than `margin` cells
/// from the recent cells' box is farther than that, so the map is chamfered on that box alone
/// and left at 65535 around it. False when nothing is recent.
bool PhantomFilter::Impl::chamferSupport(const CellBox& recent) {
    if (recent.empty()) return false;
    const CellBox box = recent.widened(marginFor(m_width), m_width, m_height);
    chamfer(m_distance.data() + size_t(box.y0) * size_t(m_width) + size_t(box.x0), box.width(), box.height(),
            size_t(m_width));
    return true;
}

void PhantomFilter::Impl::classify(std::span<const uint8_t> alpha, int stride, bool haveSupport,
                                   int reach) {
    // Local pointers: byte stores may alias anything, so the compiler would otherwise reload
    // every vector's data pointer after each store (the same holds in the loops below).
    uint8_t* cls = m_cls.data();
    const uint16_t* distance = m_distance.data();
    const uint16_t limit = haveSupport ? uint16_t(std::min(reach, int(kUnreached) - 1)) : 0;
    for (int y = 0; y < m_height; ++y) {
        const uint8_t* row = alpha.data() + size_t(y) * size_t(stride);
        const size_t base = size_t(y) * size_t(m_width);
        for (int x = 0; x < m_width; ++x) {
            const size_t i = base + size_t(x);
            const uint8_t supported = haveSupport && distance[i] <= limit ? kKept : kUnsupported;
            cls[i] = row[x] < kPresentAlpha ? uint8_t(kAbsent) : supported;
        }
    }
}

bool PhantomFilter::Impl::keepBlob(const BlobFacts& b, bool antiFlicker, const Sizes& s) const {
    if (b.onScreen && (m_bootstrap || !b.anySupported || !b.anyAnchored)) return false;
    if (!antiFlicker) return true;
    if (m_bootstrap) return b.count >= s.minBlob;
    if (10 * b.shownCount >= 8 * b.count) return true;
    if (b.age >= kPersistentAge && b.count >= s.minBlob) return true;
    if (b.count < s.bigBlob) return false;
    if (b.anySupported && (b.anyEstablished || b.movingEnough)) return true;
    return b.movingEnough && b.touchesBorder;
}

/// Floods every region, matches it to last frame's regions, judges it and marks its cells
/// kept or dropped. Returns the number of dropped regions.
int PhantomFilter::Impl::judgeBlobs(const Configuration& config, const Sizes& sizes,
                                    bool haveMotion, double t) {
    const int W = m_width;
    const int H = m_height;
    int zl = 0, zr = 0, zt = 0, zb = 0;
    if (config.zone) {
        auto cellOf = [](float v, int size) {
            return int(std::clamp(double(std::floor(v * float(size))), -1.0e6, 1.0e6));
        };
        zl = cellOf(config.zone->left, W);
        zr = cellOf(config.zone->right, W);
        zt = cellOf(config.zone->top, H);
        zb = cellOf(config.zone->bottom, H);
    }
    uint8_t* cls = m_cls.data();
    uint8_t* labels = m_labels.data();
    const uint8_t* shownPrev = m_shownPrev.data();
    const uint8_t* movingNow = m_movingNow.data();
    const uint8_t* movingPrev = m_movingPrev.data();
    double* anchoredUntil = m_anchoredUntil.data();
    const double* establishedUntil = m_establishedUntil.data();
    auto flooded = [cls](size_t i) { return cls[i] == kKept || cls[i] == kUnsupported; };

    std::fill(m_labels.begin(), m_labels.end(), 0);
    m_blobs.clear();
    int dropped = 0;
    // Regions are flooded a run of a row at a time: a run's cells are summed in one tight loop,
    // and its neighbours (8-connected) are the cells of the rows above and below from one cell
    // left of it to one cell right. The runs are kept to mark the region's cells afterwards.
    auto open = [&](size_t i) { return !labels[i] && flooded(i); };
    const size_t n = cells();
    for (size_t start = 0; start < n; ++start) {
        // Most of a picture is absent cells: skip them eight at a time.
        if (start + 8 <= n) {
            uint64_t eight;
            std::memcpy(&eight, cls + start, 8);
            if (eight == 0) {
                start += 7;
                continue;
            }
        }
        if (!open(start)) continue;
        m_seeds.clear();
        m_seeds.push_back(packCell(int(start % size_t(W)), int(start / size_t(W))));
        m_runs.clear();
        CellBox box = CellBox::none();
        int count = 0, shown = 0, moving = 0;
        bool anySupported = false, anyAnchored = false, anyEstablished = false;
        floodRuns(m_seeds, W, H, 1, open, [&](int y, int left, int right) {
            const size_t row = size_t(y) * size_t(W);
            m_runs.push_back({y, left, right});
            box.include(left, y);
            box.include(right, y);
            count += right - left + 1;
            int runShown = 0, runMoving = 0;
            bool runSupported = false, runAnchored = false, runEstablished = false;
            for (size_t c = row + size_t(left); c <= row + size_t(right); ++c) {
                labels[c] = 1;
                runShown += shownPrev[c] ? 1 : 0;
                runMoving += (movingNow[c] | movingPrev[c]) ? 1 : 0;
                runSupported |= cls[c] == kKept;
                runAnchored |= anchoredUntil[c] > t;
                runEstablished |= establishedUntil[c] > t;
            }
            shown += runShown;
            moving += runMoving;
            anySupported |= runSupported;
            anyAnchored |= runAnchored;
            anyEstablished |= runEstablished;
        });

        // A region that overlaps one of last frame's (widened by the margin) and has a
        // similar size is the same region: it inherits the earliest sighting.
        double first = t;
        for (const Blob& p : m_pending) {
            if (p.box.meets(box, sizes.margin) && 2 * count >= p.count && 2 * p.count >= count) {
                first = std::min(first, p.first);
            }
        }
        m_blobs.push_back({box, count, first});

        BlobFacts facts;
        facts.count = count;
        facts.shownCount = shown;
        facts.onScreen = config.zone && box.x0 >= zl - 1 && box.x1 <= zr + 1 && box.y0 >= zt - 1 &&
                         box.y1 < zb + sizes.bottomSlack;
        facts.touchesBorder = box.x0 == 0 || box.y0 == 0 || box.x1 == W - 1 || box.y1 == H - 1;
        facts.anySupported = anySupported;
        facts.anyAnchored = anyAnchored;
        facts.anyEstablished = anyEstablished;
        facts.movingEnough = haveMotion ? 10 * moving >= count : true;
        facts.age = t - first;
        const bool keep = keepBlob(facts, config.antiFlicker, sizes);
        const bool anchor = keep && config.zone && !(facts.onScreen && count > sizes.anchorLimit);
        for (const Run& run : m_runs) {
            const size_t row = size_t(run.y) * size_t(W);
            std::fill(cls + row + size_t(run.x0), cls + row + size_t(run.x1) + 1, uint8_t(keep ? kKept : kDropped));
            if (anchor) std::fill(anchoredUntil + row + size_t(run.x0), anchoredUntil + row + size_t(run.x1) + 1, t + kAnchorSeconds);
        }
        if (!keep) ++dropped;
    }
    m_pending.swap(m_blobs);
    return dropped;
}

void PhantomFilter::Impl::updatePresence(bool haveMotion, double dt, double t) {
    const size_t n = cells();
    const uint8_t* cls = m_cls.data();
    uint8_t* rawPrev = m_rawPrev.data();
    double* rawSince = m_rawSince.data();
    const uint8_t* still = m_still.data();
    float* toggles = m_toggles.data();
    // Branch-free, so it vectorises: rawSince is "never" exactly where rawPrev is 0 and no
    // later than now elsewhere, and a count of 0 that does not toggle stays 0 (0·decay + 0).
    auto update = [&](auto withMotion, float decay) {
        for (size_t i = 0; i < n; ++i) {
            const uint8_t present = cls[i] != kAbsent ? 1 : 0;
            const bool changed = present != rawPrev[i];
            if constexpr (withMotion.value) {
                toggles[i] = toggles[i] * decay + (changed && still[i] ? 1.0f : 0.0f);
            }
            rawSince[i] = changed ? (present ? t : kNever) : rawSince[i];
            rawPrev[i] = present;
        }
    };
    if (haveMotion) {
        update(std::true_type{}, float(std::exp(-dt / kToggleDecaySeconds)));
    } else {
        update(std::false_type{}, 1.0f);
    }
}

/// Drops kept cells that just appeared where the picture is still, when they can be reached
/// from the border without crossing cells that stayed shown. True when any was dropped.
bool PhantomFilter::Impl::dropFlickeringCells(double t) {
    const size_t n = cells();
    uint8_t* cls = m_cls.data();
    uint8_t* mark = m_mark.data();
    const uint8_t* shownPrev = m_shownPrev.data();
    const uint8_t* still = m_still.data();
    const double* rawSince = m_rawSince.data();
    const double* establishedUntil = m_establishedUntil.data();
    const float* toggles = m_toggles.data();
    bool anyMarked = false;
    for (size_t i = 0; i < n; ++i) {
        if (i + 8 <= n) {  // absent cells are never candidates: skip them eight at a time
            uint64_t eight;
            std::memcpy(&eight, cls + i, 8);
            if (eight == 0) {
                std::memset(mark + i, 0, 8);
                i += 7;
                continue;
            }
        }
        mark[i] = 0;
        if (cls[i] != kKept || shownPrev[i] || !still[i]) continue;  // most cells: no history to read
        const double age = t - rawSince[i];
        const bool young = toggles[i] >= 2.0f ? age < kFlickerAge : age < kNewCellAge && establishedUntil[i] <= t;
        mark[i] = young ? 1 : 0;
        anyMarked |= young;
    }
    if (!anyMarked) return false;
    markOutside();
    const uint8_t* outside = m_labels.data();
    bool anyDropped = false;
    for (size_t i = 0; i < n; ++i) {
        if (!(mark[i] && outside[i])) continue;
        cls[i] = kDropped;
        anyDropped = true;
    }
    return anyDropped;
}

/// Labels every cell that a 4-connected path of passable cells (absent, or not shown in the
/// previous frame) links to the border. Floods whole runs of a row at a time.
void PhantomFilter::Impl::markOutside() {
    const int W = m_width;
    const int H = m_height;
    std::fill(m_labels.begin(), m_labels.end(), 0);
    uint8_t* labels = m_labels.data();
    const uint8_t* cls = m_cls.data();
    const uint8_t* shownPrev = m_shownPrev.data();
    auto open = [=](size_t i) { return !labels[i] && (cls[i] == kAbsent || !shownPrev[i]); };
    m_seeds.clear();
    for (int x = 0; x < W; ++x) {
        m_seeds.push_back(packCell(x, 0));
        m_seeds.push_back(packCell(x, H - 1));
    }
    for (int y = 1; y + 1 < H; ++y) {
        m_seeds.push_back(packCell(0, y));
        m_seeds.push_back(packCell(W - 1, y));
    }
    floodRuns(m_seeds, W, H, 0, open, [&](int y, int left, int right) {
        const size_t row = size_t(y) * size_t(W);
        std::fill(labels + row + size_t(left), labels + row + size_t(right) + 1, uint8_t(1));
    });
}

void PhantomFilter::Impl::finishFrame() {
    if (!m_finishPending) return;
    m_finishPending = false;
    const double t = m_finishTime;
    // The next frame's support map is prepared here, in the same pass, rather than in the
    // next process(): the grid path overlaps this with its GPU work.
    const double nextFrame = t + PhantomFilter::fixedFrameInterval().value_or(m_lastDt);
    CellBox recent = CellBox::none();
    bool anyKept = false;
    const uint8_t* cls = m_cls.data();
    uint8_t* shownPrev = m_shownPrev.data();
    double* shownSince = m_shownSince.data();
    double* recentUntil = m_recentUntil.data();
    double* establishedUntil = m_establishedUntil.data();
    uint16_t* distance = m_distance.data();
    const int W = m_width;
    for (int y = 0; y < m_height; ++y) {
        const size_t base = size_t(y) * size_t(W);
        for (int x = 0; x < W; ++x) {
            const size_t i = base + size_t(x);
            // Cells absent now and not shown before change nothing: skip them eight at a time.
            if (x + 8 <= W) {
                uint64_t kept, shown;
                std::memcpy(&kept, cls + i, 8);
                std::memcpy(&shown, shownPrev + i, 8);
                if ((kept | shown) == 0) {
                    x += 7;
                    continue;
                }
            }
            if (cls[i] == kKept) {
                anyKept = true;
                shownPrev[i] = 1;
                shownSince[i] = std::min(shownSince[i], t);
                const bool established = t - shownSince[i] >= kEstablishAge;
                recentUntil[i] = std::max(recentUntil[i], t + (established ? kEstablishedSeconds : kRecentSeconds));
                if (established) establishedUntil[i] = t + kEstablishedSeconds;
            } else if (shownPrev[i]) {  // shownSince is "never" exactly where shownPrev is 0
                shownPrev[i] = 0;
                shownSince[i] = kNever;
            }
        }
        // The next frame's support sources, then where this row has any.
        for (int x = 0; x < W; ++x) distance[base + size_t(x)] = recentUntil[base + size_t(x)] > nextFrame ? 0 : kUnreached;
        int first = 0;
        for (uint64_t word; first + 4 <= W; first += 4) {
            std::memcpy(&word, distance + base + size_t(first), 8);
            if (word != ~uint64_t(0)) break;
        }
        while (first < W && distance[base + size_t(first)] != 0) ++first;
        if (first == W) continue;
        int last = W - 1;
        while (distance[base + size_t(last)] != 0) --last;
        recent.include(first, y);
        recent.include(last, y);
    }
    if (anyKept) m_bootstrap = false;
    m_supportReady = false;
    if (m_bootstrap || cells() == 0) return;
    m_supportAnyRecent = chamferSupport(recent);
    m_supportReady = true;
}

}  // namespace veltrin
