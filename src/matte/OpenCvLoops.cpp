#include "matte/OpenCvLoops.h"

#include <opencv2/core.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>

#include <atomic>
#include <memory>
#include <mutex>

#include "base/Parallel.h"

namespace veltrin::OpenCvLoops {

namespace {

class SharedPoolLoops final : public cv::parallel::ParallelForAPI {
public:
    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
        parallelFor(tasks, [body, data](int task) { body(task, task + 1, data); });
    }

    // OpenCV asks for a thread's number only for its deprecated getThreadNum(); a caller's
    // own thread is 0, as in OpenCV's pools.
    int getThreadNum() const override { return 0; }

    int getNumThreads() const override {
        const int limit = m_limit.load(std::memory_order_relaxed);
        const int threads = poolThreads();
        return limit > 0 && limit < threads ? limit : threads;
    }

    // OpenCV itself runs loops inline below two threads; a larger number only caps the
    // count it reports, by which it cuts loops into stripes.
    int setNumThreads(int threads) override { return m_limit.exchange(threads, std::memory_order_relaxed); }

    const char* getName() const override { return "veltrin"; }

private:
    std::atomic<int> m_limit{0};
};

}  // namespace

void install() {
    static std::once_flag once;
    std::call_once(once, [] { cv::parallel::setParallelForBackend(std::make_shared<SharedPoolLoops>(), false); });
}

}  // namespace veltrin::OpenCvLoops
