#pragma once
// The matte engine the benchmark runs, chosen by name, with the few engine-specific
// controls and report lines the benchmark touches (plate learning and capture, the
// anti-flicker filter and LED zone, timing and status texts). Engines without such a
// control simply ignore the call; each engine reads its fields under its own locks.
//
// Threads: a BenchEngine lives on the benchmark's thread; only the engines' own
// [[thread_safe]] members are called from here.
//
// Errors: makeBenchEngine throws an exception whose what() is the engine's own error
// description (a missing model, a model that does not load).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matte/MatteEngine.h"
#include "matte/PhantomFilter.h"

namespace veltrin {

/// `automatic` is what a new channel runs: the solid-backdrop keyer with its standard
/// fallbacks (the own engine, else RVM, else the Vision composite engine).
enum class BenchEngineKind { rvm, vision, veltrin, matAnyone, automatic, composite };

struct BenchEngineRequest {
    BenchEngineKind kind = BenchEngineKind::automatic;
    int visionQualityLevel = 1;  ///< 0 accurate, 1 balanced, 2 fast
    std::string visionQualityText = "balanced";
    /// The composite engine's working long side held for the whole run (its ladder's step
    /// measured alone); 0: it walks its ladder as a channel's does.
    int heldLongSide = 0;
};

class BenchEngine {
public:
    virtual ~BenchEngine() = default;

    virtual BenchEngineKind kind() const = 0;
    virtual MatteEngine& engine() = 0;
    /// Short name for the load line ("Nạp <label>: … ms").
    virtual std::string label() const = 0;
    /// The line logged right after the engine was built (which model or backend runs), if
    /// the engine has one.
    virtual std::optional<std::string> loadLine() const { return std::nullopt; }

    /// Called after every makeMatte(), for engines that account something per frame.
    virtual void noteFrame() {}

    virtual void setPlateLearning(bool) {}
    virtual void configurePhantom(bool /*antiFlicker*/, std::optional<PhantomFilter::Zone> /*zone*/) {}
    virtual void requestPlateCapture() {}

    /// The engine's section of the final report (timing and plate figures).
    virtual std::vector<std::string> summaryLines() = 0;
    /// Lines after the load figures: the model that ran last, when the engine switches.
    virtual std::vector<std::string> closingLines() { return {}; }
    /// The last line before "OK": the engine's last user-facing problem, if any.
    virtual std::optional<std::string> lastErrorLine() { return std::nullopt; }
};

using BenchEngineFactory = std::function<std::unique_ptr<BenchEngine>(const BenchEngineRequest&)>;

/// Builds the requested engine of this build.
std::unique_ptr<BenchEngine> makeBenchEngine(const BenchEngineRequest& request);

/// The model-selection notes of the RVM loader (the last 40), logged by every run.
std::vector<std::string> rvmLoaderNotes();

}  // namespace veltrin
