/*
 * Benchmarks matting and rendering over a video and writes the figures to a report. The entry
 * function checks arguments and tuning, fills in the services the caller left out, makes the
 * engine and then the renderer, and hands both to a runner. The runner takes one frame at a time
 * through decoding, optional pacing, matting and rendering, and gathers times and counts in one
 * state object, from which the closing lines are made. The report remembers the first failed
 * write, which ends the run with exit code 1.
 */
#include "testmodes/MatteBench.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>

#include "base/FileIO.h"
#include "base/TextFormat.h"
#include "diagnostics/DiagnosticsLog.h"
#include "pipeline/EngineFeatures.h"
#include "pipeline/PerformanceProfile.h"
#include "settings/ChannelSettings.h"
#include "testmodes/FrameDumps.h"
#include "testmodes/BenchText.h"
#include "testmodes/GPULoad.h"
#include "testmodes/MatteBenchOptions.h"
#include "testmodes/SystemFigures.h"
#include "video/VideoFileReader.h"

namespace veltrin::MatteBench {

namespace {

constexpr char offWord[] = "TẮT";

/// The run's report: each line to the output stream and, whole, to "report.txt". A line
/// is always one line: control characters in it (of a path, of a reason) are written out.
/// The first file of the run that could not be written is kept, for the FAIL line that
/// ends such a run.
class Report {
public:
    Report(std::ostream& out, std::filesystem::path file) : m_out(out), m_file(std::move(file)) {}

    // The whole text is written again for each line, so a run that is cut short leaves a report
    // complete up to its last logged line.
    void log(const std::string& line) {
        const std::string printable = printableText(line);
        m_out << printable << '\n';
        m_out.flush();
        m_text += printable;
        m_text += '\n';
        // Standard output keeps the record when the file fails; the run then ends with FAIL.
        if (!writeFileAtomically(m_file, m_text)) noteWriteFailure(m_file, std::strerror(errno));
    }

    void noteWriteFailure(const std::filesystem::path& file, const std::string& reason) {
        if (!m_writeFailure) m_writeFailure = file.string() + ": " + reason;
    }

    /// True, after logging the FAIL line, when a file of the run could not be written.
    bool failedWrites() {
        // The FAIL line is logged once; later calls return the remembered answer, so callers may
        // ask after each frame.
        if (!m_writeFailure || m_failLogged) return m_failLogged;
        m_failLogged = true;
        log("FAIL không ghi được " + *m_writeFailure);
        return true;
    }

private:
    std::ostream& m_out;
    std::filesystem::path m_file;
    std::string m_text;
    std::optional<std::string> m_writeFailure;
    bool m_failLogged = false;
};

/// The folder exists afterwards, or the reason it cannot.
std::optional<std::string> folderProblem(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The outcome decides, not the error code: a folder that already exists is a success. ENOTDIR
    // supplies a reason when the path is no folder but no error was set.
    if (std::filesystem::is_directory(folder)) return std::nullopt;
    return ec ? ec.message() : std::strerror(ENOTDIR);
}

std::string numbered(const char* prefix, int64_t n, int digits, const char* extension) {
    char name[64];
    // The number is padded with zeros to at least the given digits: "m_", 42, 5 and "pgm" give
    // "m_00042.pgm".
    std::snprintf(name, sizeof name, "%s%0*lld.%s", prefix, digits, static_cast<long long>(n), extension);
    return name;
}

/// Everything one run keeps between frames.
struct RunState {
    // The three lists hold milliseconds and grow together, one entry per rendered frame, so entry
    // i is the same frame in each.
    std::vector<double> modelTimes;
    std::vector<double> gpuTimes;
    std::vector<double> totalTimes;
    // Counts frames decoded and handed on, rendered or not, so it can exceed the length of the
    // time lists.
    int64_t framesProcessed = 0;
    int64_t compositesWritten = 0;
    int64_t framesWithoutGuide = 0;
    // Also the index of the next frame in the pacing schedule, which runs on across passes.
    int64_t pacedFrames = 0;
    // Unset until the first paced frame, which keeps the time spent loading the engine and opening
    // the video out of the schedule.
    std::optional<double> paceStart;
    OverlayError overlay;
};

// Drives the engine and the renderer on the caller's thread. It keeps references to all it is
// given, so those objects must outlive it.
class Run {
public:
    Run(const Services& services, Report& report, const Arguments& arguments, const Tuning& tuning,
        BenchEngine& engine, BenchRenderer& renderer)
        : m_services(services), m_report(report), m_arguments(arguments), m_tuning(tuning), m_engine(engine),
          m_renderer(renderer) {
        m_settings = ChannelSettings().forProcessing();
        // The dumps and the overlay error read the alpha byte of the rendered picture, so the run
        // renders in alpha mode.
        m_settings.backgroundMode = BackgroundMode::alpha;
    }

