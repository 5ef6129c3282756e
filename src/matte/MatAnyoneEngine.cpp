/*
 * Produces a person mask per frame by running the MatAnyone 2 tracker and an RVM engine side by
 * side and joining their results. RVM runs on its own queue while the tracker steps on the calling
 * thread; makeMatte waits for both before it decides anything. RVM's mask seeds the tracker, is
 * compared with it at intervals, and is returned alone whenever the tracker has nothing usable.
 * `seeded` tells whether the tracker currently follows someone, and errors or failed checks clear
 * it so that a later frame can seed again. Only the timing text and the last error are guarded by
 * a lock; the remaining changing state belongs to the engine's queue.
 */
#include "matte/MatAnyoneEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "matte/Completion.h"
#include "matte/MaskBufferPool.h"
#include "matte/MatAnyoneGlue.h"
#include "matte/ModelCatalog.h"
#include "matte/RVMEngine.h"
#include "matte/matanyone/MatAnyoneCoreML.h"
#include "matte/matanyone/MatAnyoneCoreMLEngine.h"

namespace veltrin {

namespace fs = std::filesystem;

namespace {

constexpr int memEvery = 5;
constexpr int maxMemFrames = 5;
constexpr int topK = 30;
constexpr int staggerUpdates = 5;
constexpr int defaultSensoryDim = 256;
// Must stay at least 1: makeMatte takes the seeded frame's alpha from the last of these steps.
constexpr int firstFrameStepsOnSeed = 3;
constexpr int firstFrameStepsOnReseed = 2;

/// The sensory dimension the mask encoder takes ("sensory" [1, 1, S, h, w]), else the
/// size of the published models.
int sensoryDimension(const MatAnyoneCoreML& core) {
    const auto model = core.models().find("maskencoder");
    if (model == core.models().end()) return defaultSensoryDim;
    const TensorDescription* sensory = model->second->description().input("sensory");
    // The rank is tested before index 2 is read. A shape of [1, 1, 256, h, w] gives 256.
    if (!sensory || sensory->shape.size() != 5 || sensory->shape[2] < 1) return defaultSensoryDim;
    return int(sensory->shape[2]);
}


}  // namespace

// --- support and errors -------------------------------------------------------------------

std::string MatAnyoneSupport::displayName() {
    // Looked up once and kept, so a later change of language does not alter it.
    static const std::string name = Localization::shared().string("MatAnyone 2 (chất lượng cao)");
    return name;
}

std::optional<fs::path> MatAnyoneSupport::modelsDirectory() {
    // The user's folder comes first, so a model placed there wins over the bundled one. A folder
    // counts only if it has a manifest, and the error_code overload makes an unreadable path count
    // as absent instead of throwing.
    for (const fs::path& folder : {ModelCatalog::userModelsFolder(), ModelCatalog::bundledModelsFolder()}) {
        std::error_code ec;
        const fs::path candidate = folder / "MatAnyone2";
        if (fs::is_regular_file(candidate / "manifest.json", ec)) return candidate;
    }
    return std::nullopt;
}

MatAnyoneError::MatAnyoneError(Kind kind) : m_kind(kind) {}

std::string MatAnyoneError::description() const {
    if (m_kind == Kind::notBuiltIn) {
        return formatText(Localization::shared().string(
                              "Chưa có model MatAnyone 2 — đặt thư mục MatAnyone2 (có manifest.json) vào %@."),
                          {ModelCatalog::userModelsFolder().string()});
    }
    return Localization::shared().string("Không nạp được model MatAnyone 2 đóng gói trong app.");
}

// The text is stored in the error object because the returned pointer must outlive this call;
// calling what() again rewrites it. Building the text can throw, and an exception leaving a
// noexcept function would end the program, hence the fixed fallback.
const char* MatAnyoneError::what() const noexcept {
    try {
        m_what = description();
    } catch (...) {
        return "MatAnyone 2";
    }
    return m_what.c_str();
}

// --- engine -------------------------------------------------------------------------------

struct MatAnyoneEngine::Impl {
    explicit Impl(Options& options);

