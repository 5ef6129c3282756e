/*
 * Turns the waiting queue and the current time into one step: skip late frames, correct the
 * offset, then wait or present.
 */
#include "video/MediaFramePacer.h"

namespace veltrin {

MediaFramePacer::Step MediaFramePacer::next(std::deque<Frame>& waiting, double now) {
    Step step;
    if (waiting.empty()) return step;
    if (m_first) {
        m_clockOffset = now - waiting.front().time;
        m_first = false;
    }
    // With offset 0, frames at 0, 0.04 and 0.08 and now 0.05, only the first goes.
    while (waiting.size() >= 2 && now >= dueTime(waiting[1].time)) {
        waiting.pop_front();
        step.dropped += 1;
    }
    // Comes after the skipping, so only the newest due frame's lateness moves the offset.
    if (dueTime(waiting.front().time) < now - resyncAfter) m_clockOffset = now - waiting.front().time;
    const double due = dueTime(waiting.front().time);
    if (due - now > earlyTolerance) {
        step.action = Step::Action::waitUntil;
        step.wakeAt = due;
        return step;
    }
    step.action = Step::Action::present;
    step.frame = std::move(waiting.front());
    waiting.pop_front();
    return step;
}

}  // namespace veltrin
