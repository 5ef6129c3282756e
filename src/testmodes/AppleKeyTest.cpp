/*
 * Picks a camera and a format, then passes each captured frame to a Worker that records it raw,
 * mattes it, renders it and saves some composites. The capture callback updates the worker's
 * figures under its lock while the timed loop reads them for progress lines. At the end the source
 * is stopped first, then the movie is finished, and then the summary is logged.
 */
#include "testmodes/AppleKeyTest.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>

#include "base/TextFormat.h"
#include "settings/ChannelSettings.h"
#include "testmodes/FrameDumps.h"
#include "testmodes/MatteBench.h"
#include "testmodes/TestCamera.h"
#include "video/AVFoundationSource.h"

namespace veltrin::AppleKeyTest {
namespace fs = std::filesystem;

namespace {

constexpr char effectOffWord[] = "KHÔNG";

// Pads to four digits: 15 gives frame_0015.jpg, 12345 gives frame_12345.jpg. Even the longest
// 64-bit number fits the buffer.
std::string compositeName(int64_t n) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%04lld.jpg", static_cast<long long>(n));
    return name;
}

/// Keys every frame the camera delivers and keeps the figures; frames come on the capture
/// thread, the texts are read from the mode's thread.
class Worker {
public:
    // A std::exception while building is logged, not passed on. The worker then lacks an engine or
    // renderer, and frame() does no more than hand pictures to the recorder.
    Worker(const Services& services, const fs::path& outDir, const RecordCam::LogFunction& log)
        : m_clock(services.clock), m_outDir(outDir), m_log(log), m_recorder(outDir / "raw.mov", log, services.clock) {
        m_settings = ChannelSettings().forProcessing();
        m_settings.backgroundMode = BackgroundMode::alpha;
        try {
            m_engine = services.makeEngine ? services.makeEngine() : std::make_unique<AppleBackgroundEngine>();
            if (!m_engine) throw std::runtime_error("không tạo được engine");
            const std::optional<RendererBackend> backend = services.findRenderer();
            if (backend) m_renderer = backend->makeRenderer();
            if (!m_renderer) throw std::runtime_error("không tạo được renderer");
        } catch (const std::exception& error) {
            log(std::string("FAIL nạp engine/renderer: ") + error.what());
        }
    }

    RecordCam::Recorder& recorder() { return m_recorder; }

    /// Capture thread.
    void frame(const PixelBufferRef& picture, double presentationTime) {
        m_recorder.append(picture, presentationTime);  // the raw frame first, whatever follows
        if (!picture || !m_engine || !m_renderer) return;
        // Read after the recorder call, so neither duration includes it. It also serves as the
        // frame's arrival time.
        const double t0 = m_clock->now();
        const std::optional<MatteResult> result = m_engine->makeMatte(picture);
        const double t1 = m_clock->now();
        // A frame without a matte is still rendered, with null mask, guide and plate.
        const bool rendered = m_renderer->process(picture, result ? result->mask : nullptr,
                                                  result ? result->guide : nullptr, result ? result->plate : nullptr,
                                                  1.0f, m_settings);
        if (rendered) {
            m_renderer->waitForFrame();
            int64_t n = 0;
            {
                // Held just for the copy, so progress() need not wait for an image write. The
                // number stays valid because m_frames changes only at the end of this method.
                std::lock_guard guard(m_lock);
                n = m_frames;
            }
            const PixelBufferRef output = m_renderer->lastOutputBuffer();
            // n counts the frames before this one, so 40 frames give numbers 0, 15 and 30,
            // provided those frames rendered.
            if (n % 15 == 0 && output) {
                const std::string name = compositeName(n);
                if (MatteBench::writeComposite(*output, *picture, m_outDir / name)) {
                    // Only a successful write is noted; an old file left under that name by a
                    // failed write still counts as stale.
                    std::lock_guard guard(m_lock);
                    m_written.insert(name);
                }
            }
            m_renderer->rotateOutputBuffer();
        }
        const double t2 = m_clock->now();
        // Fetched before m_lock is taken, so the engine is not called while the worker's lock is
        // held.
        const AppleBackgroundEngine::Status status = m_engine->status();
        std::lock_guard guard(m_lock);
        // Frames that failed to render count too, which keeps the three lists at m_frames entries
        // each.
        m_frames += 1;
        if (status.active) m_keyedFrames += 1;
        m_arrivals.push_back(t0);
        m_engineMs.push_back((t1 - t0) * 1000.0);
        // Covers matte, render, wait and any composite write, so frames that save an image take
        // longer.
        m_totalMs.push_back((t2 - t0) * 1000.0);
        m_lastText = status.timingText;
    }

