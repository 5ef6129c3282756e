#include "base/Parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace veltrin {

namespace {
thread_local bool t_inBand = false;

class WorkerPool {
public:
    static WorkerPool& shared() {
        static WorkerPool* pool = new WorkerPool();  // never destroyed: workers live with the process
        return *pool;
    }

    void run(int count, const std::function<void(int)>& body) {
        struct Job {
            const std::function<void(int)>* body;
            int count;
            std::atomic<int> next{0};
            std::atomic<int> done{0};
            std::mutex lock;
            std::condition_variable finished;
        };
        auto job = std::make_shared<Job>();
        job->body = &body;
        job->count = count;
        auto work = [job] {
            const bool wasInBand = t_inBand;
            t_inBand = true;
            int index;
            while ((index = job->next.fetch_add(1)) < job->count) {
                (*job->body)(index);
                if (job->done.fetch_add(1) + 1 == job->count) {
                    std::lock_guard guard(job->lock);
                    job->finished.notify_all();
                }
            }
            t_inBand = wasInBand;
        };
        const int helpers = std::min<int>(count - 1, int(m_threads.size()));
        {
            std::lock_guard guard(m_lock);
            for (int i = 0; i < helpers; ++i) m_tasks.push_back(work);
        }
        m_wake.notify_all();
        work();  // the caller takes bands too, so progress never depends on a free worker
        std::unique_lock guard(job->lock);
        job->finished.wait(guard, [&] { return job->done.load() == job->count; });
    }

private:
    WorkerPool() {
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i + 1 < n; ++i) {
            m_threads.emplace_back([this] { loop(); });
            m_threads.back().detach();
        }
    }

    void loop() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock guard(m_lock);
                m_wake.wait(guard, [&] { return !m_tasks.empty(); });
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::thread> m_threads;
};
}  // namespace

void parallelFor(int count, const std::function<void(int)>& body) {
    if (count <= 0) return;
    if (count == 1 || t_inBand) {
        for (int i = 0; i < count; ++i) body(i);
        return;
    }
    WorkerPool::shared().run(count, body);
}

void forEachBand(int rows, int maxBands, const std::function<void(int, int)>& body) {
    if (rows <= 0) return;
    const int bands = std::clamp(maxBands, 1, rows);
    parallelFor(bands, [&](int band) {
        const int first = int(int64_t(rows) * band / bands);
        const int end = int(int64_t(rows) * (band + 1) / bands);
        if (end > first) body(first, end);
    });
}

}  // namespace veltrin
