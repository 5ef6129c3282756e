#include "testmodes/BenchEngine.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/TextFormat.h"
#include "matte/AppleBackgroundEngine.h"
#include "matte/MatAnyoneEngine.h"
#include "matte/PersonSegmenters.h"
#include "matte/RVMEngine.h"
#include "matte/Veltrin.h"
#include "matte/VeltrinEngine.h"
#include "matte/VisionCompositeEngine.h"
#include "matte/VisionMatteEngine.h"
#include "pipeline/EngineFeatures.h"

namespace veltrin {

namespace {

/// The system's own coefficient-grid engine, with the grid and units it chooses itself.
class VeltrinBenchEngine final : public BenchEngine {
public:
    VeltrinBenchEngine() : m_engine(VeltrinEngine::Options{}) {}

    BenchEngineKind kind() const override { return BenchEngineKind::veltrin; }
    MatteEngine& engine() override { return m_engine; }
    std::string label() const override { return "veltrin"; }
    std::optional<std::string> loadLine() const override {
        const auto custom = Veltrin::customModelURL();
        return "veltrin: " + (custom ? custom->string() : m_engine.activeModelName());
    }
    void configurePhantom(bool antiFlicker, std::optional<PhantomFilter::Zone> zone) override {
        m_engine.phantom().configure(antiFlicker, zone);
    }
    std::vector<std::string> summaryLines() override { return {m_engine.timingText()}; }
    std::vector<std::string> closingLines() override {
        return {"veltrin cuối bài: " + m_engine.activeModelName()};
    }

private:
    VeltrinEngine m_engine;
};

/// The plain person segmentation on the backend that runs here (the pretrained model, else
/// background subtraction), which also names the engine in the report.
class VisionBenchEngine final : public BenchEngine {
public:
    explicit VisionBenchEngine(const BenchEngineRequest& request)
        : m_engine(quality(request.visionQualityLevel), 512), m_qualityText(request.visionQualityText) {}

    BenchEngineKind kind() const override { return BenchEngineKind::vision; }
    MatteEngine& engine() override { return m_engine; }
    std::string label() const override { return m_engine.backendName(); }
    std::optional<std::string> loadLine() const override { return m_engine.backendName() + ": " + m_qualityText; }
    std::vector<std::string> summaryLines() override { return {""}; }

private:
    static SegmentationQuality quality(int level) {
        return level == 0 ? SegmentationQuality::accurate
                          : (level == 2 ? SegmentationQuality::fast : SegmentationQuality::balanced);
    }
    VisionMatteEngine m_engine;
    std::string m_qualityText;
};

/// "7 góc × 120 khung · 5 góc × 30 khung", or "—" for none.
std::string tally(const std::map<int, int64_t>& counts, const char* unit) {
    std::string text;
    for (auto entry = counts.rbegin(); entry != counts.rend(); ++entry) {
        if (!text.empty()) text += " · ";
        text += std::to_string(entry->first) + unit + " × " + std::to_string(entry->second) + " khung";
    }
    return text.empty() ? "—" : text;
}

/// Where the composite engine stood at the end of a run: its last long side, since which
/// frame it has held it, and the views its segmenter ran a frame meanwhile.
class SettledStep {
public:
    void note(const VisionCompositeEngine& engine) {
        const int longSide = engine.resolution().longSide();
        if (longSide != m_longSide) {
            m_longSide = longSide;
            m_frames = 0;
            m_views = 0;
        }
        m_frames += 1;
        m_views += engine.lastViewCount();
        m_total += 1;
    }
    /// "Bước cuối: cạnh dài 768 px · 3.0 góc nhìn mỗi khung · giữ 412 khung cuối / 600".
    std::string line() const {
        if (m_total == 0) return "Bước cuối: —";
        return formatText("Bước cuối: cạnh dài %d px · %.1f góc nhìn mỗi khung · giữ %d khung cuối / %d",
                          {m_longSide, double(m_views) / double(m_frames), m_frames, m_total});
    }

private:
    int m_longSide = 0;
    int64_t m_frames = 0;
    int64_t m_views = 0;
    int64_t m_total = 0;
};

/// The engine a channel runs without an RVM model, with the views its segmenter ran per
/// frame, the working long sides it used, and the step it settled on.
class CompositeBenchEngine final : public BenchEngine {
public:
    explicit CompositeBenchEngine(const BenchEngineRequest& request) {
        if (request.heldLongSide > 0) m_engine.holdLongSide(request.heldLongSide);
    }

