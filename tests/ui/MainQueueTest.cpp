/*
 * Checks that calls made on a worker thread run on the Qt thread, and only once posted events are
 * sent. Each test ties a callback to a context QObject, triggers it from a std::thread that is
 * joined at once, then calls QCoreApplication::sendPostedEvents() itself, so delivery happens at
 * one known point. The context's lifetime decides whether a queued call still runs, and the
 * registration decides whether one is queued.
 */
#include "ui/MainQueue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <thread>

#include "base/CallbackList.h"

namespace veltrin::ui {
namespace {

// Initialised before main() is entered, on the same thread that later runs the tests.
const std::thread::id mainThread = std::this_thread::get_id();

TEST(MainQueue, NotificationsFromAnyThreadArriveOnTheGuiThreadInOrder) {
    NotificationCenter center;
    QObject context;
    std::vector<int64_t> seen;
    std::vector<std::thread::id> threads;
    const auto registration = MainQueue::observe(center, "Veltrin.test", &context, [&](const Notification& note) {
        seen.push_back(int64_t(*note.number("n")));
        threads.push_back(std::this_thread::get_id());
    });
    std::thread worker([&] {
        for (int64_t n = 1; n <= 3; ++n) center.post(Notification{"Veltrin.test", {{"n", n}}});
    });
    // With the worker joined, its three posts are done, so an empty list means they were queued
    // and not merely late.
    worker.join();
    EXPECT_TRUE(seen.empty()) << "nothing runs on the posting thread";
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3}));
    for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(MainQueue, ReportsForAGoneViewAreDropped) {
    NotificationCenter center;
    int calls = 0;
    auto context = std::make_unique<QObject>();
    auto registration = MainQueue::observe(center, "Veltrin.test", context.get(), [&](const Notification&) { ++calls; });
    std::thread([&] { center.post("Veltrin.test"); }).join();
    context.reset();  // the view went away while the report was queued
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(calls, 0);

    registration.reset();  // and once unregistered, nothing is queued at all
    center.post("Veltrin.test");
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(calls, 0);
}

TEST(MainQueue, BoundCallbacksCarryTheirArgumentsToTheGuiThread) {
    CallbackList<int, std::string> changed;  // a core type's change signal
    QObject context;
    std::vector<std::pair<int, std::string>> seen;
    changed.add(MainQueue::bind<int, std::string>(&context, [&](int n, std::string text) {
        EXPECT_EQ(std::this_thread::get_id(), mainThread);
        seen.emplace_back(n, std::move(text));
    }));
    std::thread([&] {
        std::string text = "kênh 1";
        changed.callAll(1, text);
        // Were the string held by reference, the first entry would also read "kênh 2".
        text = "kênh 2";  // the queued call holds its own copy
        changed.callAll(2, text);
    }).join();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{1, "kênh 1"}, {2, "kênh 2"}}));
}

}  // namespace
}  // namespace veltrin::ui
