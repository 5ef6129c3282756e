#include "testmodes/MatteBench.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>

#include "base/FileIO.h"
#include "base/TextFormat.h"
#include "diagnostics/DiagnosticsLog.h"
#include "pipeline/PerformanceProfile.h"
#include "settings/ChannelSettings.h"
#include "testmodes/FrameDumps.h"
#include "testmodes/GPULoad.h"
#include "testmodes/MatteBenchOptions.h"
#include "testmodes/SystemFigures.h"
#include "video/VideoFileReader.h"

namespace veltrin::MatteBench {

namespace {

constexpr char offWord[] = "TẮT";

/// The run's report: each line to the output stream and, whole, to "report.txt".
class Report {
public:
    Report(std::ostream& out, std::filesystem::path file) : m_out(out), m_file(std::move(file)) {}

    void log(const std::string& line) {
        m_out << line << '\n';
        m_out.flush();
        m_text += line;
        m_text += '\n';
        (void)writeFileAtomically(m_file, m_text);  // a failed write leaves standard output as the record
    }

private:
    std::ostream& m_out;
    std::filesystem::path m_file;
    std::string m_text;
};

std::string numbered(const char* prefix, int64_t n, int digits, const char* extension) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%0*lld.%s", prefix, digits, static_cast<long long>(n), extension);
    return name;
}

/// Everything one run keeps between frames.
struct RunState {
    std::vector<double> modelTimes;
    std::vector<double> gpuTimes;
    std::vector<double> totalTimes;
    int64_t framesProcessed = 0;
    int64_t compositesWritten = 0;
    int64_t framesWithoutGuide = 0;
    int64_t pacedFrames = 0;
    std::optional<double> paceStart;
    OverlayError overlay;
};

class Run {
public:
    Run(const Services& services, Report& report, const Arguments& arguments, const Tuning& tuning,
        BenchEngine& engine, BenchRenderer& renderer)
        : m_services(services), m_report(report), m_arguments(arguments), m_tuning(tuning), m_engine(engine),
          m_renderer(renderer) {
        m_settings = ChannelSettings().forProcessing();
        m_settings.backgroundMode = BackgroundMode::alpha;
    }

    /// Runs every pass; false after a "FAIL" line.
    bool passes(double* memoryAfterFirstPass);
    const RunState& state() const { return m_state; }

private:
    void pace();
    void frame(const PixelBufferRef& frame, int64_t pass, int64_t n);
    double now() const { return m_services.clock->now(); }