    BenchEngineKind kind() const override { return BenchEngineKind::composite; }
    MatteEngine& engine() override { return m_engine; }
    std::string label() const override { return m_engine.backendName(); }
    std::optional<std::string> loadLine() const override { return m_engine.displayName() + ": " + m_engine.backendName(); }
    void noteFrame() override {
        m_frames[m_engine.lastViewCount()] += 1;
        m_longSides[m_engine.resolution().longSide()] += 1;
        m_settled.note(m_engine);
    }
    std::vector<std::string> summaryLines() override {
        return {"Góc nhìn mỗi khung: " + tally(m_frames, " góc"), "Cạnh dài làm việc: " + tally(m_longSides, " px"),
                formatText("Cuối bài: %d góc nhìn ở cạnh dài %d px",
                           {m_engine.lastViewCount(), m_engine.resolution().longSide()}),
                m_settled.line()};
    }

private:
    VisionCompositeEngine m_engine;
    std::map<int, int64_t> m_frames;     // views → frames
    std::map<int, int64_t> m_longSides;  // long side → frames
    SettledStep m_settled;
};

/// What a new channel runs: the keyer, which hands frames without a backdrop to the first
/// fallback engine that loads. The fallback's filter is configured as the pipeline does; a
/// composite fallback's step is reported as the composite engine's own.
class KeyerBenchEngine final : public BenchEngine {
public:
    BenchEngineKind kind() const override { return BenchEngineKind::automatic; }
    MatteEngine& engine() override { return m_engine; }
    std::string label() const override { return "auto"; }
    std::optional<std::string> loadLine() const override {
        return "auto: " + m_engine.displayName() + " → " + m_engine.fallbackName();
    }
    void configurePhantom(bool antiFlicker, std::optional<PhantomFilter::Zone> zone) override {
        if (PhantomFilter* filter = EngineFeatures::standard().phantom(m_engine)) filter->configure(antiFlicker, zone);
    }
    void noteFrame() override {
        if (const auto* composite = dynamic_cast<const VisionCompositeEngine*>(&m_engine.fallback())) {
            m_settled.note(*composite);
        }
    }
    std::vector<std::string> summaryLines() override {
        std::vector<std::string> lines{m_engine.timingText()};
        if (dynamic_cast<const VisionCompositeEngine*>(&m_engine.fallback())) lines.push_back(m_settled.line());
        return lines;
    }

private:
    AppleBackgroundEngine m_engine;
    SettledStep m_settled;
};

/// The engines with a temporal solver: plate learning, plate capture and the plate figures.
class SolverBenchEngine : public BenchEngine {
public:
    void setPlateLearning(bool on) override { solver().plateEnabled = on; }
    void requestPlateCapture() override {
        std::lock_guard guard(solver().requestLock);
        solver().captureRequested = true;
    }
    std::vector<std::string> summaryLines() override {
        float coverage = 0;
        float trusted = 0;
        {
            std::lock_guard guard(solver().requestLock);
            coverage = solver().coverageValue;
            trusted = solver().trustedValue;
        }
        return {timingText(),
                formatText("Tấm nền: tin được %.0f%% khung · do chụp %.0f%%", {coverage * 100.0, trusted * 100.0})};
    }

protected:
    virtual MatteSolver& solver() = 0;
    virtual std::string timingText() const = 0;
};

/// The recurrent matting engine on its smallest variant.
class RVMBenchEngine final : public SolverBenchEngine {
public:
    RVMBenchEngine() : m_engine(options()) { m_engine.setPreferFastest(true); }

    BenchEngineKind kind() const override { return BenchEngineKind::rvm; }
    MatteEngine& engine() override { return m_engine; }
    std::string label() const override { return "RVM"; }
    void configurePhantom(bool antiFlicker, std::optional<PhantomFilter::Zone> zone) override {
        m_engine.phantom().configure(antiFlicker, zone);
        if (!zone) return;
        // The filter handles the screen; the solver only learns where it is.
        std::lock_guard guard(solver().requestLock);
        solver().ledZone = {zone->left, zone->top, zone->right, zone->bottom};
        solver().ledZoneEnabled = false;
    }

private:
    static RVMEngine::Options options() {
        RVMEngine::Options options;
        options.segmenters = PersonSegmenters::factory();
        return options;
    }
    MatteSolver& solver() override { return m_engine.solver(); }
    std::string timingText() const override { return m_engine.timingText(); }

    RVMEngine m_engine;
};

/// MatAnyone 2 with the RVM engine it runs beside.
class MatAnyoneBenchEngine final : public SolverBenchEngine {
public:
    BenchEngineKind kind() const override { return BenchEngineKind::matAnyone; }
    MatteEngine& engine() override { return m_engine; }
    std::string label() const override { return "MatAnyone 2"; }
    std::optional<std::string> lastErrorLine() override {
        const auto error = m_engine.lastError();
        if (!error) return std::nullopt;
        return "MatAnyone: " + *error;
    }

private:
    MatteSolver& solver() override { return m_engine.solver(); }
    std::string timingText() const override { return m_engine.timingText(); }

    MatAnyoneEngine m_engine;
};

}  // namespace

std::unique_ptr<BenchEngine> makeBenchEngine(const BenchEngineRequest& request) {
    switch (request.kind) {
    case BenchEngineKind::veltrin: return std::make_unique<VeltrinBenchEngine>();
    case BenchEngineKind::vision: return std::make_unique<VisionBenchEngine>(request);
    case BenchEngineKind::matAnyone: return std::make_unique<MatAnyoneBenchEngine>();
    case BenchEngineKind::composite: return std::make_unique<CompositeBenchEngine>(request);
    case BenchEngineKind::automatic: return std::make_unique<KeyerBenchEngine>();
    case BenchEngineKind::rvm: break;
    }
    return std::make_unique<RVMBenchEngine>();
}

std::vector<std::string> rvmLoaderNotes() { return RVMEngine::reportLines(); }

}  // namespace veltrin
