#pragma once
// MaskShare: groups the pipelines of channels that would compute the same matte (same share
// key: source, model, filter flags, LED zone, anti-flicker) so that only one of each group,
// the leader, runs an engine; the others (followers) receive each of its masks, guides and
// plates through their sinks and attach them to their own copy of the source frame. Frames
// are named by their delivery serial (FrameArrival). A leader also tells its followers of
// every frame it drops without running it, so that they drop theirs at once instead of
// holding it until it ages out.
//
// The first member of a group leads. A leader that has not asked for 2 s while others are in
// the group loses the lead at the next member's check; a leader that stops asking on purpose
// (its channel went to passthrough) resigns at once, so its followers are not left without
// masks. Changing key leaves the old group at the next check.
//
// Owners are pipelines' stable ids (never addresses that a later pipeline may reuse).
// Clock: "seen" times are on the injected Clock.
// Threads: every call is [[thread_safe]]. isLeader() and setSink() run under the calling
// pipeline's lock (lock order: pipeline, then MaskShare). publish() calls the sinks on the
// calling thread after releasing the MaskShare lock; a sink takes only its own pipeline's lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/PixelBuffer.h"

namespace veltrin {

class MaskShare {
public:
    static constexpr double leaderTimeoutSeconds = 2.0;

    /// What a leader hands its followers for one source frame.
    struct Published {
        uint64_t serial = 0;  ///< the frame's delivery serial (FrameArrival)
        double arrival = 0;
        /// False: the leader dropped the frame without a run; there is nothing to attach.
        bool keyed = true;
        PixelBufferRef mask;
        PixelBufferRef guide;
        PixelBufferRef plate;
        /// How long the leader's engine ran for this frame: a follower's card shows the time
        /// of the run that made its mask, not that of its own last run, long past.
        double inferenceMilliseconds = 0;
    };
    using Sink = std::function<void(const Published&)>;

    struct Member {
        uint64_t owner = 0;
        double seen = 0;
    };

    static MaskShare& shared();
    explicit MaskShare(std::shared_ptr<Clock> clock);

    /// Whether `owner` leads its group under `key`; joins the group (and leaves any other)
    /// on the way. An empty key means no sharing: true.
    bool isLeader(uint64_t owner, const std::string& key);
    /// Leaves every group at once (the sink stays registered).
    void resign(uint64_t owner);
    void setSink(uint64_t owner, Sink sink);
    /// Calls the sinks of the other members of the key's group, in join order.
    void publish(uint64_t owner, const std::string& key, const Published& frame);
    /// Removes the owner's sink and membership (the pipeline goes away).
    void leave(uint64_t owner);

    /// The owners of a group in join order (tests and diagnostics).
    std::vector<uint64_t> members(const std::string& key) const;

private:
    void removeEverywhereLocked(uint64_t owner, const std::string* except);

    std::shared_ptr<Clock> m_clock;
    mutable std::mutex m_lock;
    std::map<std::string, std::vector<Member>, std::less<>> m_members;
    std::map<uint64_t, std::shared_ptr<const Sink>> m_sinks;
};

}  // namespace veltrin
