/*
 * Covers delivery by name and the lifetime of observers in NotificationCenter. Callbacks count or
 * record what they receive, and posts made before and after a removal show when an observer stops
 * being called. The later tests change the registrations while the center is itself busy, either
 * calling a callback or destroying one.
 */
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
    // The count is still 1 after a post, so neither the registration nor the delivery keeps a
    // reference to the owner.
    EXPECT_EQ(owner.use_count(), 1);
    std::weak_ptr<Owner> weak = owner;
    owner.reset();
    EXPECT_TRUE(weak.expired());
    center.post("Veltrin.x");  // the dead owner's observer is dropped, not called
}

TEST(NotificationCenter, ObserverMayRemoveItselfWhilePosting) {
    NotificationCenter center;
    int calls = 0;
    // Declared before the lambda, which captures it by reference and reads the real id only when a
    // post runs it.
    NotificationCenter::ObserverId id = 0;
    id = center.addObserver("Veltrin.x", [&](const Notification&) {
        ++calls;
        center.removeObserver(id);
    });
    center.post("Veltrin.x");
    center.post("Veltrin.x");
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenter, DroppedCallbackMayOwnAnObjectThatUnregistersItself) {
    // The last reference to a listener sits in another observer's callback; the listener's
    // destructor removes its own registration while that callback is being dropped.
    NotificationCenter center;
    struct Listener {
        ObserverRegistration registration;
    };
    auto makeListener = [&] {
        auto listener = std::make_shared<Listener>();
        listener->registration = ObserverRegistration(center, center.addObserver("Veltrin.y", [](const Notification&) {}));
        return listener;
    };

    auto removed = center.addObserver("Veltrin.x", [kept = makeListener()](const Notification&) {});
    // Destroying this callback frees the listener, whose registration calls back into the center,
    // so removal must tolerate being re-entered at that moment.
    center.removeObserver(removed);

    struct Owner {};
    auto owner = std::make_shared<Owner>();
    center.addObserver<Owner>("Veltrin.x", owner, [kept = makeListener()](Owner&, const Notification&) {});
    // The registration outlives its owner here; its callback, and the listener inside, go only
    // with the next post.
    owner.reset();
    int delivered = 0;
    center.addObserver("Veltrin.y", [&](const Notification&) { ++delivered; });
    center.post("Veltrin.x");  // drops the observer whose owner is gone
    center.post("Veltrin.y");
    EXPECT_EQ(delivered, 1) << "both listeners' own observers are gone";
}
