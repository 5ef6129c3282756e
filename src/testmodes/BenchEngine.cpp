#include "testmodes/BenchEngine.h"

#include <stdexcept>

#include "matte/Veltrin.h"
#include "matte/VeltrinEngine.h"

namespace veltrin {

namespace {

/// The system's own coefficient-grid engine, with the grid and units it chooses itself.
class VeltrinBenchEngine final : public BenchEngine {
public:
    VeltrinBenchEngine() : m_engine(VeltrinEngine::Options{}) {}

    BenchEngineKind kind() const override { return BenchEngineKind::veltrin; }
    MatteEngine& engine() override { return m_engine; }
    std::string label() const override { return "veltrin"; }
    std::string loadLine() const override {
        const auto custom = Veltrin::customModelURL();
        return "veltrin: " + (custom ? custom->string() : m_engine.activeModelName());
    }
    void configurePhantom(bool antiFlicker, std::optional<PhantomFilter::Zone> zone) override {
        m_engine.phantom().configure(antiFlicker, zone);
    }
    std::vector<std::string> summaryLines() const override { return {m_engine.timingText()}; }
    std::vector<std::string> closingLines() const override {
        return {"veltrin cuối bài: " + m_engine.activeModelName()};
    }

private:
    VeltrinEngine m_engine;
};

[[noreturn]] void notInThisBuild(const char* engine) {
    throw std::runtime_error(std::string("bản này chưa có engine ") + engine);
}

}  // namespace

std::unique_ptr<BenchEngine> makeBenchEngine(const BenchEngineRequest& request) {
    switch (request.kind) {
    case BenchEngineKind::veltrin: return std::make_unique<VeltrinBenchEngine>();
    case BenchEngineKind::vision: notInThisBuild("Vision");
    case BenchEngineKind::matAnyone: notInThisBuild("MatAnyone 2");
    case BenchEngineKind::rvm: break;
    }
    notInThisBuild("RVM");
}

std::vector<std::string> rvmLoaderNotes() { return {}; }

}  // namespace veltrin