    std::string progress() const {
        std::lock_guard guard(m_lock);
        return std::to_string(m_frames) + " khung · tách màu " + std::to_string(m_keyedFrames) + " · " + m_lastText;
    }

    std::string summary() const {
        // One lock for the whole text, so all its figures belong to the same moment.
        std::lock_guard guard(m_lock);
        return formatText("Khung: %d · camera đo được %.1f fps · tách màu (hiệu ứng Nền) %d/%d khung",
                          {m_frames, measuredRate(m_arrivals), m_keyedFrames, m_frames}) +
               "\nTách nền (engine): " + MatteBench::stats(m_engineMs) +
               "\nTổng mỗi khung: " + MatteBench::stats(m_totalMs) + "\n" + m_lastText;
    }

    /// Composites in the folder that this run did not write (left by an earlier, longer run).
    int64_t staleComposites() const {
        std::lock_guard guard(m_lock);
        int64_t stale = 0;
        // With an error code, a folder that cannot be opened gives an empty listing and a count of
        // 0 instead of an exception.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(m_outDir, error)) {
            const std::string name = entry.path().filename().string();
            // rfind at position 0 is a prefix test. If this run wrote 0000 and 0015, a leftover
            // frame_0030.jpg counts and frame_0015.jpg does not.
            if (name.rfind("frame_", 0) == 0 && entry.path().extension() == ".jpg" && !m_written.count(name)) stale += 1;
        }
        return stale;
    }

private:
    std::shared_ptr<Clock> m_clock;
    fs::path m_outDir;
    RecordCam::LogFunction m_log;
    RecordCam::Recorder m_recorder;
    ChannelSettings m_settings;
    std::unique_ptr<AppleBackgroundEngine> m_engine;
    std::unique_ptr<BenchRenderer> m_renderer;

    // Guards the members below it; mutable so that the const readers can lock.
    mutable std::mutex m_lock;
    int64_t m_frames = 0;
    int64_t m_keyedFrames = 0;
    std::vector<double> m_arrivals;
    std::vector<double> m_engineMs;
    std::vector<double> m_totalMs;
    std::string m_lastText;
    std::set<std::string> m_written;
};

}  // namespace

int64_t formatScore(int64_t width, int64_t height, double maxRate, bool effectSupported) {
    // A rate that is not finite counts as 0, and the cap keeps huge ones within the integer's
    // range.
    const int64_t rate = std::isfinite(maxRate) ? int64_t(std::min(maxRate, 1e9)) : 0;
    // Size outweighs rate: 1280×720 at 60 Hz gives -1152000 / 100 + 60 = -11460, while 1920×1080
    // at 30 Hz gives 30.
    return (effectSupported ? 1000000 : 0) - std::llabs(width * height - 2073600) / 100 + rate;
}

double measuredRate(const std::vector<double>& arrivals) {
    if (arrivals.size() < 2) return 0.0;
    const double span = arrivals.back() - arrivals.front();
    // Counts gaps, not frames: arrivals at 0, 0.5 and 1.0 s give 2 / 1.0 = 2 fps.
    return span > 0.0 ? double(arrivals.size() - 1) / span : 0.0;
}