    const Services& m_services;
    Report& m_report;
    const Arguments& m_arguments;
    const Tuning& m_tuning;
    BenchEngine& m_engine;
    BenchRenderer& m_renderer;
    ChannelSettings m_settings;
    RunState m_state;
};

bool Run::passes(double* memoryAfterFirstPass) {
    for (int64_t pass = 0; pass < m_arguments.passes; ++pass) {
        // Decoding stays out of the measured stretch of each frame.
        std::unique_ptr<VideoFileReader> reader =
            VideoFileReader::open(m_arguments.video, nullptr, VideoFileReader::Decoding::withinCall);
        if (!reader) {
            m_report.log("FAIL không đọc được video " + m_arguments.video.string());
            return false;
        }
        if (pass == 0) {
            const auto& track = reader->trackInfo();
            m_report.log(formatText("Video: %.0f×%.0f @ %.2f fps",
                                    {double(track.width), double(track.height), track.nominalFrameRate}));
            if (track.nominalFrameRate > 1.0) PhantomFilter::setFixedFrameInterval(1.0 / track.nominalFrameRate);
        }
        for (int64_t n = 0; n < m_arguments.framesPerPass; ++n) {
            PixelBufferRef picture = reader->nextFrame();
            if (!picture) break;
            if (m_tuning.paceFPS > 0.0) pace();
            frame(picture, pass, n);
            m_state.framesProcessed += 1;
        }
        if (pass == 0) *memoryAfterFirstPass = m_services.memoryMegabytes();
        if (m_arguments.passes >= 2) {
            m_report.log(formatText("vòng %d/%d xong · %d khung · bộ nhớ %.0f MB",
                                    {pass + 1, m_arguments.passes, m_state.framesProcessed,
                                     m_services.memoryMegabytes()}));
        }
    }
    return true;
}

// The schedule is never reset: a late frame is fed at once, and after a slow stretch frames
// follow each other without pause until the schedule is met again.
void Run::pace() {
    if (!m_state.paceStart) m_state.paceStart = now();
    const double due = *m_state.paceStart + double(m_state.pacedFrames) / m_tuning.paceFPS;
    if (due > now()) m_services.sleepUntil(due);
    m_state.pacedFrames += 1;
}

void Run::frame(const PixelBufferRef& picture, int64_t pass, int64_t n) {
    const bool firstPass = pass == 0;
    if (firstPass && n == m_tuning.captureFrame) {
        m_engine.requestPlateCapture();
        m_report.log("  → chụp nền ở khung " + std::to_string(n));
    }

    const double t0 = now();
    const std::optional<MatteResult> result = m_engine.engine().makeMatte(picture);
    const double t1 = now();
    m_engine.noteFrame();

    const std::optional<std::filesystem::path> maskFolder = firstPass ? m_tuning.maskFolder : std::nullopt;
    const std::string maskName = numbered("m_", n, 5, "pgm");
    if (maskFolder && m_tuning.maskSource == MaskSource::engine && result && result->mask) {
        writeMaskPGM(*result->mask, *maskFolder / maskName);
    }
    if (!result || !result->guide) m_state.framesWithoutGuide += 1;

    const bool rendered = m_renderer.process(picture, result ? result->mask : nullptr,
                                             result ? result->guide : nullptr, result ? result->plate : nullptr,
                                             1.0f, m_settings);
    if (!rendered) return;
    m_renderer.waitForFrame();
    const double t2 = now();

    const PixelBufferRef output = m_renderer.lastOutputBuffer();
    if (maskFolder && m_tuning.maskSource != MaskSource::engine && output) {
        writeAlphaPGM(*output, *maskFolder / maskName);
    }
    m_state.modelTimes.push_back((t1 - t0) * 1000.0);
    m_state.gpuTimes.push_back(m_renderer.lastGPUMilliseconds());
    m_state.totalTimes.push_back((t2 - t0) * 1000.0);

    if (firstPass && output) {
        if (n % m_tuning.compositeInterval == 0) {
            writeComposite(*output, *picture, m_arguments.outputFolder / numbered("frame_", n, 4, "jpg"));
            m_state.compositesWritten += 1;
        }
        if (n % 5 == 0) {
            const OverlayError error = overlayError(*output, *picture);
            m_state.overlay.max = std::max(m_state.overlay.max, error.max);
            m_state.overlay.edgeSum += error.edgeSum;
            m_state.overlay.edgeCount += error.edgeCount;
        }
    }
    m_renderer.rotateOutputBuffer();
}

void sleepOnClock(const Clock& clock, double dueTime) {
    const double wait = dueTime - clock.now();
    if (wait <= 0.0) return;
    const auto microseconds = static_cast<long long>(wait * 1e6);
    struct timespec span {
        static_cast<time_t>(microseconds / 1000000), static_cast<long>((microseconds % 1000000) * 1000)
    };
    while (nanosleep(&span, &span) != 0 && errno == EINTR) {
    }
}

/// The services with every missing piece filled in by the real one.
Services completed(const Services& given) {
    Services services = given;
    if (!services.clock) services.clock = Clock::system();
    if (!services.sleepUntil) {
        services.sleepUntil = [clock = services.clock](double due) { sleepOnClock(*clock, due); };
    }
    if (!services.findRenderer) services.findRenderer = defaultRendererBackend;
    if (!services.makeEngine) services.makeEngine = makeBenchEngine;
    if (!services.loaderNotes) services.loaderNotes = rvmLoaderNotes;
    if (!services.startLoad) services.startLoad = GPULoad::start;
    if (!services.memoryMegabytes) services.memoryMegabytes = residentMegabytes;
    if (!services.ramGB) services.ramGB = [] { return PerformanceProfile::shared().ramGB(); };
    if (!services.machineName) services.machineName = machineDescription;
    if (!services.out) services.out = &std::cout;
    return services;
}

}  // namespace

std::string stats(std::vector<double> values) {
    constexpr size_t warmUp = 5;
    if (values.size() <= warmUp) return "—";
    values.erase(values.begin(), values.begin() + warmUp);
    std::sort(values.begin(), values.end());
    double sum = 0.0;
    for (double v : values) sum += v;
    const size_t count = values.size();
    const double mean = sum / double(count);
    const size_t p95 = std::min(count - 1, size_t(double(count) * 0.95));
    return formatText("TB %.1f · p95 %.1f · max %.1f ms", {mean, values[p95], values.back()});
}

