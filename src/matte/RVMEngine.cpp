/*
 * Turns video frames into mattes with a recurrent ONNX model. makeMatte() letterboxes the frame
 * into the "src" tensor, runs the active model size, cuts the mask out of "pha", then passes it
 * through the solver, the assists' fuse and the phantom filter, in that order. The recurrent state
 * lives in `inputs` and moves on only after a frame that gave a mask; reset() sets it back to
 * zeros. After each finished frame adapt() weighs the total time against the budget and may pick
 * another model size for the next one. Calls to makeMatte() and reset() must not overlap, as they
 * share this state without a lock.
 */
#include "matte/RVMEngine.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <system_error>

#include "base/Environment.h"
#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "base/UserDefaults.h"
#include "diagnostics/DiagnosticsLog.h"
#include "i18n/CountedText.h"
#include "i18n/Localization.h"
#include "matte/MaskBufferPool.h"
#include "matte/ModelCatalog.h"
#include "matte/PersonSegmenters.h"
#include "matte/RVMAssists.h"
#include "matte/RVMLetterbox.h"
#include "matte/RVMModelChoice.h"
#include "matte/VeltrinEngine.h"

namespace veltrin {

namespace fs = std::filesystem;

namespace {

constexpr size_t reportLimit = 40;
constexpr int filterCell = 8;
constexpr int warmUpPredictions = 3;
// With a budget of 33 ms a frame above 34.65 ms counts as slow and one below 16.5 ms as fast;
// anything between clears both streaks. The wide gap keeps the engine from swinging between two
// sizes.
constexpr double slowFactor = 1.05;
constexpr double fastFactor = 0.5;
constexpr int fastStreakToStepUp = 120;
constexpr double tightBudgetMilliseconds = 20.0;
constexpr int slowStreakTight = 1;
constexpr int slowStreakRelaxed = 8;
constexpr double stepUpShare = 0.8;
constexpr double smoothingKeep = 0.8;

// A function-local static is built on first use, so report() also works while other statics are
// still being initialised.
std::mutex& reportLock() {
    static std::mutex lock;
    return lock;
}

// Hold reportLock() for as long as the returned reference is in use.
std::deque<std::string>& reportStore() {
    static std::deque<std::string> lines;
    return lines;
}

// Takes clock readings in seconds.
double milliseconds(double from, double to) { return (to - from) * 1000.0; }

}  // namespace

// --- errors -------------------------------------------------------------------------------

RVMError::RVMError(Kind kind) : m_kind(kind) {
    // The text is fixed when the error is made, in the language then set.
    m_description = kind == Kind::notBundled
                        ? formatText(Localization::shared().string(
                                         "Chưa có model RVM — đặt rvm720.onnx (hoặc rvm1080.onnx, rvm_rn720.onnx) vào %@."),
                                     {ModelCatalog::userModelsFolder().string()})
                        : Localization::shared().string("Phần cứng này chạy RVM quá chậm cho một bản phụ.");
}

// --- static tables and helpers ------------------------------------------------------------

const std::vector<RVMEngine::VariantSpec>& RVMEngine::variantsOnDisk() {
    // Order matters: largest first. makeMatte() takes the first entry that fits the frame, and
    // adapt() treats a higher index as a smaller, faster model.
    static const std::vector<VariantSpec> table{{"rvm1080", 1920, 1080}, {"rvm720", 1280, 720}};
    return table;
}

const RVMEngine::VariantSpec& RVMEngine::qualityOnDisk() {
    static const VariantSpec quality{"rvm_rn720", 1280, 720};
    return quality;
}

std::optional<fs::path> RVMEngine::modelURL(const std::string& name) {
    // The user's folder comes first, so a file there replaces a bundled model of the same name.
    for (const fs::path& folder : {ModelCatalog::userModelsFolder(), ModelCatalog::bundledModelsFolder()}) {
        // With an error_code, a folder that is missing or cannot be read counts as "no file"
        // instead of throwing.
        std::error_code ec;
        const fs::path candidate = folder / (name + ".onnx");
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

// Looks only for files; whether a model loads shows when an engine is created.
bool RVMEngine::isAvailable() {
    for (const auto& spec : variantsOnDisk()) {
        if (modelURL(spec.name)) return true;
    }
    return modelURL(qualityOnDisk().name).has_value();
}

std::optional<ComputeUnits> RVMEngine::forcedUnits() {
    auto value = Environment::value("VELTRIN_UNITS");
    if (!value) return std::nullopt;
    std::transform(value->begin(), value->end(), value->begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (*value == "ane") return ComputeUnits::cpuAndNeuralEngine;
    if (*value == "gpu") return ComputeUnits::cpuAndGPU;
    if (*value == "all") return ComputeUnits::all;
    if (*value == "cpu") return ComputeUnits::cpuOnly;
    // An unknown text acts like an unset variable: nothing is forced.
    return std::nullopt;
}

std::string RVMEngine::unitsName(ComputeUnits units) {
    switch (units) {
    case ComputeUnits::cpuOnly: return "CPU";
    case ComputeUnits::cpuAndGPU: return "GPU";
    case ComputeUnits::cpuAndNeuralEngine: return "Neural Engine";
    // Leaves the switch for the localised text below. Without a default label, compilers can warn
    // when a new unit is not handled.
    case ComputeUnits::all: break;
    }
    return Localization::shared().string("tự chọn");
}

void RVMEngine::report(const std::string& line) {
    {
        // The lock covers the store alone and is released before the two log writes, so lines from
        // different threads may reach the logs in another order than the store.
        std::lock_guard guard(reportLock());
        auto& lines = reportStore();
        lines.push_back(line);
        while (lines.size() > reportLimit) lines.pop_front();
    }
    SystemLog::write(line);
    DiagnosticsLog::shared().write(line);
}

std::vector<std::string> RVMEngine::reportLines() {
    std::lock_guard guard(reportLock());
    // Copied while the lock is held, so the caller's list does not change under later reports.
    return {reportStore().begin(), reportStore().end()};
}

void RVMEngine::clearReportLinesForTesting() {
    std::lock_guard guard(reportLock());
    reportStore().clear();
}

double RVMEngine::gamma(double meanLuma) { return RVMLetterbox::gamma(meanLuma); }

// --- engine -------------------------------------------------------------------------------

struct RVMEngine::Impl {
    Impl(Options& options, RVMEngine& owner);

    std::optional<MatteResult> makeMatte(const PixelBufferRef& frame);
    void resetState();
    void warmUp();
    void commitState();
    void adapt(double ms);
    void reset();
    void publishTiming(int height, double t0, double t1, double t2, double t3, const RVMAssists::Joined& joined,
                       int removed, double filterMs);

    // Kept for the budget, which adapt() asks for on each frame because it can change between
    // frames.
    RVMEngine& owner;
    std::shared_ptr<Clock> clock;

    // Fixed at creation.
    std::vector<RVMModelChoice::Variant> variants;
    std::string familyName;
    std::string unitsLabel;
    std::unique_ptr<RVMAssists> assists;

    // The engine's queue only.
    int active = 0;
    // No index is −1, so the first frame always counts as a change and sets `active`.
    int lastWanted = -1;
    TensorMap inputs;   // "src" and the recurrent state
    // Kept between frames: commitState() swaps its state tensors with those in `inputs` rather
    // than copying them.
    TensorMap outputs;
    RVMLetterbox letterbox;
    MaskBufferPool masks;
    double measuredBudget = 0;
    // Smoothed total frame time by index into `variants`; sizes that have not run since the last
    // clear have no entry.
    std::map<int, double> variantMilliseconds;
    int slowStreak = 0;
    int fastStreak = 0;

    // Atomic so that the setter may be called from another thread while a frame is being worked
    // on.
    std::atomic<bool> preferFastest{true};
    MatteSolver solver;
    PhantomFilter phantom;

    mutable std::mutex timingLock;
    std::string timingText;  // guarded by timingLock
};

// `engine` is still under construction here: its base exists, but m_impl is not yet set. Store the
// reference and call nothing that goes through m_impl.
RVMEngine::Impl::Impl(Options& options, RVMEngine& engine)
    : owner(engine), clock(options.clock ? options.clock : Clock::system()), phantom(clock) {
    RVMModelChoice::Setup setup;
    setup.runtime = options.runtime ? options.runtime : ModelRuntime::openCV();
    setup.clock = clock;
    setup.defaults = options.defaults ? options.defaults : &UserDefaults::shared();
    setup.variants = options.variants ? *options.variants : variantsOnDisk();
    setup.quality = options.quality ? *options.quality : qualityOnDisk();
    setup.offered = options.offeredUnits ? *options.offeredUnits : RVMModelChoice::machineUnits();
    setup.modelFile = options.modelFile ? options.modelFile : [](const std::string& name) { return modelURL(name); };
    setup.slot = options.slot;
    // choose() must leave at least one variant: resetState() below takes variants.front().
    auto chosen = RVMModelChoice(std::move(setup)).choose(options.forceUnits);
    variants = std::move(chosen.variants);
    familyName = std::move(chosen.familyName);
    unitsLabel = std::move(chosen.unitsLabel);

    // Forced units mean a plain RVM engine: `assists` stays null, and each use of it has to test
    // for that.
    if (!options.forceUnits) {
        RVMAssists::Setup assistSetup;
        assistSetup.segmenters = options.segmenters ? options.segmenters : PersonSegmenters::factory();
        assistSetup.assistOptions = options.assistOptions;
        assistSetup.makeVeltrin = options.makeVeltrinAssist;
        assistSetup.clock = clock;
        assistSetup.waitLimit = options.assistWaitLimit;
        assists = std::make_unique<RVMAssists>(std::move(assistSetup));
    }

    // Comes before warmUp(), which copies these zero states as its input.
    resetState();
    warmUp();
    if (assists) assists->warmUp();
}

void RVMEngine::Impl::resetState() {
    // Every variant of the family has the same state shapes (checked at load), so the state
    // carries over when the engine steps between variants.
    for (const char* name : stateInputs) inputs.erase(name);
    // Only the state entries are replaced; "src" keeps its tensor.
    for (auto& [name, state] : RVMModelChoice::zeroStates(variants.front().model->description())) {
        inputs[name] = std::move(state);
    }
}

void RVMEngine::Impl::warmUp() {
    // Predictions run on a copy and their outputs are thrown away, so the first real frame still
    // starts from zero states.
    TensorMap scratch = inputs;
    TensorMap discarded;
    for (const auto& variant : variants) {
        // Batch, channels, height, width: {1, 3, 720, 1280} for rvm720.
        scratch["src"] = Tensor::zeros({1, 3, variant.spec.height, variant.spec.width});
        // The result is ignored, so a prediction that merely returns false does not stop creation.
        // All variants get their runs, so a later step to another size does not meet a cold model.
        for (int i = 0; i < warmUpPredictions; ++i) variant.model->predict(scratch, discarded);
    }
}

void RVMEngine::Impl::commitState() {
    // Output k feeds input k, so stateInputs and stateOutputs must list the states in the same
    // order.
    for (size_t k = 0; k < stateInputs.size(); ++k) {
        auto output = outputs.find(stateOutputs[k]);
        auto input = inputs.find(stateInputs[k]);
        // A state that was not delivered is skipped and keeps its previous value.
        if (output == outputs.end() || input == inputs.end() || output->second.values.empty()) continue;
        std::swap(input->second, output->second);
        output->second.values.clear();  // a later frame that lacks this output keeps the state
    }
}

std::optional<MatteResult> RVMEngine::Impl::makeMatte(const PixelBufferRef& frame) {
    const double t0 = clock->now();
    // Tested before any assist job is started.
    if (!frame) return std::nullopt;

    const int last = int(variants.size()) - 1;
    int wanted = last;
    if (!preferFastest.load(std::memory_order_relaxed)) {
        for (int i = 0; i <= last; ++i) {
            // With sizes 1080 and 720, a 1440-line frame takes 1080 and a 720-line frame takes
            // 720; for a 480-line frame none fits and `wanted` stays at the smallest.
            if (variants[size_t(i)].spec.height <= frame->height()) {
                wanted = i;
                break;
            }
        }
    }
    // `wanted` is only a starting point: while it stays the same, adapt() is free to move `active`
    // either way. When it changes, the old streaks and averages are dropped.
    if (wanted != lastWanted) {
        lastWanted = active = wanted;
        slowStreak = fastStreak = 0;
        variantMilliseconds.clear();
    }
    const RVMModelChoice::Variant& variant = variants[size_t(active)];
    const int modelWidth = variant.spec.width;
    const int modelHeight = variant.spec.height;

    // Started before the letterboxing so that the helpers work while this thread prepares and runs
    // the model. The early returns below simply let go of the jobs, which the queued blocks keep
    // alive themselves.
    const RVMAssists::Jobs jobs = assists ? assists->start(frame) : RVMAssists::Jobs{};

    const auto rect = RVMLetterbox::fit(frame->width(), frame->height(), modelWidth, modelHeight);
    // The first frame creates the "src" entry here; later ones fill the same tensor again.
    if (!rect || !letterbox.fill(*frame, modelWidth, modelHeight, *rect, inputs["src"])) return std::nullopt;
    const double t1 = clock->now();

    // A backend that succeeds without writing "pha" must not leave the last frame's there.
    if (auto pha = outputs.find("pha"); pha != outputs.end()) pha->second.values.clear();
    std::string error;
    if (!variant.model->predict(inputs, outputs, &error)) {
        SystemLog::write("RVM lỗi: " + error);
        // Returns before commitState(), so the next frame continues from the state before this
        // one.
        return std::nullopt;
    }
    const double t2 = clock->now();

    const auto pha = outputs.find("pha");
    // Some backends may report success without this output; an empty tensor, cleared before the
    // run, is how that shows.
    if (pha == outputs.end() || pha->second.values.empty()) {
        SystemLog::write("RVM không trả 'pha'");
        return std::nullopt;
    }
    // Keeps the mask at least 2×2 where the letterboxed picture is thinner than that.
    const int maskWidth = std::max(2, rect->width);
    const int maskHeight = std::max(2, rect->height);
    PixelBufferRef mask = masks.make(maskWidth, maskHeight);
    if (!mask || !RVMLetterbox::cutMatte(pha->second, modelWidth, modelHeight, *rect, *mask)) return std::nullopt;
    // Only a frame that gave a matte moves the state on: a failed one keeps the last good state.
    commitState();

    // Runs before the join because the fuse below also works on the guide made here.
    MatteSolver::Output refined =
        solver.solve(*mask, frame.get(), {0, 0}, MatteSolver::ImageContent{frame->width(), frame->height()});
    const double t3 = clock->now();
    phantom.prepare(*frame, maskWidth, maskHeight, filterCell);
    // Must stay between the solver and phantom.apply(), so that the filter judges the fused mask
    // and not the model's alone.
    const RVMAssists::Joined joined = assists ? assists->joinAndFuse(jobs, mask, refined.guide) : RVMAssists::Joined{};

    const double tA = clock->now();
    const int removed = phantom.apply(*mask, refined.guide.get(), frame.get(), filterCell);
    const double tB = clock->now();
    const double tEnd = tB;

    publishTiming(modelHeight, t0, t1, t2, t3, joined, removed, milliseconds(tA, tB));
    // Includes the time spent waiting for the assists, so a slow helper can also push the engine
    // to a smaller model.
    const double total = milliseconds(t0, tEnd);
    // Called last: it may change `active`, which then holds from the next frame on.
    adapt(total);
    return MatteResult{std::move(mask), total, std::move(refined.guide), std::move(refined.plate)};
}

void RVMEngine::Impl::publishTiming(int height, double t0, double t1, double t2, double t3,
                                    const RVMAssists::Joined& joined, int removed, double filterMs) {
    const auto& localization = Localization::shared();
    float coverage = 0;
    {
        // The value is copied out under the solver's lock, and the formatting below runs without
        // it.
        std::lock_guard guard(solver.requestLock);
        coverage = solver.coverageValue;
    }
    std::string text = familyName + " · " + unitsLabel + " · " +
                       formatText(localization.string("RVM %ldp · thu nhỏ khung %.1f · model %.1f · xử lý mask %.1f ms"),
                                  {height, milliseconds(t0, t1), milliseconds(t1, t2), milliseconds(t2, t3)}) +
                       formatText(localization.string(" · nền đã học %.0f%%"), {double(coverage) * 100.0});
    PersonAssist* assist = assists ? assists->assist() : nullptr;
    // visionMilliseconds stays at −1 when segmentation was off or late, and its part of the text
    // is then left out.
    if (assist && joined.visionMilliseconds >= 0) {
        // The backend's name stays out of the format string: it may hold any character.
        text += " · " + assists->segmentationName() +
                formatText(" %.1f ms (+%.1f) ", {joined.visionMilliseconds, joined.fuseMilliseconds}) +
                assist->qualityText() + " · " + assist->hardwareNote();
    } else if (joined.veltrinMilliseconds >= 0) {
        // Without segmentation figures the fuse time would otherwise not appear at all.
        text += formatText(" · fuse %.1f ms", {joined.fuseMilliseconds});
    }
    if (joined.veltrinMilliseconds >= 0) text += formatText(" · veltrin %.1f ms", {joined.veltrinMilliseconds});
    // A negative count from the filter leaves its part out; zero is still shown.
    if (removed >= 0) {
        text += formatText(lookedUpCount(" · chống nhấp nháy %.1f ms, bỏ %ld mảng", uint64_t(std::max<int64_t>(removed, 0))), {filterMs, removed});
    }
    // Locked only for the move, so a reader of timingText() never waits for the text to be built.
    std::lock_guard guard(timingLock);
    timingText = std::move(text);
}

void RVMEngine::Impl::adapt(double ms) {
    // With a single size there is nothing to step to.
    if (variants.size() < 2) return;
    const double budget = owner.budgetMilliseconds();
    // A new budget drops the averages, so an earlier slow reading no longer blocks a step up. The
    // streaks carry on.
    if (budget != measuredBudget) {
        measuredBudget = budget;
        variantMilliseconds.clear();
    }
    auto [entry, fresh] = variantMilliseconds.try_emplace(active, ms);
    // The first reading is stored as it is; later ones count for a fifth: 20 ms followed by 30 ms
    // gives 22 ms.
    if (!fresh) entry->second = smoothingKeep * entry->second + (1.0 - smoothingKeep) * ms;

    bool wantsUp = false;
    if (ms > slowFactor * budget) {
        ++slowStreak;
        fastStreak = 0;
    } else if (ms < fastFactor * budget) {
        ++fastStreak;
        slowStreak = 0;
        wantsUp = fastStreak >= fastStreakToStepUp;
    } else {
        slowStreak = fastStreak = 0;
    }

    // Below a 20 ms budget one slow frame is enough to step down; at 33 ms it takes eight in a
    // row, so a single hiccup does not cost resolution.
    const int slowNeeded = budget < tightBudgetMilliseconds ? slowStreakTight : slowStreakRelaxed;
    if (active < int(variants.size()) - 1 && slowStreak >= slowNeeded) {
        // The next index is the next smaller model. The recurrent state is kept, so the matte
        // continues without a restart.
        ++active;
        slowStreak = fastStreak = 0;
        SystemLog::write("RVM chuyển xuống " + std::to_string(variants[size_t(active)].spec.height) +
                         "p để giữ tần số");
        return;
    }
    if (wantsUp && active > 0) {
        // The larger model's average dates from when it last ran and does not change while a
        // smaller one is active. With a 33 ms budget the limit is 26.4 ms: an average of 40 ms
        // holds the step back until a new budget or a new `wanted` clears it. A size without an
        // average counts as 0 and is tried.
        const auto larger = variantMilliseconds.find(active - 1);
        const double largerMs = larger == variantMilliseconds.end() ? 0.0 : larger->second;
        if (stepUpShare * budget > largerMs) {
            --active;
            slowStreak = fastStreak = 0;
            SystemLog::write("RVM lên lại " + std::to_string(variants[size_t(active)].spec.height) + "p");
        }
    }
}

// Forgets the picture history but keeps the active size and the measured times, which describe the
// machine and not the scene.
void RVMEngine::Impl::reset() {
    if (assists) assists->reset();
    resetState();
    solver.resetHistory();
    phantom.requestReset();
    slowStreak = fastStreak = 0;
}

// --- public face --------------------------------------------------------------------------

RVMEngine::RVMEngine(Options options)
    : BudgetedMatteEngine(33.0), m_impl(std::make_unique<Impl>(options, *this)) {}

RVMEngine::RVMEngine() : RVMEngine(Options{}) {}

// Defined here because the unique_ptr needs the complete Impl to delete it.
RVMEngine::~RVMEngine() = default;

std::string RVMEngine::displayName() const { return Localization::shared().string("RVM — tách video"); }

std::optional<MatteResult> RVMEngine::makeMatte(const PixelBufferRef& frame) {
    try {
        // An exception that derives from std::exception becomes a frame without a matte, so
        // callers meet one kind of failure. If it came before commitState(), the state is that of
        // the last good frame.
        return m_impl->makeMatte(frame);
    } catch (const std::exception& error) {
        SystemLog::write(std::string("RVM lỗi: ") + error.what());
        return std::nullopt;
    }
}

void RVMEngine::reset() { m_impl->reset(); }

void RVMEngine::prefetch(const PixelBufferRef& frame) {
    // Touches only `assists`, whose pointer does not change after creation, and not the per-frame
    // state.
    if (m_impl->assists) m_impl->assists->prefetch(frame);
}

MatteSolver& RVMEngine::solver() { return m_impl->solver; }
PhantomFilter& RVMEngine::phantom() { return m_impl->phantom; }

// Relaxed order is enough, as the flag publishes no other data; the next makeMatte() to read it
// acts on it.
void RVMEngine::setPreferFastest(bool prefer) { m_impl->preferFastest.store(prefer, std::memory_order_relaxed); }
bool RVMEngine::preferFastest() const { return m_impl->preferFastest.load(std::memory_order_relaxed); }

std::string RVMEngine::timingText() const {
    // Returns a copy made under the lock, since the next frame replaces the text.
    std::lock_guard guard(m_impl->timingLock);
    return m_impl->timingText;
}

const std::string& RVMEngine::familyName() const { return m_impl->familyName; }
const std::string& RVMEngine::unitsLabel() const { return m_impl->unitsLabel; }

// In the same order as the index that activeVariant() gives.
std::vector<RVMEngine::VariantSpec> RVMEngine::variants() const {
    std::vector<VariantSpec> specs;
    for (const auto& variant : m_impl->variants) specs.push_back(variant.spec);
    return specs;
}

// A plain int that makeMatte() changes, so read it on the engine's queue.
int RVMEngine::activeVariant() const { return m_impl->active; }
bool RVMEngine::hasAssist() const { return m_impl->assists && m_impl->assists->assist(); }
bool RVMEngine::hasVeltrinAssist() const { return m_impl->assists && m_impl->assists->veltrin(); }
// Also true when there are no assists at all; hasAssist() tells whether a segmentation can run.
bool RVMEngine::visionEnabled() const { return !m_impl->assists || m_impl->assists->visionEnabled(); }
double RVMEngine::exposureGamma() const { return m_impl->letterbox.exposureGamma(); }

}  // namespace veltrin
