/*
 * Checks how MaskShare lets pipelines with the same key share one leader's results. Asking
 * isLeader both joins the group and renews the caller's claim, so the tests often call it just for
 * that effect. The first to ask leads, and what it publishes goes to the sinks of the other
 * members. The lead moves on when the leader falls silent for more than two seconds, resigns, or
 * changes its key. A manual clock makes these time limits exact.
 */
#include "pipeline/MaskShare.h"

#include <gtest/gtest.h>

using namespace veltrin;

namespace {
// Holds the last frame a sink received. calls tells a frame that came without a mask from no frame
// at all.
struct Received {
    uint64_t serial = 0;
    double arrival = 0;
    bool keyed = false;
    PixelBufferRef mask;
    int calls = 0;
};

struct ShareFixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(50);
    // Declared after clock because members are initialised in order and the share needs the
    // finished clock.
    MaskShare share{clock};

    // The sink writes through a reference, so into must stay alive for as long as something may be
    // published to it.
    MaskShare::Sink sinkInto(Received& into) {
        return [&into](const MaskShare::Published& frame) {
            into.serial = frame.serial;
            into.arrival = frame.arrival;
            into.keyed = frame.keyed;
            into.mask = frame.mask;
            ++into.calls;
        };
    }
};
}  // namespace

TEST(MaskShare, AloneOrWithoutKeyLeads) {
    ShareFixture f;
    EXPECT_TRUE(f.share.isLeader(1, "cam|rvm"));
    EXPECT_TRUE(f.share.isLeader(1, "cam|rvm"));
    // An empty key means no sharing: the caller leads for itself and joins no group.
    EXPECT_TRUE(f.share.isLeader(2, ""));
}

TEST(MaskShare, FollowerGetsLeaderResultsAndTakesOverAfterTwoSeconds) {
    ShareFixture f;
    Received second;
    EXPECT_TRUE(f.share.isLeader(1, "k"));
    EXPECT_FALSE(f.share.isLeader(2, "k"));
    f.share.setSink(2, f.sinkInto(second));
    auto mask = PixelBuffer::create(4, 4, PixelFormat::oneComponent8);
    f.share.publish(1, "k", {7, 50.0, true, mask, nullptr, nullptr});
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(second.serial, 7u);
    EXPECT_EQ(second.arrival, 50.0);
    // The follower gets the very same buffer, not a copy of its pixels.
    EXPECT_EQ(second.mask, mask);

    // No result: the follower gets one without a mask.
    f.share.publish(1, "k", {7, 50.0, true, nullptr, nullptr, nullptr});
    EXPECT_EQ(second.calls, 2);
    EXPECT_EQ(second.mask, nullptr);
    // A frame the leader dropped reaches the follower as not keyed.
    f.share.publish(1, "k", {8, 50.03, false, nullptr, nullptr, nullptr});
    EXPECT_EQ(second.calls, 3);
    EXPECT_FALSE(second.keyed);

    // The leader stops asking: the lead passes at the first check more than 2 s later.
    f.clock->advance(2.0);
    // The leader last asked at 50 s and it is now 52 s. Exactly two seconds is not yet too long;
    // the next millisecond is.
    EXPECT_FALSE(f.share.isLeader(2, "k"));
    f.clock->advance(0.001);
    EXPECT_TRUE(f.share.isLeader(2, "k"));
    // The silent leader has been removed from the group, not merely moved behind the new one.
    EXPECT_EQ(f.share.members("k"), std::vector<uint64_t>{2});
}

TEST(MaskShare, PublishingReachesOnlyOtherMembersOfTheKey) {
    ShareFixture f;
    Received one, two;
    // Setting a sink does not join a group, so neither sink may be reached until its owner has
    // asked with the same key.
    f.share.setSink(1, f.sinkInto(one));
    f.share.setSink(2, f.sinkInto(two));
    f.share.publish(1, "", {});
    f.share.isLeader(1, "k");
    f.share.publish(1, "k", {});  // alone in its group
    f.share.isLeader(2, "other");
    // Member 2 has joined by now, but under another key, so member 1 is still alone under its own.
    f.share.publish(1, "k", {});
    EXPECT_EQ(one.calls + two.calls, 0);
}

TEST(MaskShare, KeyChangeOrEmptyKeyLeavesTheOldGroupAtOnce) {
    ShareFixture f;
    f.share.isLeader(1, "k");
    f.share.isLeader(2, "k");
    f.share.isLeader(3, "k");
    EXPECT_TRUE(f.share.isLeader(1, ""));
    // The remaining members keep the order in which they joined, and that order decides who leads
    // next: first 2, then 3 once 2 has moved to k2. The clock stands still throughout, so no
    // timeout plays a part.
    EXPECT_EQ(f.share.members("k"), (std::vector<uint64_t>{2, 3}));
    EXPECT_TRUE(f.share.isLeader(2, "k"));
    EXPECT_TRUE(f.share.isLeader(2, "k2"));
    EXPECT_TRUE(f.share.isLeader(3, "k"));
}

// A leader that goes to passthrough resigns: its follower leads at its very next frame
// instead of going 2 s without masks.
TEST(MaskShare, ResigningLeaderHandsOverAtOnce) {
    ShareFixture f;
    f.share.isLeader(1, "k");
    EXPECT_FALSE(f.share.isLeader(2, "k"));
    f.share.resign(1);
    // 40 ms is far below the two second limit, so it is the resignation that passes the lead on.
    f.clock->advance(0.04);
    EXPECT_TRUE(f.share.isLeader(2, "k"));
}

TEST(MaskShare, LeaveDropsSinkAndMembership) {
    ShareFixture f;
    Received two;
    f.share.isLeader(1, "k");
    f.share.isLeader(2, "k");
    f.share.setSink(2, f.sinkInto(two));
    f.share.leave(2);
    // Member 1 still leads the group and publishes, but the sink of the member that left is not
    // called.
    f.share.publish(1, "k", {});
    EXPECT_EQ(two.calls, 0);
    EXPECT_EQ(f.share.members("k"), std::vector<uint64_t>{1});
}