int run(const std::vector<std::string>& arguments, const Services& givenServices) {
    const Services services = completed(givenServices);
    std::ostream& out = *services.out;

    const std::optional<Arguments> parsed = parseArguments(arguments);
    if (!parsed) {
        out << usageText << '\n';
        out.flush();
        return 2;
    }
    const Arguments& args = *parsed;
    (void)ensureDirectory(args.outputFolder);
    Report report(out, args.outputFolder / "report.txt");

    const std::optional<RendererBackend> backend = services.findRenderer();
    if (!backend) {
        report.log("FAIL không có renderer");
        return 1;
    }
    report.log("Máy: " + backend->name + " · " + services.machineName() + " · " +
               formatText("%.0f", {services.ramGB()}) + " GB");

    const Tuning tuning = Tuning::fromEnvironment();
    if (tuning.maskFolder) (void)ensureDirectory(*tuning.maskFolder);
    report.log(std::string("Học nền: ") + (tuning.plateLearning ? "BẬT" : offWord) + " · chụp nền ở khung " +
               std::to_string(tuning.captureFrame) + " · tải GPU giả lập: " + (tuning.gpuLoad ? "CÓ" : "không"));
    if (tuning.gpuLoad) services.startLoad(*backend);

    const double loadStart = services.clock->now();
    std::unique_ptr<BenchEngine> engine;
    try {
        engine = services.makeEngine(tuning.engine);
        if (!engine) throw std::runtime_error("không tạo được engine");
    } catch (const std::exception& error) {
        report.log(std::string("FAIL nạp engine/renderer: ") + error.what());
        return 1;
    }
    if (auto line = engine->loadLine()) report.log(*line);
    report.log(formatText("Nạp %@: %.0f ms", {engine->label(), (services.clock->now() - loadStart) * 1000.0}));
    for (const std::string& note : services.loaderNotes()) report.log("  " + note);

    engine->setPlateLearning(tuning.plateLearning);
    engine->configurePhantom(tuning.antiFlicker, tuning.ledZone);
    report.log(std::string("Chống nhấp nháy: ") + (tuning.antiFlicker ? "BẬT" : offWord) +
               " · màn LED: " + ledZoneText(tuning.ledZone));

    std::unique_ptr<BenchRenderer> renderer;
    try {
        renderer = backend->makeRenderer();
        if (!renderer) throw std::runtime_error("không tạo được renderer");
    } catch (const std::exception& error) {
        report.log(std::string("FAIL nạp engine/renderer: ") + error.what());
        return 1;
    }
    const double memoryAtStart = services.memoryMegabytes();

    Run bench(services, report, args, tuning, *engine, *renderer);
    double memoryAfterFirstPass = 0.0;
    if (!bench.passes(&memoryAfterFirstPass)) return 1;
    const RunState& state = bench.state();

    report.log("Khung: " + std::to_string(state.framesProcessed) + " · ảnh ghi: " +
               std::to_string(state.compositesWritten) + " · khung thiếu hướng dẫn: " +
               std::to_string(state.framesWithoutGuide));
    report.log("Model + bộ giải (CPU/ANE): " + stats(state.modelTimes));
    report.log("GPU dựng hình: " + stats(state.gpuTimes));
    report.log("Tổng mỗi khung: " + stats(state.totalTimes));
    const OverlayError& overlay = state.overlay;
    report.log(formatText("Đè lên chính camera: lệch lớn nhất %.1f/255 · TB vùng biên %.2f/255 (%d điểm biên)",
                          {overlay.max, overlay.edgeCount > 0 ? overlay.edgeSum / double(overlay.edgeCount) : 0.0,
                           overlay.edgeCount}));
    report.log(formatText("Bộ nhớ: đầu %.0f MB · sau vòng 1 %.0f MB · cuối %.0f MB",
                          {memoryAtStart, memoryAfterFirstPass, services.memoryMegabytes()}));
    for (const std::string& line : engine->summaryLines()) report.log(line);
    if (tuning.gpuLoad) report.log(formatText("Tải GPU giả lập: %.1f ms/lượt", {GPULoad::averageMilliseconds()}));
    for (const std::string& line : engine->closingLines()) report.log(line);
    if (tuning.paceFPS > 0.0 && state.pacedFrames > 0) {
        const double elapsed = std::max(services.clock->now() - *state.paceStart, 0.001);
        const double budget = 1000.0 / tuning.paceFPS;
        const auto slow = std::count_if(state.totalTimes.begin(), state.totalTimes.end(),
                                        [budget](double t) { return t > budget; });
        report.log(formatText("Nhịp camera %.0f fps: ra thật %.1f fps · %d/%d khung chậm hơn nhịp",
                              {tuning.paceFPS, double(state.pacedFrames) / elapsed, int64_t(slow),
                               int64_t(state.totalTimes.size())}));
    }
    if (auto line = engine->lastErrorLine()) report.log(*line);
    report.log("OK");
    return 0;
}

void runAndExit(const std::vector<std::string>& arguments) {
    const int code = run(arguments);
    std::cout.flush();
    std::fflush(stdout);
    DiagnosticsLog::shared().flush();
    // The load thread may still be rendering: end without running static destructors under it.
    std::_Exit(code);
}

}  // namespace veltrin::MatteBench
