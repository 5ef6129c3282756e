/*
 * Maps stamps relative to their pass's first finite one; beginPass() must come between passes.
 */
#include "video/MediaTimeline.h"

namespace veltrin {

double MediaTimeline::place(double stamp) {
    if (std::isnan(m_firstStampOfPass) && std::isfinite(stamp)) m_firstStampOfPass = stamp;
    // With first stamp 5 and offset 2, stamp 5.5 gives 2.5.
    double time = std::isfinite(stamp) ? stamp - m_firstStampOfPass + m_passOffset : unset;
    if (std::isnan(m_last)) {
        if (!std::isfinite(time)) time = m_passOffset;
    } else if (!std::isfinite(time) || time <= m_last || time - m_last > maxGap) {
        time = m_last + m_interval;
    }
    m_last = time;
    return time;
}

void MediaTimeline::beginPass() {
    // A pass without frames leaves m_last alone, so repeated calls add no gap.
    if (!std::isnan(m_last)) m_passOffset = m_last + m_interval;
    m_firstStampOfPass = unset;
}

}  // namespace veltrin
