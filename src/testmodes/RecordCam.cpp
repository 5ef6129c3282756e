/*
 * Drives one recording from start to end: pick a camera, set its mode, then let the source's frame
 * callback feed a Recorder while the calling thread waits out the time. The callback, the recorder
 * and the log refer to locals of run(), so their order of declaration matters. Stopping the source
 * comes before finishing the recorder, and the recorder's outcome alone decides the exit code once
 * the camera has opened.
 */
#include "testmodes/RecordCam.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/TextFormat.h"
#include "testmodes/TestCamera.h"
#include "video/AVFoundationSource.h"

namespace veltrin::RecordCam {

int run(const std::vector<std::string>& arguments, const Services& given) {
    Services services = given;
    services.complete();
    std::ostream& out = services.output();

    const auto parsed = TestCamera::parseArguments(arguments, "--recordcam", 30.0);
    if (!parsed) {
        out << usageText << '\n';
        out.flush();
        return 2;
    }
    const TestCamera::Arguments& args = *parsed;
    TestCamera::ModeLog modeLog(out, args.path.string() + ".log");
    auto log = [&modeLog](const std::string& line) { modeLog.log(line); };

    V4l2Device& device = *services.device;
    const std::optional<V4l2CaptureNode> camera = TestCamera::findCamera(device, args.nameQuery, log);
    if (!camera) return 1;

    // The mode nearest 1920×1080; among equally near ones the fastest; among full ties the first.
    const std::vector<V4l2Mode> modes = TestCamera::readModes(device, camera->path);
    const V4l2Mode* chosen = nullptr;
    int64_t chosenDistance = 0;
    double chosenRate = 0.0;
    for (const V4l2Mode& mode : modes) {
        // Only the pixel count is compared, in 64 bits: 1280×720 is 1152000 away and 2560×1440 is
        // 1612800 away, so 720p wins between them.
        const int64_t distance = std::llabs(int64_t(mode.width) * int64_t(mode.height) - 2073600);
        const double rate = TestCamera::maxRate(mode);
        if (!chosen || distance < chosenDistance || (distance == chosenDistance && rate > chosenRate)) {
            chosen = &mode;
            chosenDistance = distance;
            chosenRate = rate;
        }
    }
    // With no modes, or one that cannot be applied, the run goes on without this line.
    if (chosen && TestCamera::applyMode(device, camera->path, *chosen)) {
        log(formatText("Định dạng: %ld×%ld @ %.0f Hz", {int64_t(chosen->width), int64_t(chosen->height), chosenRate}));
    }

    // Declared before the source and after the log, so it is destroyed after the source whose
    // callback uses it and before the log it writes to.
    Recorder recorder(args.path, log, services.clock);
    // Automatic: the source keeps the mode just set and runs it at its highest rate.
    AVFoundationSource source(SourceDescriptor{SourceKind::avfoundation, camera->key, camera->card}, services.device,
                              services.clock);
    source.setOnFrame([&recorder, &services](const PixelBufferRef& frame, double time) {
        recorder.append(frame, time);
        if (services.afterFrame) {
            recorder.waitUntilTaken();  // a paced test camera never finds the converter busy
            services.afterFrame();
        }
    });
    try {
        source.start();
    } catch (...) {
        log("FAIL không mở được camera " + camera->card + " (quyền camera?)");
        return 1;
    }
    // The line shows whole seconds (2.5 reads as 2), while runFor() gets the full value.
    log("ĐANG QUAY " + camera->card + " " + std::to_string(int64_t(args.seconds)) + " giây → " + args.path.string());

    TestCamera::runFor(services, args.seconds);
    source.stop();

    // finish() refuses further frames and waits for the trailer, at most the limit. Reading the
    // figures afterwards includes the frames encoded during that wait.
    const Recorder::Outcome outcome = recorder.finish(services.flushLimit);
    const Recorder::Figures figures = recorder.figures();
    // From first to last frame, so 61 frames at 30 per second give 60/30 = 2.0 s and a single one
    // gives 0.
    const double span = figures.firstTime ? figures.lastTime - *figures.firstTime : 0.0;
    log(formatText("XONG: %ld khung, %.1f giây", {figures.frames, span}));
    // Frames that append() turns away for their pixel format or a non-finite time are in none of
    // these counts.
    const int64_t dropped = figures.droppedBusy + figures.droppedOtherSize + figures.droppedNotAdvancing;
    if (dropped > 0) {
        log(formatText("Bỏ %ld khung: %ld vì bộ mã hoá bận, %ld khác cỡ, %ld không tiến thời gian",
                       {dropped, figures.droppedBusy, figures.droppedOtherSize, figures.droppedNotAdvancing}));
    }
    return outcome == Recorder::Outcome::written ? 0 : 1;
}

void runAndExit(const std::vector<std::string>& arguments) {
    const int code = run(arguments);
    // _Exit() flushes no streams, so both must be flushed by hand or the last lines could be lost.
    std::cout.flush();
    std::fflush(stdout);
    // A flush that outlived its limit may still run: end without static destructors under it.
    std::_Exit(code);
}

}  // namespace veltrin::RecordCam
