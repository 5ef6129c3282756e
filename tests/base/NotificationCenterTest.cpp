#include "base/NotificationCenter.h"

#include <gtest/gtest.h>

using namespace veltrin;

TEST(NotificationCenter, DeliversByNameWithUserInfoAndStopsAfterRemoval) {
    NotificationCenter center;
    std::vector<std::string> seen;
    auto id = center.addObserver("Veltrin.captureBackground", [&](const Notification& n) {
        seen.push_back(n.string("source").value_or("<none>"));
    });
    center.post(Notification{"Veltrin.captureBackground", {{"source", std::string("ndi|Cam")}}});
    center.post("Veltrin.performanceChanged");
    center.post("Veltrin.captureBackground");
    center.removeObserver(id);
    center.post("Veltrin.captureBackground");
    EXPECT_EQ(seen, (std::vector<std::string>{"ndi|Cam", "<none>"}));
}

TEST(NotificationCenter, OwnedObserversHoldTheirOwnerWeakly) {
    NotificationCenter center;
    struct Owner { int hits = 0; };
    auto owner = std::make_shared<Owner>();
    center.addObserver<Owner>("Veltrin.x", owner, [](Owner& o, const Notification&) { ++o.hits; });
    center.post("Veltrin.x");
    EXPECT_EQ(owner->hits, 1);
    EXPECT_EQ(owner.use_count(), 1);
    std::weak_ptr<Owner> weak = owner;
    owner.reset();
    EXPECT_TRUE(weak.expired());
    center.post("Veltrin.x");  // the dead owner's observer is dropped, not called
}

TEST(NotificationCenter, ObserverMayRemoveItselfWhilePosting) {
    NotificationCenter center;
    int calls = 0;
    NotificationCenter::ObserverId id = 0;
    id = center.addObserver("Veltrin.x", [&](const Notification&) {
        ++calls;
        center.removeObserver(id);
    });
    center.post("Veltrin.x");
    center.post("Veltrin.x");
    EXPECT_EQ(calls, 1);
}
