/*
 * Sets up and clears the per-cell state of the filter, checks its settings and hands the frame
 * calls to the Impl object. Settings and reset requests are stored under the configuration lock,
 * whereas allocate() and clearHistory() take no lock. allocate() sizes every buffer for one grid,
 * so it has to run before a grid of another size is filtered; clearHistory() wipes the past and
 * keeps the sizes. The fixed frame interval belongs to no single filter: it is one shared value in
 * which NaN means none.
 */
#include "matte/PhantomFilter.h"

#include <algorithm>
#include <cmath>

#include "matte/PhantomFilterImpl.h"

namespace veltrin {

void PhantomFilter::Impl::allocate(int width, int height) {
    m_width = width;
    m_height = height;
    const size_t n = cells();
    // Each cell has 2 × 2 quads: a 40 × 20 grid has 800 cells and 3200 quads, the size quadLuma()
    // needs when apply() has it fill m_ownQuad.
    const size_t quads = 4 * n;
    m_labels.assign(n, 0);
    m_distance.assign(n, 0);
    m_distance2.assign(n, 0);
    m_cls.assign(n, kAbsent);
    m_recentUntil.assign(n, kLongAgo);
    m_shownSince.assign(n, kNever);
    m_establishedUntil.assign(n, kLongAgo);
    m_anchoredUntil.assign(n, kLongAgo);
    m_ownGate.assign(n, 255);
    m_ownGrid.assign(n, 0);
    m_quadPrev.assign(quads, 0.0f);
    m_quadDiff.assign(quads, 0.0f);
    m_movingNow.assign(n, 0);
    m_movingPrev.assign(n, 0);
    m_ownQuad.assign(quads, 0.0f);
    m_cellMean.assign(n, 0.0f);
    m_still.assign(n, 0);
    m_rawSince.assign(n, kNever);
    m_rawPrev.assign(n, 0);
    m_toggles.assign(n, 0.0f);
    m_shownPrev.assign(n, 0);
    m_mark.assign(n, 0);
    m_seeds.clear();
    m_seeds.reserve(n);
    m_closedInRow.assign(n, 0);
    m_closedNear.assign(n, 0);
    m_closedRows.assign(size_t(height), 0);
    m_nearRows.assign(size_t(height), 0);
    m_stillMarked.assign(size_t(height), 0);
    m_quadPrevValid = false;
    // Samples prepared for the old grid would not match the new cells. With this flag and the next
    // one down, apply() samples its frame again.
    m_motionPrepared = false;
    m_hasPreparedLuma = false;
    m_pending.clear();
    m_bootstrap = true;
}

void PhantomFilter::Impl::clearHistory() {
    m_bootstrap = true;
    m_supportReady = false;
    m_pending.clear();
    std::fill(m_recentUntil.begin(), m_recentUntil.end(), kLongAgo);
    std::fill(m_establishedUntil.begin(), m_establishedUntil.end(), kLongAgo);
    std::fill(m_anchoredUntil.begin(), m_anchoredUntil.end(), kLongAgo);
    std::fill(m_shownSince.begin(), m_shownSince.end(), kNever);
    std::fill(m_rawSince.begin(), m_rawSince.end(), kNever);
    std::fill(m_movingNow.begin(), m_movingNow.end(), 0);
    std::fill(m_movingPrev.begin(), m_movingPrev.end(), 0);
    std::fill(m_rawPrev.begin(), m_rawPrev.end(), 0);
    std::fill(m_shownPrev.begin(), m_shownPrev.end(), 0);
    std::fill(m_toggles.begin(), m_toggles.end(), 0.0f);
    // The old quads stay in their buffer; lowering the flag is what marks them as no longer valid.
    m_quadPrevValid = false;
}

PhantomFilter::PhantomFilter(std::shared_ptr<Clock> clock) : m_impl(std::make_unique<Impl>(std::move(clock))) {}

// Defined here, where Impl is a complete type, because the unique_ptr has to be able to delete it.
PhantomFilter::~PhantomFilter() = default;

PhantomFilter::Zone PhantomFilter::Zone::clamped() const {
    // NaN and infinity pass through unclamped, so that configure() can still see them and refuse
    // the zone.
    const auto unit = [](float edge) { return std::isfinite(edge) ? std::clamp(edge, 0.0f, 1.0f) : edge; };
    Zone zone{unit(left), unit(top), unit(right), unit(bottom)};
    // Crossed edges collapse to zero width: left 0.8 with right 0.3 becomes 0.3 and 0.3, which
    // configure() then rejects as too narrow.
    if (zone.left > zone.right) zone.left = zone.right;
    if (zone.top > zone.bottom) zone.top = zone.bottom;
    return zone;
}

void PhantomFilter::configure(bool antiFlicker, std::optional<Zone> zone) {
    if (zone) {
        // Clamping comes before the size tests, so only the part inside the picture counts: left
        // -0.5 and right 0.01 become 0 and 0.01, too narrow to keep.
        zone = zone->clamped();
        const Zone& z = *zone;
        const bool finite = std::isfinite(z.left) && std::isfinite(z.top) && std::isfinite(z.right) &&
                            std::isfinite(z.bottom);
        if (!finite || !(z.right - z.left > 0.02f) || !(z.bottom - z.top > 0.02f) || !(z.bottom < 0.97f)) {
            zone.reset();
        }
    }
    // Taken after the checks and held for both stores, so a reader under the same lock never sees
    // a new switch with an old zone.
    std::lock_guard guard(m_impl->m_configLock);
    m_impl->m_antiFlicker = antiFlicker;
    m_impl->m_zone = zone;
}

PhantomFilter::Configuration PhantomFilter::configuration() const { return m_impl->configuration(); }

void PhantomFilter::requestReset() {
    std::lock_guard guard(m_impl->m_configLock);
    // Only raises a flag, so the history buffers are not touched from the calling thread.
    m_impl->m_resetRequested = true;
}

void PhantomFilter::setFixedFrameInterval(std::optional<double> seconds) {
    const bool usable = seconds && std::isfinite(*seconds) && *seconds > 0;
    g_fixedInterval.store(usable ? *seconds : std::numeric_limits<double>::quiet_NaN());
}

std::optional<double> PhantomFilter::fixedFrameInterval() {
    // Loaded once, so the value tested is the value returned even if another thread changes it in
    // between.
    const double seconds = g_fixedInterval.load();
    if (std::isnan(seconds)) return std::nullopt;
    return seconds;
}

int PhantomFilter::process(std::span<const uint8_t> alpha, int width, int height, int stride,
                           std::span<const float> luma, std::span<const float> quadLuma,
                           std::span<uint8_t> gate) {
    return m_impl->process(alpha, width, height, stride, luma, quadLuma, gate);
}

void PhantomFilter::finishFrame() { m_impl->finishFrame(); }

void PhantomFilter::prepareMotion(std::span<const float> quadLuma, int width, int height) {
    m_impl->prepareMotion(quadLuma, width, height);
}

void PhantomFilter::prepare(const PixelBuffer& frame, int maskWidth, int maskHeight, int cell) {
    m_impl->prepare(frame, maskWidth, maskHeight, cell);
}

int PhantomFilter::apply(PixelBuffer& mask, PixelBuffer* guide, const PixelBuffer* frame, int cell) {
    return m_impl->apply(mask, guide, frame, cell);
}

std::vector<float> PhantomFilter::lumaSignature(std::span<const uint8_t> bgra, int width, int height,
                                                size_t stride) {
    std::vector<float> signature(size_t(lumaRows) * lumaColumns);
    writeLumaSignature(bgra, width, height, stride, signature.data());
    return signature;
}

void PhantomFilter::quadLuma(std::span<const uint8_t> bgra, int width, int height, size_t stride, int gw,
                             int gh, std::span<float> into) {
    if (gw <= 0 || gh <= 0 || !bgraFits(bgra, width, height, stride)) return;
    // Dividing the buffer size avoids multiplying the two sides. For a 40 × 20 grid, 3200 values
    // give 3200 / 80 = 40 rows and pass, while 3199 give 39 and are refused.
    if (gw > kMaxGridSide || gh > kMaxGridSide || into.size() / size_t(2 * gw) < size_t(2 * gh)) return;
    std::vector<QuadColumn> columns;
    const QuadSampler sampler(bgra, width, height, stride, gw, gh, columns);
    // Captures the sampler and the output by reference, which holds because the bands finish
    // before this call returns.
    auto rows = [&](int firstRow, int endRow) { sampler.rows(firstRow, endRow, into.data()); };
    if (sampleOnCallingThread(width, height, gw, gh)) {
        rows(0, 2 * gh);
    } else {
        forEachBand(2 * gh, kMaxBands, rows);
    }
}

}  // namespace veltrin
