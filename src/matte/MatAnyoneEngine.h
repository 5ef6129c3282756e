#pragma once
// The MatAnyone 2 matte engine. MatAnyone 2 does not find a person by itself: it follows a
// mask it was given. So the engine runs an RVM engine beside it on every frame and uses
// RVM's person mask three ways: as the seed once a person covers 0.4 % of the working area,
// as a check every 20th call (add a memory frame of the union, reseed after two checks of
// low recall, give up after two checks in which RVM sees nobody but MatAnyone 2 still
// shows someone), and as the output whenever MatAnyone 2 has nothing to offer. A MatAnyone 2
// prediction is scaled to RVM's mask size, raised by RVM's mask where RVM's solver guide
// keeps the cell, and refined by the engine's own MatteSolver.
//
// Threading and lifecycle
// - makeMatte() and reset() run on the one queue that owns the engine. Within a frame the
//   RVM engine runs on "com.ordwell.veltrin.matanyone.rvm" while MatAnyone 2 runs on the
//   caller's thread; the frame waits for RVM.
// - timingText() and lastError() are [[thread_safe]] (the timing lock); the solver is
//   configured from outside like the RVM engine's.
//
// Errors: construction throws MatAnyoneError (no model folder, models that fail to load)
// or the RVM engine's error. makeMatte() never throws: a failed MatAnyone 2 step resets it
// and the frame shows RVM's result; a frame RVM cannot matte gives nothing.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "base/PixelBuffer.h"
#include "matte/MatteEngine.h"
#include "matte/MatteSolver.h"
#include "matte/ModelRuntime.h"

namespace veltrin {

/// Whether the MatAnyone 2 models are present and what the engine is called.
namespace MatAnyoneSupport {
/// The translated "MatAnyone 2 (chất lượng cao)".
std::string displayName();
/// The "MatAnyone2" folder holding a "manifest.json": below the user's model folder first,
/// then below the bundled "Models"; read at every call. [[thread_safe]]
std::optional<std::filesystem::path> modelsDirectory();
}  // namespace MatAnyoneSupport

class MatAnyoneCoreMLEngine;

class MatAnyoneError : public std::exception {
public:
    enum class Kind {
        notBuiltIn,  ///< no model folder
        loadFailed,  ///< the model set failed to load
    };
    explicit MatAnyoneError(Kind kind);
    Kind kind() const { return m_kind; }
    /// Looked up in the current language at every call.
    std::string description() const;
    const char* what() const noexcept override;

private:
    Kind m_kind;
    mutable std::string m_what;
};

class MatAnyoneEngine final : public MatteEngine {
public:
    struct Options {
        std::optional<std::filesystem::path> modelsDirectory;  ///< null: MatAnyoneSupport::modelsDirectory()
        std::shared_ptr<ModelRuntime> runtime;                 ///< null: ModelRuntime::openCV()
        /// The engine run beside; null: an RVMEngine (slot 0, cpuAndGPU forced), set to its
        /// smallest variant with its own plate learning off.
        std::function<std::unique_ptr<MatteEngine>()> makeRVM;
        std::shared_ptr<Clock> clock;  ///< null: Clock::system()
    };

    static constexpr int checkEvery = 20;
    static constexpr double seedCoverage = 0.004;
    static constexpr double nobodyCoverage = 0.002;
    static constexpr double lowRecall = 0.35;
    static constexpr double goodRecall = 0.7;
    static constexpr int streakLimit = 2;

    explicit MatAnyoneEngine(Options options);
    MatAnyoneEngine();
    ~MatAnyoneEngine() override;

    std::string displayName() const override;
    std::optional<MatteResult> makeMatte(const PixelBufferRef& frame) override;
    /// Forgets the tracked video and RVM's state; the call count, lastError and the timing
    /// text stay.
    void reset() override;

    MatteSolver& solver();
    MatteEngine& rvm();
    /// The tracking core with the memory settings this engine chose.
    const MatAnyoneCoreMLEngine& tracker() const;

    /// The last problem shown to the user (not seeded yet, a failed step). [[thread_safe]]
    std::optional<std::string> lastError() const;
    /// The last combined frame's timing line. [[thread_safe]]
    std::string timingText() const;

    bool seeded() const;
    int workingWidth() const;
    int workingHeight() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace veltrin
