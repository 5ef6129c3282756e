#pragma once
// Stand-ins for the matte benchmark's engine and renderer, and a harness that runs the
// benchmark on them with a manual clock, so a run's timings and pace are exact.
//
// The engine gives a mask of half the frame's size that is 255 on the left half, 0 on the
// right and 128 in the middle column, and advances the clock by `engineMilliseconds`. The
// renderer keys the frame with that mask (premultiplied, nearest sample) in `renderMilliseconds`.

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "testmodes/MatteBench.h"

namespace veltrin::test {

struct FakeEngineLog {
    std::optional<BenchEngineRequest> request;
    int captureRequests = 0;
    std::optional<bool> plateLearning;
    std::optional<std::pair<bool, std::optional<PhantomFilter::Zone>>> phantom;
    int frames = 0;
    double budgetMilliseconds = 0;  ///< the engine's budget at its last frame
};

class FakeMatteEngine final : public BudgetedMatteEngine {
public:
    FakeMatteEngine(std::shared_ptr<ManualClock> clock, double milliseconds, FakeEngineLog& log)
        : BudgetedMatteEngine(33.0), m_clock(std::move(clock)), m_milliseconds(milliseconds), m_log(log) {}
    std::string displayName() const override { return "fake"; }
    std::optional<MatteResult> makeMatte(const PixelBufferRef& frame) override {
        m_log.frames += 1;
        m_log.budgetMilliseconds = budgetMilliseconds();
        m_clock->advance(m_milliseconds / 1000.0);
        auto mask = PixelBuffer::create(std::max(1, frame->width() / 2), std::max(1, frame->height() / 2),
                                        PixelFormat::oneComponent8);
        for (int y = 0; y < mask->height(); ++y) {
            for (int x = 0; x < mask->width(); ++x) {
                const int middle = mask->width() / 2;
                mask->row(y)[x] = x < middle ? 255 : (x == middle ? 128 : 0);
            }
        }
        return MatteResult{mask, m_milliseconds, nullptr, nullptr};
    }
    void reset() override {}

private:
    std::shared_ptr<ManualClock> m_clock;
    double m_milliseconds;
    FakeEngineLog& m_log;
};

class FakeBenchEngine final : public BenchEngine {
public:
    FakeBenchEngine(std::shared_ptr<ManualClock> clock, double milliseconds, FakeEngineLog& log)
        : m_engine(std::move(clock), milliseconds, log), m_log(log) {}
    BenchEngineKind kind() const override { return BenchEngineKind::rvm; }
    MatteEngine& engine() override { return m_engine; }
    std::string label() const override { return "fake"; }
    std::optional<std::string> loadLine() const override { return "fake: model"; }
    void setPlateLearning(bool on) override { m_log.plateLearning = on; }
    void configurePhantom(bool antiFlicker, std::optional<PhantomFilter::Zone> zone) override {
        m_log.phantom = std::make_pair(antiFlicker, zone);
    }
    void requestPlateCapture() override { m_log.captureRequests += 1; }
    std::vector<std::string> summaryLines() override { return {"fake timing"}; }

private:
    FakeMatteEngine m_engine;
    FakeEngineLog& m_log;
};

class FakeRenderer final : public BenchRenderer {
public:
    FakeRenderer(std::shared_ptr<ManualClock> clock, double milliseconds, std::vector<int> refusedFrames)
        : m_clock(std::move(clock)), m_milliseconds(milliseconds), m_refused(std::move(refusedFrames)) {}

    bool process(const PixelBufferRef& source, const PixelBufferRef& mask, const PixelBufferRef&,
                 const PixelBufferRef&, float, const ChannelSettings&) override {
        const int frame = m_frame++;
        if (std::find(m_refused.begin(), m_refused.end(), frame) != m_refused.end()) return false;
        m_pending = PixelBuffer::create(source->width(), source->height(), PixelFormat::bgra);
        for (int y = 0; y < source->height(); ++y) {
            for (int x = 0; x < source->width(); ++x) {
                const int alpha = mask ? mask->row(y * mask->height() / source->height())[x * mask->width() / source->width()]
                                       : 255;
                const uint8_t* in = source->row(y) + 4 * x;
                uint8_t* out = m_pending->row(y) + 4 * x;
                for (int c = 0; c < 3; ++c) out[c] = uint8_t((in[c] * alpha + 127) / 255);
                out[3] = uint8_t(alpha);
            }
        }
        return true;
    }
    void waitForFrame() override {
        if (!m_pending) return;
        m_clock->advance(m_milliseconds / 1000.0);
        m_last = std::move(m_pending);
    }
    PixelBufferRef lastOutputBuffer() const override { return m_last; }
    double lastGPUMilliseconds() const override { return m_milliseconds; }
    void rotateOutputBuffer() override { m_last = nullptr; }

private:
    std::shared_ptr<ManualClock> m_clock;
    double m_milliseconds;
    std::vector<int> m_refused;
    int m_frame = 0;
    PixelBufferRef m_pending;
    PixelBufferRef m_last;
};

/// One benchmark run on the fakes. Configure the fields, then call run().
struct BenchHarness {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(100.0);
    double engineMilliseconds = 20.0;
    double renderMilliseconds = 5.0;
    std::vector<int> refusedFrames;  ///< renderer calls (counted from 0) that give no output
    bool noRenderer = false;
    bool realRenderer = false;        ///< the channel renderer on its default backend
    bool realEngines = false;         ///< the engines of this build, by name
    std::string rendererError;        ///< non-empty: making the renderer throws this
    std::string engineError;          ///< non-empty: making the engine throws this
    FakeEngineLog engine;
    int loadsStarted = 0;
    std::vector<double> sleeps;       ///< due times the run waited for
    std::ostringstream out;

    int run(const std::vector<std::string>& arguments) {
        MatteBench::Services services;
        services.clock = clock;
        services.sleepUntil = [this](double due) {
            sleeps.push_back(due);
            clock->set(due);
        };
        services.findRenderer = [this]() -> std::optional<RendererBackend> {
            if (noRenderer) return std::nullopt;
            if (realRenderer) return defaultRendererBackend();
            return RendererBackend{"fake renderer", [this]() -> std::unique_ptr<BenchRenderer> {
                                       if (!rendererError.empty()) throw std::runtime_error(rendererError);
                                       return std::make_unique<FakeRenderer>(clock, renderMilliseconds,
                                                                             refusedFrames);
                                   }};
        };
        services.makeEngine = [this](const BenchEngineRequest& request) -> std::unique_ptr<BenchEngine> {
            engine.request = request;
            if (realEngines) return makeBenchEngine(request);
            if (!engineError.empty()) throw std::runtime_error(engineError);
            return std::make_unique<FakeBenchEngine>(clock, engineMilliseconds, engine);
        };
        services.loaderNotes = [] { return std::vector<std::string>{"note"}; };
        services.startLoad = [this](const RendererBackend&) { loadsStarted += 1; };
        services.memoryMegabytes = [] { return 64.0; };
        services.ramGB = [] { return 16.0; };
        services.machineName = [] { return "test machine"; };
        services.out = &out;
        return MatteBench::run(arguments, services);
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
    /// The first printed line that starts with `prefix`, or "" when none does.
    std::string line(const std::string& prefix) const {
        for (const auto& l : lines()) {
            if (l.rfind(prefix, 0) == 0) return l;
        }
        return "";
    }
};

}  // namespace veltrin::test