    std::optional<MatteResult> makeMatte(const PixelBufferRef& frame);
    bool check(const MatAnyoneCoreML::Tensor& t, const std::vector<float>& ma, const std::vector<float>& person);
    MatteResult combine(const std::vector<float>& ma, const MatteResult& rvmResult, const PixelBufferRef& camera,
                        double start, double rvmAt, const std::optional<std::string>& note);
    void fullReset();
    void setLastError(std::optional<std::string> text);

    std::shared_ptr<Clock> clock;
    std::shared_ptr<MatAnyoneCoreML> core;
    std::unique_ptr<MatAnyoneCoreMLEngine> engine;
    int width = MatAnyoneCoreML::defaultWorkingW;
    int height = MatAnyoneCoreML::defaultWorkingH;

    // The engine's queue only.
    std::optional<MatAnyoneGlue> glue;
    MaskBufferPool combined;
    // Set only after a complete seeding, and cleared by fullReset() or by a failed tracking step.
    bool seeded = false;
    // Counts calls to makeMatte, including those with an unusable frame, and is not touched by
    // fullReset().
    int frameIndex = 0;
    // Both streaks count checks in a row, not frames, since check() runs only on every
    // checkEvery-th frame.
    int lowRecallStreak = 0;
    int emptyStreak = 0;

    MatteSolver solver;
    std::unique_ptr<MatteEngine> rvm;
    // After rvm: destroyed first, so no RVM run outlives the engine it uses.
    std::unique_ptr<SerialQueue> rvmQueue;