int run(const std::vector<std::string>& arguments, const Services& given) {
    Services services = given;
    services.complete();
    if (!services.findRenderer) services.findRenderer = defaultRendererBackend;
    std::ostream& out = services.output();
    Clock& clock = *services.clock;

    const auto parsed = TestCamera::parseArguments(arguments, "--keytest", 20.0);
    if (!parsed) {
        out << usageText << '\n';
        out.flush();
        return 2;
    }
    const TestCamera::Arguments& args = *parsed;
    std::error_code folderError;
    fs::create_directories(args.path, folderError);  // a failure shows as report writes that fail
    TestCamera::ModeLog modeLog(out, args.path / "report.txt");
    const RecordCam::LogFunction log = [&modeLog](const std::string& line) { modeLog.log(line); };

    // Asked before the camera is touched; Worker calls findRenderer again and builds from that
    // second answer.
    if (!services.findRenderer()) {
        log("FAIL không có renderer");
        return 1;
    }
    V4l2Device& device = *services.device;
    const std::optional<V4l2CaptureNode> camera = TestCamera::findCamera(device, args.nameQuery, log);
    if (!camera) return 1;
    log("Dùng: " + camera->card);
    log(std::string("Hiệu ứng Nền bật cho Veltrin (Trung tâm điều khiển): ") + effectOffWord);

    const std::vector<V4l2Mode> modes = TestCamera::readModes(device, camera->path);
    // Points into modes, which must therefore stay unchanged while it is in use.
    const V4l2Mode* chosen = nullptr;
    int64_t bestScore = 0;
    for (const V4l2Mode& mode : modes) {
        const double rate = TestCamera::maxRate(mode);
        // Limits only the log; smaller formats are scored as well.
        if (mode.width >= 1280) {
            log(formatText("  định dạng %d×%d tối đa %.0f Hz · hiệu ứng Nền: %@ (tối đa %.0f Hz khi bật)",
                           {int64_t(mode.width), int64_t(mode.height), rate, "không", 0.0}));
        }
        const int64_t score = formatScore(mode.width, mode.height, rate, false);
        // The first format is taken whatever its score, since scores can be negative and bestScore
        // starts at 0. On a tie the earlier one stays.
        if (!chosen || score > bestScore) {
            chosen = &mode;
            bestScore = score;
        }
    }

    // Declared before source, so it is destroyed after it: the frame callback holds a reference to
    // the worker.
    Worker worker(services, args.path, log);
    // The run goes on without a format line when no format is listed or applying it fails.
    if (chosen && TestCamera::applyMode(device, camera->path, *chosen)) {
        log("Đặt định dạng " + std::to_string(chosen->width) + "×" + std::to_string(chosen->height));
    }
    AVFoundationSource source(SourceDescriptor{SourceKind::avfoundation, camera->key, camera->card}, services.device,
                              services.clock);
    source.setOnFrame([&worker, &services](const PixelBufferRef& frame, double time) {
        worker.frame(frame, time);
        if (services.afterFrame) {
            worker.recorder().waitUntilTaken();  // a paced test camera never finds the converter busy
            services.afterFrame();
        }
    });
    try {
        source.start();
    } catch (...) {
        log("FAIL không mở được camera (quyền camera?)");
        return 1;
    }
    log("ĐANG CHẠY " + std::to_string(int64_t(args.seconds)) + " giây…");

    double lastReport = clock.now();
    TestCamera::runFor(services, args.seconds, [&] {
        if (clock.now() - lastReport < 2.0) return;
        // Restarts from now instead of adding 2 s, so a late call causes no burst of catch-up
        // lines.
        lastReport = clock.now();
        log(std::string("  hiệu ứng Nền đang chạy trên camera: ") + effectOffWord + " · " + worker.progress());
    });
    // Stopped before finish(), so that frames are no longer being appended while the movie closes.
    source.stop();
    const RecordCam::Recorder::Outcome outcome = worker.recorder().finish(services.flushLimit);

    log(worker.summary());
    if (const int64_t stale = worker.staleComposites(); stale > 0) {
        log(formatText("Thư mục ra còn %d ảnh frame_*.jpg cũ của lần chạy trước", {stale}));
    }
    // Tested after the summary, so a timed-out flush still leaves its figures in the report,
    // without the "OK".
    if (outcome == RecordCam::Recorder::Outcome::timedOut) return 1;
    log("OK");
    return 0;
}

void runAndExit(const std::vector<std::string>& arguments) {
    const int code = run(arguments);
    // _Exit runs no destructors or exit handlers and need not flush streams, so both outputs are
    // flushed first. The locals of run() are already gone by then.
    std::cout.flush();
    std::fflush(stdout);
    std::_Exit(code);
}

}  // namespace veltrin::AppleKeyTest
