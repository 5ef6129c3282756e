/*
 * Checks that InlineTask runs, moves and releases callables alike whether they fit its inline
 * storage or not. A shared token serves as both call counter and lifetime probe: its value counts
 * the calls, its use count shows how many captures are alive. Empty and move-only callables are
 * covered as well.
 */
#include "base/InlineTask.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <utility>

using namespace veltrin;

namespace {
// Counts the calls it receives and holds a token whose use count shows whether the captured
// state is still alive.
template <size_t Padding>
struct Probe {
    std::shared_ptr<int> token;
    std::array<char, Padding> padding{};
    void operator()() { ++*token; }
};
}  // namespace

TEST(InlineTask, SmallAndLargeCallablesRunAfterMovesAndReleaseTheirCapturesOnce) {
    static_assert(InlineTask::fitsInline<Probe<8>>);
    static_assert(!InlineTask::fitsInline<Probe<200>>);
    auto check = [](auto probe, const char* what) {
        auto token = std::make_shared<int>(0);
        probe.token = token;
        {
            InlineTask first(std::move(probe));
            InlineTask second(std::move(first));
            EXPECT_FALSE(first) << what;
            InlineTask third;
            third = std::move(second);
            third();
            third();
            EXPECT_EQ(*token, 2) << what << ": mutable state is the task's own";
            // One reference is the local token and one is the capture in third; a higher count
            // would mean a move had left a copy behind.
            EXPECT_EQ(token.use_count(), 2) << what;
        }
        EXPECT_EQ(token.use_count(), 1) << what << ": the capture died with the last task";
    };
    check(Probe<8>{}, "inline");
    check(Probe<200>{}, "heap");
}

TEST(InlineTask, EmptyTasksDoNothing) {
    InlineTask none;
    InlineTask null(nullptr);
    // Calling an empty std::function throws, so the task must notice the emptiness when it is
    // built and become empty itself.
    InlineTask fromEmptyFunction{std::function<void()>()};
    void (*nullPointer)() = nullptr;
    InlineTask fromNullPointer(nullPointer);
    for (InlineTask* task : {&none, &null, &fromEmptyFunction, &fromNullPointer}) {
        EXPECT_FALSE(*task);
        (*task)();
    }
}

TEST(InlineTask, ResetReleasesTheCaptureAtOnceAndMoveOnlyCapturesWork) {
    auto owned = std::make_unique<int>(7);
    int seen = 0;
    // The unique_ptr capture makes this lambda impossible to copy, so std::function could not hold
    // it.
    InlineTask task([&seen, owned = std::move(owned)] { seen = *owned; });
    task();
    EXPECT_EQ(seen, 7);
    auto token = std::make_shared<int>(0);
    InlineTask holder([token] {});
    holder.reset();
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(holder);
}
