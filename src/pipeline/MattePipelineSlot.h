#pragma once
// One engine slot of a MattePipeline: the engine, the serial queue it runs on, and the
// figures the pipeline keeps for it. `busy` and `averageMs` are guarded by the pipeline lock;
// the engine, queue, pipeline and gate are fixed for the slot's life.
//
// A slot may outlive its pipeline (a queued job holds it), so its jobs reach the pipeline
// through the gate, never by owning it: the pipeline's end then always happens on its
// owner's thread, and waits there for the jobs that are running.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/SerialQueue.h"
#include "matte/MatteEngine.h"
#include "pipeline/MattePipeline.h"

namespace veltrin {

/// What a slot job, or a mask handed over from another channel's slot thread, passes to use
/// the pipeline without owning it. The pipeline's destructor closes the gate and waits for
/// those inside: no engine run goes on once its pipeline is gone (one that went on past the
/// end of the process met OpenCV's parallel backend already destroyed under it). Entering
/// never waits for a closing, so two pipelines ending at once while each one's job hands a
/// mask to the other cannot wait on each other. [[thread_safe]]
class MattePipeline::Gate {
public:
    /// Inside the gate while it lives, when the gate was open.
    class Pass {
    public:
        explicit Pass(Gate& gate) : m_gate(gate.enter() ? &gate : nullptr) {}
        ~Pass() {
            if (m_gate) m_gate->leave();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return m_gate != nullptr; }

    private:
        Gate* m_gate;
    };

    /// Lets no one in any more and returns once everyone inside has left.
    void close() {
        std::unique_lock guard(m_lock);
        m_closed = true;
        m_left.wait(guard, [this] { return m_inside == 0; });
    }

private:
    bool enter() {
        std::lock_guard guard(m_lock);
        if (m_closed) return false;
        ++m_inside;
        return true;
    }
    void leave() {
        std::lock_guard guard(m_lock);
        if (--m_inside == 0) m_left.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_left;
    int m_inside = 0;
    bool m_closed = false;
};

struct MattePipeline::Slot {
    std::shared_ptr<MatteEngine> engine;
    std::shared_ptr<SerialQueue> queue;
    MattePipeline* pipeline = nullptr;  ///< valid only inside `gate`
    std::shared_ptr<Gate> gate;
    bool busy = false;
    double averageMs = 0;
};

}  // namespace veltrin
