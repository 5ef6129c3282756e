#pragma once
// When each decoded frame of a media file leaves: the frames follow the file's own
// timestamps, mapped onto the host clock by one offset fixed at the first frame, so the
// first frame is due at once.
//
// - Late frames are skipped, not shown late: while a later waiting frame is already due,
//   the older one is dropped unseen.
// - A stall (the oldest frame more than resyncAfter late) moves the offset instead of
//   rushing through the backlog.
// - A frame due more than earlyTolerance in the future is waited for.
//
// A plain value with no lock and no clock of its own: the media source calls next() under
// its frame lock with its clock's time, and tests drive it with any times they like.

#include <cstddef>
#include <deque>

#include "base/PixelBuffer.h"

namespace veltrin {

class MediaFramePacer {
public:
    static constexpr double resyncAfter = 0.25;
    static constexpr double earlyTolerance = 0.0005;

    struct Frame {
        double time = 0;  ///< seconds on the source's timeline (file time plus loop offset)
        PixelBufferRef buffer;
    };

    struct Step {
        enum class Action {
            waitForFrames,  ///< nothing waits: sleep until the decoder adds one
            waitUntil,      ///< the oldest frame is due at `wakeAt` (host time)
            present,        ///< `frame` leaves now (it has been taken off the list)
        };
        Action action = Action::waitForFrames;
        double wakeAt = 0;
        Frame frame;
        size_t dropped = 0;  ///< late frames skipped on the way to this step
    };

    /// Decides what happens to the oldest waiting frame at host time `now`; takes the frames
    /// it drops or presents off `waiting` (oldest first).
    Step next(std::deque<Frame>& waiting, double now);

    /// Host time at which a frame of timeline time `time` is due. Meaningful once a frame
    /// has been seen.
    double dueTime(double time) const { return time + m_clockOffset; }

    /// Forgets the offset: the next frame is due at once again.
    void reset() { m_first = true; }

private:
    bool m_first = true;
    double m_clockOffset = 0;
};

}  // namespace veltrin
