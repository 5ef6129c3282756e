#pragma once
// The contract through which a channel's pipeline drives every matte engine.
//
// Threading and lifecycle
// - One engine instance serves one pipeline slot. makeMatte() and reset() are called only
//   on that slot's serial queue (or on the queue of the owner that built the engine), one
//   call at a time, so per-frame state needs no lock.
// - An engine may load models in its constructor, which may throw a typed error whose
//   description becomes the channel's engine status. There is no explicit stop: the engine
//   ends when its owner lets it go.
// - budgetMilliseconds is written from the channel's work queue while the engine runs on
//   its slot queue: it is an atomic, and a new value counts from the next read.

#include <atomic>
#include <cmath>
#include <optional>
#include <string>

#include "base/PixelBuffer.h"
#include "matte/MatteResult.h"

namespace veltrin {

class MatteEngine {
public:
    virtual ~MatteEngine() = default;

    /// Human-readable name, fixed when the engine is created.
    virtual std::string displayName() const = 0;

    /// One BGRA frame in, one mask out. Never throws: a frame that cannot be matted (a
    /// failed call, no buffer, a format the engine cannot read) gives nothing, and the
    /// engine logs why. The frame is not kept beyond the call unless the engine says so.
    virtual std::optional<MatteResult> makeMatte(const PixelBufferRef& frame) = 0;

    /// Drops the frame-to-frame state (recurrent model state, streaks); loaded models,
    /// pools and settings stay.
    virtual void reset() = 0;

protected:
    MatteEngine() = default;
    MatteEngine(const MatteEngine&) = delete;
    MatteEngine& operator=(const MatteEngine&) = delete;
};

/// An engine that steers its working resolution or model variant by a per-frame budget.
class BudgetedMatteEngine : public MatteEngine {
public:
    /// The time one makeMatte() call should take at most on average. [[thread_safe]]
    double budgetMilliseconds() const { return m_budgetMilliseconds.load(std::memory_order_relaxed); }

    /// [[thread_safe]] A value that is not a finite, positive number of milliseconds is
    /// ignored: the engines compare frame times against it, and NaN would make every
    /// comparison false for the rest of the run.
    void setBudgetMilliseconds(double milliseconds) {
        if (!std::isfinite(milliseconds) || milliseconds <= 0.0) return;
        m_budgetMilliseconds.store(milliseconds, std::memory_order_relaxed);
    }

protected:
    explicit BudgetedMatteEngine(double initialBudgetMilliseconds)
        : m_budgetMilliseconds(initialBudgetMilliseconds) {}

private:
    std::atomic<double> m_budgetMilliseconds;
};

}  // namespace veltrin
