#pragma once
// Places the frames a media file yields, pass after pass, on one timeline that grows without
// a jump across loops: a pass starts one frame interval after the last frame of the pass
// before, and inside a pass frames keep the distances of their own timestamps.
//
// Timestamps cannot be trusted: one that is missing (NaN), not after the previous frame's
// (backward or repeated) or more than maxGap after it is replaced by the previous time plus
// one frame interval, so the presenter never waits long for, or spins on, a frame.
//
// A plain value, used by the media source's decode thread only.

#include <cmath>
#include <limits>

namespace veltrin {

class MediaTimeline {
public:
    static constexpr double maxGap = 2.0;

    /// `frameInterval` seconds between two frames where a time must be made up (> 0).
    explicit MediaTimeline(double frameInterval) : m_interval(frameInterval) {}

    /// The timeline time of the next frame of this pass, whose own timestamp is `stamp`.
    double place(double stamp);
    /// A new pass begins: its first frame comes one interval after the last one placed.
    void beginPass();

private:
    static constexpr double unset = std::numeric_limits<double>::quiet_NaN();
    double m_interval;
    double m_passOffset = 0;
    double m_firstStampOfPass = unset;
    double m_last = unset;
};

}  // namespace veltrin