    /// Runs every pass; false after a "FAIL" line.
    bool passes(double* memoryAfterFirstPass);
    /// Notes a dump that could not be written; true when `written`.
    bool wrote(bool written, const std::filesystem::path& file, const std::string& error);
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

// Opens the video anew for each pass, so that each starts at the first frame, and stops at the
// first failure. The memory figure is set only when pass 0 has ended; a caller must not rely on it
// after a false return.
bool Run::passes(double* memoryAfterFirstPass) {
    for (int64_t pass = 0; pass < m_arguments.passes; ++pass) {
        // Decoding stays out of the measured stretch of each frame.
        const std::string cannotRead = "FAIL không đọc được video " + m_arguments.video.string() + ": ";
        VideoFileReader::OpenError openError;
        std::unique_ptr<VideoFileReader> reader =
            VideoFileReader::open(m_arguments.video, &openError, VideoFileReader::Decoding::withinCall);
        if (!reader) {
            m_report.log(cannotRead + openError.text);
            return false;
        }
        if (pass == 0) {
            const auto& track = reader->trackInfo();
            m_report.log(formatText("Video: %.0f×%.0f @ %.2f fps",
                                    {double(track.width), double(track.height), track.nominalFrameRate}));
            // The interval is set before the first frame is matted: 25 fps gives 0.04 s. A track
            // that reports a rate of 1 or less, such as 0, leaves the filter's interval as it was.
            if (track.nominalFrameRate > 1.0) PhantomFilter::setFixedFrameInterval(1.0 / track.nominalFrameRate);
        }
        int64_t n = 0;
        for (; n < m_arguments.framesPerPass; ++n) {
            PixelBufferRef picture = reader->nextFrame();
            if (!picture) break;
            // Pacing follows decoding, so time spent decoding uses up the wait before the due time
            // instead of adding to it.
            if (m_tuning.paceFPS > 0.0) pace();
            frame(picture, pass, n);
            m_state.framesProcessed += 1;
            // Asked after each frame, so a dump that cannot be written ends the run at that frame
            // and not after the last pass.
            if (m_report.failedWrites()) return false;
        }
        // A video without a frame measured nothing; one that stops early is measured as far
        // as it goes, and the report says so.
        if (n == 0) {
            m_report.log(cannotRead + reader->error());
            return false;
        }
        // Only the first pass reports an early stop; later passes read the same file and would
        // repeat the line.
        if (pass == 0 && !reader->error().empty()) {
            m_report.log("Video dừng sớm sau " + std::to_string(n) + " khung: " + reader->error());
        }
        // Kept apart from the final figure, so the report can show growth in later passes
        // separately from that of the first.
        if (pass == 0) *memoryAfterFirstPass = m_services.memoryMegabytes();
        if (m_arguments.passes >= 2) {
            m_report.log(formatText("vòng %d/%d xong · %d khung · bộ nhớ %.0f MB",
                                    {pass + 1, m_arguments.passes, m_state.framesProcessed,
                                     m_services.memoryMegabytes()}));
        }
    }
    return true;
}

bool Run::wrote(bool written, const std::filesystem::path& file, const std::string& error) {
    // Not written without an error: the picture is too small for that dump, which is no failure.
    if (!written && !error.empty()) m_report.noteWriteFailure(file, error);
    return written;
}

// The schedule is never reset: a late frame is fed at once, and after a slow stretch frames
// follow each other without pause until the schedule is met again.
void Run::pace() {
    if (!m_state.paceStart) m_state.paceStart = now();
    // The due time comes from the frame count, not from the previous frame, so small sleep errors
    // do not add up: at 25 fps the frame with index 50 is due 2.0 s after the start.
    const double due = *m_state.paceStart + double(m_state.pacedFrames) / m_tuning.paceFPS;
    if (due > now()) m_services.sleepUntil(due);
    m_state.pacedFrames += 1;
}

// Takes one decoded picture through the engine and the renderer, then records its times and
// evidence. The model time is t0 to t1 and the total is t0 to t2; the renderer reports its own
// time. Files and overlay figures come from the first pass only.
void Run::frame(const PixelBufferRef& picture, int64_t pass, int64_t n) {
    const bool firstPass = pass == 0;
    // The request is made before this frame is matted. A capture frame that the pass never reaches
    // requests nothing.
    if (firstPass && n == m_tuning.captureFrame) {
        m_engine.requestPlateCapture();
        m_report.log("  → chụp nền ở khung " + std::to_string(n));
    }

    const double t0 = now();
    const std::optional<MatteResult> result = m_engine.engine().makeMatte(picture);
    const double t1 = now();
    m_engine.noteFrame();

    // File names carry the frame number but not the pass, so dumps from a later pass would replace
    // those of the first.
    const std::optional<std::filesystem::path> maskFolder = firstPass ? m_tuning.maskFolder : std::nullopt;
    const std::string maskName = numbered("m_", n, 5, "pgm");
    std::string error;
    if (maskFolder && m_tuning.maskSource == MaskSource::engine && result && result->mask) {
        wrote(writeMaskPGM(*result->mask, *maskFolder / maskName, &error), *maskFolder / maskName, error);
    }
    // A frame with no result at all counts here too, as it has no guide either.
    if (!result || !result->guide) m_state.framesWithoutGuide += 1;

    // Without a result the frame is still rendered, with null mask, guide and plate.
    const bool rendered = m_renderer.process(picture, result ? result->mask : nullptr,
                                             result ? result->guide : nullptr, result ? result->plate : nullptr,
                                             1.0f, m_settings);
    // Such a frame leaves no entry in the time lists, though it still counts as processed.
    if (!rendered) return;
    // The output is complete only after this wait, so both the reading of t2 and the use of the
    // buffer below must follow it.
    m_renderer.waitForFrame();
    const double t2 = now();

    const PixelBufferRef output = m_renderer.lastOutputBuffer();
    // This source dumps the rendered alpha, not the engine's mask, and does so after t2, outside
    // the measured time.
    if (maskFolder && m_tuning.maskSource != MaskSource::engine && output) {
        wrote(writeAlphaPGM(*output, *maskFolder / maskName, &error), *maskFolder / maskName, error);
    }
    m_state.modelTimes.push_back((t1 - t0) * 1000.0);
    m_state.gpuTimes.push_back(m_renderer.lastGPUMilliseconds());
    m_state.totalTimes.push_back((t2 - t0) * 1000.0);

    if (firstPass && output) {
        // Frame 0 qualifies for any interval. The interval is a divisor and must not be 0.
        if (n % m_tuning.compositeInterval == 0) {
            const auto file = m_arguments.outputFolder / numbered("frame_", n, 4, "jpg");
            if (wrote(writeComposite(*output, *picture, file, &error), file, error)) m_state.compositesWritten += 1;
        }
        // Samples frames 0, 5, 10 and so on, because the comparison walks the full picture on the
        // CPU. Sums and counts are added up, so the final mean weighs each edge pixel equally, not
        // each frame.
        if (n % 5 == 0) {
            const OverlayError error = overlayError(*output, *picture);
            m_state.overlay.max = std::max(m_state.overlay.max, error.max);
            m_state.overlay.edgeSum += error.edgeSum;
            m_state.overlay.edgeCount += error.edgeCount;
        }
    }
    // Comes last, when the dumps have read the output; the next frame then renders into another
    // buffer.
    m_renderer.rotateOutputBuffer();
}

void sleepOnClock(const Clock& clock, double dueTime) {
    // The pace is bounded when it is read; a day still keeps the conversion below in range.
    const double wait = std::min(dueTime - clock.now(), 86400.0);
    // A due time already past needs no sleep; the negated test also catches a wait that is not a
    // number.
    if (!(wait > 0.0)) return;
    const auto microseconds = static_cast<long long>(wait * 1e6);
    // A wait of 1.5 s is 1500000 microseconds, split into 1 s and 500000000 ns, which keeps the
    // nanosecond part below one second.
    struct timespec span {
        static_cast<time_t>(microseconds / 1000000), static_cast<long>((microseconds % 1000000) * 1000)
    };
    // When a signal interrupts the sleep, nanosleep writes the remaining time back into the span,
    // so the next turn sleeps only the rest. Any other error ends the wait.
    while (nanosleep(&span, &span) != 0 && errno == EINTR) {
    }
}

/// The services with every missing piece filled in by the real one.
Services completed(const Services& given) {
    Services services = given;
    if (!services.clock) services.clock = Clock::system();
    if (!services.sleepUntil) {
        // This must follow the filling in of the clock: the lambda captures its own copy of the
        // pointer, which could otherwise be null.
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

// Drops the first five values as warm-up, in the order they were recorded, and only then sorts.
// Five values or fewer give a dash, so a very short run shows no figures.
std::string stats(std::vector<double> values) {
    constexpr size_t warmUp = 5;
    if (values.size() <= warmUp) return "—";
    values.erase(values.begin(), values.begin() + warmUp);
    std::sort(values.begin(), values.end());
    double sum = 0.0;
    for (double v : values) sum += v;
    const size_t count = values.size();
    const double mean = sum / double(count);
    // With 30 values the index is 28, the second largest; with 10 it is 9, so p95 and the maximum
    // are the same value.
    const size_t p95 = std::min(count - 1, size_t(double(count) * 0.95));
    return formatText("TB %.1f · p95 %.1f · max %.1f ms", {mean, values[p95], values.back()});
}

// Returns 0 after a run whose files were all written, 1 after a FAIL line and 2 for a usage error,
// which is shown with the usage text.
int run(const std::vector<std::string>& arguments, const Services& givenServices) {
    const Services services = completed(givenServices);
    std::ostream& out = *services.out;

    // Usage errors come before anything is created.
    std::string problem;
    const std::optional<Arguments> parsed = parseArguments(arguments, &problem);
    const Tuning tuning = Tuning::fromEnvironment();
    if (!parsed || tuning.problem) {
        // When both are wrong, the argument problem is the one shown.
        if (tuning.problem && parsed) problem = *tuning.problem;
        if (!problem.empty()) out << printableText(problem) << '\n';
        out << usageText << '\n';
        out.flush();
        return 2;
    }
    const Arguments& args = *parsed;
    const std::optional<std::string> outputProblem = folderProblem(args.outputFolder);
    // The report is made before the folder problem is tested, so that the FAIL line has a way to
    // the output stream.
    Report report(out, args.outputFolder / "report.txt");
    if (outputProblem) {
        report.log("FAIL không tạo được thư mục ra " + args.outputFolder.string() + ": " + *outputProblem);
        return 1;
    }

    const std::optional<RendererBackend> backend = services.findRenderer();
    if (!backend) {
        report.log("FAIL không có renderer");
        return 1;
    }
    report.log("Máy: " + backend->name + " · " + services.machineName() + " · " +
               formatText("%.0f", {services.ramGB()}) + " GB");

    // The first line has just tried the report file, so an unwritable one ends the run before the
    // engine is loaded.
    if (report.failedWrites()) return 1;
    if (tuning.maskFolder) {
        if (auto maskProblem = folderProblem(*tuning.maskFolder)) {
            report.log("FAIL không tạo được thư mục mặt nạ " + tuning.maskFolder->string() + ": " + *maskProblem);
            return 1;
        }
    }
    report.log(std::string("Học nền: ") + (tuning.plateLearning ? "BẬT" : offWord) + " · chụp nền ở khung " +
               std::to_string(tuning.captureFrame) + " · tải GPU giả lập: " + (tuning.gpuLoad ? "CÓ" : "không"));
    // Started before the engine loads, so the loading time below may already be measured under
    // this load.
    if (tuning.gpuLoad) services.startLoad(*backend);

    const double loadStart = services.clock->now();
    std::unique_ptr<BenchEngine> engine;
    try {
        engine = services.makeEngine(tuning.engine);
        // A null engine is turned into an exception, so both ways of failing end in the same FAIL
        // line.
        if (!engine) throw std::runtime_error("không tạo được engine");
    } catch (const std::exception& error) {
        report.log(std::string("FAIL nạp engine/renderer: ") + error.what());
        return 1;
    }
    if (auto line = engine->loadLine()) report.log(*line);
    report.log(formatText("Nạp %@: %.0f ms", {engine->label(), (services.clock->now() - loadStart) * 1000.0}));
    for (const std::string& note : services.loaderNotes()) report.log("  " + note);

    if (tuning.paceFPS > 0.0) {
        // At a camera's pace the engine steers by the budget a live channel of that rate
        // gives it, so the run steps down as that channel would.
        const double budget = EngineFeatures::budgetForRate(tuning.paceFPS, 1);
        EngineFeatures::setBudget(engine->engine(), budget);
        report.log(formatText("Ngân sách engine theo nhịp camera: %.1f ms", {budget}));
    }
    engine->setPlateLearning(tuning.plateLearning);
    engine->configurePhantom(tuning.antiFlicker, tuning.ledZone);
    report.log(std::string("Chống nhấp nháy: ") + (tuning.antiFlicker ? "BẬT" : offWord) +
               " · màn LED: " + ledZoneText(tuning.ledZone));

    std::unique_ptr<BenchRenderer> renderer;
    try {
        // The load thread makes a renderer of its own from the same backend, since one renderer
        // serves one thread at a time.
        renderer = backend->makeRenderer();
        if (!renderer) throw std::runtime_error("không tạo được renderer");
    } catch (const std::exception& error) {
        report.log(std::string("FAIL nạp engine/renderer: ") + error.what());
        return 1;
    }
    // Read with engine and renderer already made, so their loading does not appear as growth
    // during the passes.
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
    // The edge mean is per pixel over the sampled frames, and 0 when no pixel had a partial alpha.
    report.log(formatText("Đè lên chính camera: lệch lớn nhất %.1f/255 · TB vùng biên %.2f/255 (%d điểm biên)",
                          {overlay.max, overlay.edgeCount > 0 ? overlay.edgeSum / double(overlay.edgeCount) : 0.0,
                           overlay.edgeCount}));
    report.log(formatText("Bộ nhớ: đầu %.0f MB · sau vòng 1 %.0f MB · cuối %.0f MB",
                          {memoryAtStart, memoryAfterFirstPass, services.memoryMegabytes()}));
    for (const std::string& line : engine->summaryLines()) report.log(line);
    if (tuning.gpuLoad) report.log(formatText("Tải GPU giả lập: %.1f ms/lượt", {GPULoad::averageMilliseconds()}));
    for (const std::string& line : engine->closingLines()) report.log(line);
    if (tuning.paceFPS > 0.0 && state.pacedFrames > 0) {
        // A paced frame implies that the start time is set. The lower bound of 1 ms avoids
        // dividing by zero when the clock has not moved.
        const double elapsed = std::max(services.clock->now() - *state.paceStart, 0.001);
        const double budget = 1000.0 / tuning.paceFPS;
        // At 25 fps a frame is slow above 40 ms. Frames that were not rendered have no time and
        // are left out of both numbers.
        const auto slow = std::count_if(state.totalTimes.begin(), state.totalTimes.end(),
                                        [budget](double t) { return t > budget; });
        report.log(formatText("Nhịp camera %.0f fps: ra thật %.1f fps · %d/%d khung chậm hơn nhịp",
                              {tuning.paceFPS, double(state.pacedFrames) / elapsed, int64_t(slow),
                               int64_t(state.totalTimes.size())}));
    }
    if (auto line = engine->lastErrorLine()) report.log(*line);
    // Asked before the OK line, so a write that failed during the closing lines ends the run with
    // FAIL instead.
    if (report.failedWrites()) return 1;
    report.log("OK");
    // The report itself may fail with its last line.
    return report.failedWrites() ? 1 : 0;
}

// Ends the process with the run's code and does not return. std::_Exit need not flush buffered
// output, so the streams and the diagnostics log are flushed first.
void runAndExit(const std::vector<std::string>& arguments) {
    const int code = run(arguments);
    std::cout.flush();
    std::fflush(stdout);
    DiagnosticsLog::shared().flush();
    // The load thread may still be rendering: end without running static destructors under it.
    std::_Exit(code);
}

}  // namespace veltrin::MatteBench
