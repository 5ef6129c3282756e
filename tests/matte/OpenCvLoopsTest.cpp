/*
 * Runs OpenCV's parallel loops after OpenCvLoops::install and records which thread took each
 * stripe, to show that they use the shared pool, stay on the caller where asked, and survive an
 * exception. Stripes gathers the counts for a run, and the tests read them once the loop has
 * returned.
 */
#include "matte/OpenCvLoops.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/Parallel.h"

using namespace veltrin;

namespace {

struct Stripes {
    // Atomic because stripes may run at the same time; all counts start at zero.
    std::vector<std::atomic<int>> hits = std::vector<std::atomic<int>>(1000);
    std::atomic<int> elsewhere{0};
    std::atomic<int> foreign{0};  // stripes on a thread that is neither the caller nor the pool's

    void run(std::thread::id caller) {
        cv::parallel_for_(cv::Range(0, int(hits.size())), [&](const cv::Range& range) {
            if (std::this_thread::get_id() != caller) {
                ++elsewhere;
                char name[16] = {};
                // The name has 13 characters and fits the 16-byte buffer with its terminator; a
                // longer one could not be compared whole.
                pthread_getname_np(pthread_self(), name, sizeof name);
                if (std::string(name) != "veltrin.bands") ++foreign;
            }
            for (int i = range.start; i < range.end; ++i) hits[size_t(i)]++;
        });
    }
    bool everyIndexOnce() const {
        for (const auto& hit : hits)
            if (hit.load() != 1) return false;
        return true;
    }
};

}  // namespace

TEST(OpenCvLoops, OpenCvsLoopsRunOnTheSharedPool) {
    OpenCvLoops::install();
    OpenCvLoops::install();  // a second call changes nothing
    EXPECT_EQ(cv::getNumThreads(), poolThreads());

    Stripes anywhere;
    anywhere.run(std::this_thread::get_id());
    EXPECT_TRUE(anywhere.everyIndexOnce());
    // The count in elsewhere is not checked here, since the caller may take all the stripes
    // itself.
    EXPECT_EQ(anywhere.foreign.load(), 0);

    // Inside a band, or under a scope, OpenCV's loop stays on its caller's thread.
    Stripes scoped;
    {
        // The effect is tied to this object's lifetime, so the loop has to run inside the braces.
        const InlineLoops inlineLoops;
        scoped.run(std::this_thread::get_id());
    }
    EXPECT_TRUE(scoped.everyIndexOnce());
    EXPECT_EQ(scoped.elsewhere.load(), 0);
}

TEST(OpenCvLoops, AFailingStripeReachesTheCallerAndThePoolGoesOn) {
    OpenCvLoops::install();
    EXPECT_THROW(cv::parallel_for_(cv::Range(0, 64),
                                   [](const cv::Range& range) {
                                       // Ranges are half-open, so exactly one stripe contains 10
                                       // however the loop is divided.
                                       if (range.start <= 10 && 10 < range.end) throw std::runtime_error("stripe failed");
                                   }),
                 std::exception);
    Stripes after;
    after.run(std::this_thread::get_id());
    EXPECT_TRUE(after.everyIndexOnce());
}
