#include "testmodes/BenchEngine.h"

#include <mutex>
#include <stdexcept>

#include "base/TextFormat.h"
#include "matte/PersonSegmenters.h"
#include "matte/RVMEngine.h"
#include "matte/Veltrin.h"
#include "matte/VeltrinEngine.h"
#include "matte/VisionMatteEngine.h"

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

/// The recurrent matting engine on its smallest variant, with the solver's plate learning.
class RVMBenchEngine final : public BenchEngine {
public:
    RVMBenchEngine() : m_engine(options()) { m_engine.setPreferFastest(true); }

    BenchEngineKind kind() const override { return BenchEngineKind::rvm; }
    MatteEngine& engine() override { return m_engine; }
    std::string label() const override { return "RVM"; }
    void setPlateLearning(bool on) override { m_engine.solver().plateEnabled = on; }
    void configurePhantom(bool antiFlicker, std::optional<PhantomFilter::Zone> zone) override {
        m_engine.phantom().configure(antiFlicker, zone);
        if (!zone) return;
        // The filter handles the screen; the solver only learns where it is.
        MatteSolver& solver = m_engine.solver();
        std::lock_guard guard(solver.requestLock);
        solver.ledZone = {zone->left, zone->top, zone->right, zone->bottom};
        solver.ledZoneEnabled = false;
    }
    void requestPlateCapture() override {
        MatteSolver& solver = m_engine.solver();
        std::lock_guard guard(solver.requestLock);
        solver.captureRequested = true;
    }
    std::vector<std::string> summaryLines() override {
        MatteSolver& solver = m_engine.solver();
        float coverage = 0;
        float trusted = 0;
        {
            std::lock_guard guard(solver.requestLock);
            coverage = solver.coverageValue;
            trusted = solver.trustedValue;
        }
        return {m_engine.timingText(),
                formatText("Tấm nền: tin được %.0f%% khung · do chụp %.0f%%", {coverage * 100.0, trusted * 100.0})};
    }

private:
    static RVMEngine::Options options() {
        RVMEngine::Options options;
        options.segmenters = PersonSegmenters::factory();
        return options;
    }
    RVMEngine m_engine;
};

[[noreturn]] void notInThisBuild(const char* engine) {
    throw std::runtime_error(std::string("bản này chưa có engine ") + engine);
}

}  // namespace

std::unique_ptr<BenchEngine> makeBenchEngine(const BenchEngineRequest& request) {
    switch (request.kind) {
    case BenchEngineKind::veltrin: return std::make_unique<VeltrinBenchEngine>();
    case BenchEngineKind::vision: return std::make_unique<VisionBenchEngine>(request);
    case BenchEngineKind::matAnyone: notInThisBuild("MatAnyone 2");
    case BenchEngineKind::rvm: break;
    }
    return std::make_unique<RVMBenchEngine>();
}

std::vector<std::string> rvmLoaderNotes() { return RVMEngine::reportLines(); }

}  // namespace veltrin