    mutable std::mutex timingLock;
    std::string timingText;                // guarded by timingLock
    std::optional<std::string> lastError;  // guarded by timingLock
};

// Loads the tracker first, because the working size and the glue depend on it, and then sets up
// the RVM engine and its queue. No folder at all throws notBuiltIn; a folder without a manifest,
// or a load that throws, becomes loadFailed.
MatAnyoneEngine::Impl::Impl(Options& options) : clock(options.clock ? options.clock : Clock::system()) {
    const auto folder = options.modelsDirectory ? options.modelsDirectory : MatAnyoneSupport::modelsDirectory();
    if (!folder) throw MatAnyoneError(MatAnyoneError::Kind::notBuiltIn);
    std::error_code ec;
    if (!fs::is_regular_file(*folder / "manifest.json", ec)) throw MatAnyoneError(MatAnyoneError::Kind::loadFailed);
    try {
        core = std::make_shared<MatAnyoneCoreML>(*folder, ComputeUnits::cpuAndNeuralEngine,
                                                 std::map<std::string, ComputeUnits, std::less<>>{
                                                     {"objsummary", ComputeUnits::cpuAndGPU}},
                                                 options.runtime);
        engine = std::make_unique<MatAnyoneCoreMLEngine>(core, memEvery, maxMemFrames, topK, staggerUpdates,
                                                         sensoryDimension(*core));
    } catch (const std::exception& error) {
        // The caller learns only the kind of failure, so the cause is kept in the log.
        SystemLog::write(std::string("MatAnyone 2 không nạp được: ") + error.what());
        throw MatAnyoneError(MatAnyoneError::Kind::loadFailed);
    }
    width = core->workingW();
    height = core->workingH();
    glue.emplace(width, height);

    if (options.makeRVM) {
        rvm = options.makeRVM();
    } else {
        RVMEngine::Options rvmOptions;
        rvmOptions.forceUnits = ComputeUnits::cpuAndGPU;
        rvm = std::make_unique<RVMEngine>(std::move(rvmOptions));
    }
    // These settings exist on RVMEngine only. An engine of another type from makeRVM is used as it
    // comes.
    if (auto* beside = dynamic_cast<RVMEngine*>(rvm.get())) {
        beside->setPreferFastest(true);
        beside->solver().plateEnabled = false;  // plate learning happens in this engine's solver
    }
    rvmQueue = std::make_unique<SerialQueue>("com.ordwell.veltrin.matanyone.rvm");
    // Where the RVM beside it really runs: without an accelerator the units it asks for
    // fall back to the CPU.
    const auto* beside = dynamic_cast<RVMEngine*>(rvm.get());
    SystemLog::write("MatAnyone 2 sẵn sàng " + std::to_string(width) + "×" + std::to_string(height) + " (+ RVM trên " +
                     (beside ? beside->unitsLabel() : std::string("?")) + ")");
}

void MatAnyoneEngine::Impl::setLastError(std::optional<std::string> text) {
    std::lock_guard guard(timingLock);
    lastError = std::move(text);
}

// Forgets everything learnt from earlier frames, while the last error and timing text stay
// readable. It resets RVM as well, so no RVM run may be in progress; check() meets this because
// makeMatte has already waited for the run.
void MatAnyoneEngine::Impl::fullReset() {
    engine->reset();
    rvm->reset();
    solver.resetHistory();
    seeded = false;
    lowRecallStreak = 0;
    emptyStreak = 0;
}

// Compares the tracker's alpha with RVM's person mask and repairs the tracker when they drift
// apart. False means everything was reset and the caller should show RVM's result; true means `ma`
// may still be used for this frame.
bool MatAnyoneEngine::Impl::check(const MatAnyoneCoreML::Tensor& t, const std::vector<float>& ma,
                                  const std::vector<float>& person) {
    const double n = double(width) * double(height);
    int personCount = 0, alphaCount = 0, overlap = 0;
    for (size_t i = 0; i < person.size() && i < ma.size(); ++i) {
        const bool p = person[i] > 0.5f;
        const bool a = ma[i] > 0.5f;
        personCount += p;
        alphaCount += a;
        overlap += p && a;
    }
    if (personCount < nobodyCoverage * n) {
        // RVM sees nobody while the tracker still reports a sizeable area. One such check may be a
        // lapse of RVM, so the tracker is dropped only after streakLimit of them in a row and its
        // alpha is shown until then.
        if (alphaCount > seedCoverage * n) {
            if (++emptyStreak >= streakLimit) {
                SystemLog::write("MatAnyone 2 — khung không còn người, chờ mồi lại");
                fullReset();
                return false;
            }
            return true;
        }
        emptyStreak = 0;
        return true;
    }
    emptyStreak = 0;
    // The share of RVM's person pixels that the tracker also covers: 300 of 1000 gives 0.3. Extra
    // tracker area outside the person does not lower it.
    const double recall = double(overlap) / double(std::max(personCount, 1));
    try {
        if (recall < lowRecall) {
            if (++lowRecallStreak >= streakLimit) {
                // Old memory goes first, so that the new seed is not mixed with what was lost. The
                // outputs of these steps are discarded: this frame still shows the earlier `ma`,
                // and the new seed takes effect from the next one.
                engine->reset();
                engine->step(t, &person, false);
                for (int i = 0; i < firstFrameStepsOnReseed; ++i) engine->step(t, nullptr, true);
                lowRecallStreak = 0;
                SystemLog::write("MatAnyone 2 mồi lại (bám chỉ còn " + std::to_string(int(recall * 100.0)) + "% người)");
                return true;
            }
        } else {
            lowRecallStreak = 0;
            // Good agreement needs no correction. Recall between the two limits, or a low one
            // whose streak is still short, goes on to the union below.
            if (recall >= goodRecall) return true;
        }
        // A memory frame of the union: what MatAnyone 2 follows plus what RVM sees.
        std::vector<float> merged = ma;
        for (size_t i = 0; i < merged.size() && i < person.size(); ++i) {
            if (person[i] > 0.5f) merged[i] = 1.0f;
        }
        engine->step(t, &merged, false);
        return true;
    } catch (const std::exception& error) {
        // After a throw the tracker's memory may be half updated, so everything is reset and
        // seeding starts over.
        setLastError(error.what());
        fullReset();
        return false;
    }
}

// Joins both masks into a pooled buffer and passes that through the solver. RVM's result is
// returned unchanged when its mask is not usable 8-bit data, no buffer can be had, or the glue
// declines.
MatteResult MatAnyoneEngine::Impl::combine(const std::vector<float>& ma, const MatteResult& rvmResult,
                                           const PixelBufferRef& camera, double start, double rvmAt,
                                           const std::optional<std::string>& note) {
    const PixelBufferRef& rvmMask = rvmResult.mask;
    if (!rvmMask || rvmMask->format() != PixelFormat::oneComponent8 || !rvmMask->data()) return rvmResult;
    // The output takes the size of RVM's mask, not the tracker's working size.
    PixelBufferRef mask = combined.make(rvmMask->width(), rvmMask->height());
    if (!mask) return rvmResult;

    if (!glue->combineInto(ma, rvmResult, *mask)) return rvmResult;

    const double solveStart = clock->now();
    // The solver gets the camera frame along with the joined mask, and its guide and plate travel
    // on in the result.
    MatteSolver::Output output =
        solver.solve(*mask, camera.get(), {0, 0}, MatteSolver::ImageContent{camera->width(), camera->height()});
    const double solveEnd = clock->now();

    std::string text =
        formatText(Localization::shared().string("MatAnyone 2 %ld×%ld · model %.1f · xử lý mask %.1f ms"),
                   {width, height, (rvmAt - start) * 1000.0, (solveEnd - solveStart) * 1000.0}) +
        " · + RVM";
    if (note) text += " · " + *note;
    {
        // The text is built before the lock is taken, so readers wait only for the move. Its model
        // time runs from `start` to `rvmAt` and so covers the tracker and the wait for RVM.
        std::lock_guard guard(timingLock);
        timingText = std::move(text);
    }
    return MatteResult{std::move(mask), (solveEnd - start) * 1000.0, std::move(output.guide), std::move(output.plate)};
}

std::optional<MatteResult> MatAnyoneEngine::Impl::makeMatte(const PixelBufferRef& frame) {
    const double start = clock->now();
    ++frameIndex;
    if (!frame || frame->width() <= 0 || frame->height() <= 0) return std::nullopt;

    // Shared with the queued task, so the storage survives even if this call leaves by an
    // exception before the wait.
    struct Box {
        Completion done;
        std::optional<MatteResult> result;
    };
    auto box = std::make_shared<Box>();
    // The task holds a plain pointer to the RVM engine, which is valid because the queue is
    // destroyed before that engine.
    rvmQueue->async([box, frame, beside = rvm.get()] {
        box->result = beside->makeMatte(frame);
        box->done.set();
    });

    const auto t = glue->tensor(*frame);
    std::optional<std::vector<float>> ma;
    // Runs while RVM works on the same frame. After an error the tracker is reset and marked
    // unseeded, so the code below can seed it again from this very frame.
    if (seeded && t) {
        try {
            ma = engine->step(*t, nullptr, false);
        } catch (const std::exception& error) {
            setLastError(error.what());
            engine->reset();
            seeded = false;
        }
    }
    // Nothing may read the result or reset RVM before this point, as the task could still be
    // running.
    box->done.wait();
    const double rvmAt = clock->now();
    // Without an RVM result there is no mask for the frame, even if the tracker delivered one.
    if (!box->result) return std::nullopt;
    const MatteResult& rvmResult = *box->result;
    if (!t) return rvmResult;

    const auto person = glue->personMask(rvmResult);
    if (!seeded) {
        double coverage = 0;
        if (person) {
            double sum = 0;
            for (float v : *person) sum += v;
            // The mean of the mask values: a mask with a quarter of its pixels at 1 gives 0.25.
            // The lower bound of 1 avoids dividing by zero for an empty mask.
            coverage = sum / double(std::max<size_t>(person->size(), 1));
        }
        if (person && coverage >= seedCoverage) {
            try {
                // The first step hands the person mask to the tracker; the following ones repeat
                // the frame without a mask, and the last supplies the alpha that is shown.
                engine->step(*t, &*person, false);
                for (int i = 0; i < firstFrameStepsOnSeed; ++i) ma = engine->step(*t, nullptr, true);
            } catch (const std::exception& error) {
                setLastError(error.what());
                // `seeded` is still false here, so the next frame with enough coverage tries again
                // from an empty memory.
                engine->reset();
                return rvmResult;
            }
            seeded = true;
            lowRecallStreak = 0;
            emptyStreak = 0;
            setLastError(std::nullopt);
            SystemLog::write("MatAnyone 2 đã mồi (phủ " + formatDecimal(coverage * 100.0, 1) + "%)");
            return combine(*ma, rvmResult, frame, start, rvmAt, Localization::shared().string("mồi"));
        }
        // Not a failure: the error text also tells the user that RVM is in use until a person
        // appears.
        setLastError(Localization::shared().string(
            "Chưa thấy người trong khung — đang dùng RVM, thấy người là MatAnyone 2 tự bám."));
        return rvmResult;
    }
    // The check needs both masks, so it is skipped when either is absent. When it returns false
    // the tracker has just been reset, and its alpha is not used.
    if (frameIndex % checkEvery == 0 && person && ma && !check(*t, *ma, *person)) return rvmResult;
    if (ma) return combine(*ma, rvmResult, frame, start, rvmAt, std::nullopt);
    return rvmResult;
}

// --- public face --------------------------------------------------------------------------

MatAnyoneEngine::MatAnyoneEngine(Options options) : m_impl(std::make_unique<Impl>(options)) {}
MatAnyoneEngine::MatAnyoneEngine() : MatAnyoneEngine(Options{}) {}
MatAnyoneEngine::~MatAnyoneEngine() = default;

std::string MatAnyoneEngine::displayName() const { return MatAnyoneSupport::displayName(); }

std::optional<MatteResult> MatAnyoneEngine::makeMatte(const PixelBufferRef& frame) {
    try {
        // Anything derived from std::exception ends here as a frame without a mask, so the
        // caller's frame loop goes on.
        return m_impl->makeMatte(frame);
    } catch (const std::exception& error) {
        SystemLog::write(std::string("MatAnyone 2: no mask for this frame: ") + error.what());
        return std::nullopt;
    }
}

// Touches state that has no lock, so call it on the engine's queue and not during makeMatte().
void MatAnyoneEngine::reset() { m_impl->fullReset(); }

MatteSolver& MatAnyoneEngine::solver() { return m_impl->solver; }
MatteEngine& MatAnyoneEngine::rvm() { return *m_impl->rvm; }
const MatAnyoneCoreMLEngine& MatAnyoneEngine::tracker() const { return *m_impl->engine; }

std::optional<std::string> MatAnyoneEngine::lastError() const {
    // Returns a copy made under the lock, so another thread may ask while a frame is being
    // processed.
    std::lock_guard guard(m_impl->timingLock);
    return m_impl->lastError;
}

std::string MatAnyoneEngine::timingText() const {
    std::lock_guard guard(m_impl->timingLock);
    return m_impl->timingText;
}

// Read without the lock, unlike the two texts above, so it belongs on the engine's queue.
bool MatAnyoneEngine::seeded() const { return m_impl->seeded; }
// Set during construction and not changed afterwards.
int MatAnyoneEngine::workingWidth() const { return m_impl->width; }
int MatAnyoneEngine::workingHeight() const { return m_impl->height; }

}  // namespace veltrin
