/*
 * Turns a camera mode's command line into seconds, path and camera query, picks a capture node,
 * sets its format and rate, paces the run and keeps its log. findCamera lists and logs the nodes,
 * then leaves the choice to chooseCamera, which matches the query that parseArguments has
 * lower-cased. readModes and applyMode each open and close a descriptor of their own, so neither
 * leaves the camera open. CameraServices::complete() has to run before runFor, which uses the
 * clock and sleepUntil unchecked.
 */
#include "testmodes/TestCamera.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <iostream>

#include "base/FileIO.h"
#include "base/Paths.h"
#include "testmodes/BenchText.h"

namespace veltrin::TestCamera {

namespace {
// The unsigned char parameter matters: a negative char passed to tolower is undefined, and UTF-8
// names hold such bytes.
std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}
}  // namespace

void CameraServices::complete() {
    // The clock is filled first because the default sleepUntil captures its own shared reference
    // to it.
    if (!clock) clock = Clock::system();
    if (!sleepUntil) sleepUntil = [clock = clock](double due) { sleepUntilOnClock(*clock, due); };
    if (!device) device = V4l2Device::system();
}

std::ostream& CameraServices::output() const { return out ? *out : std::cout; }

void sleepUntilOnClock(const Clock& clock, double dueTime) {
    // The cap keeps the conversion to nanoseconds within long long. The test below is written as a
    // negation so that a NaN wait returns too.
    const double wait = std::min(dueTime - clock.now(), 86400.0);
    if (!(wait > 0.0)) return;
    const auto nanoseconds = static_cast<long long>(wait * 1e9);
    struct timespec span {
        static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)
    };
    // A signal interrupts nanosleep, which then writes the time left into span, so the loop sleeps
    // only the remainder.
    while (nanosleep(&span, &span) != 0 && errno == EINTR) {
    }
}

std::optional<V4l2CaptureNode> findCamera(V4l2Device& device, const std::string& query,
                                          const RecordCam::LogFunction& log) {
    const std::vector<V4l2CaptureNode> cameras = listCaptureNodes(device);
    log(cameraLine(cameras));
    std::optional<V4l2CaptureNode> camera = chooseCamera(cameras, query);
    if (!camera) log("FAIL không có camera");
    return camera;
}

void runFor(const CameraServices& services, double seconds, const std::function<void()>& afterSlice) {
    const Clock& clock = *services.clock;
    // The last slice is cut at the end: 0.25 s gives slices up to 0.1, 0.2 and 0.25. Only the
    // clock ends the loop, so a replaced sleepUntil must go with a clock that advances.
    const double end = clock.now() + seconds;
    while (clock.now() < end) {
        services.sleepUntil(std::min(clock.now() + 0.1, end));
        if (afterSlice) afterSlice();
    }
}

void ModeLog::log(const std::string& text) {
    std::lock_guard guard(m_lock);
    // Several lines in one call stay together; each is one line whatever bytes it holds.
    size_t start = 0;
    // Text ending in a newline yields a last empty line: "a\n" writes "a" and a blank one.
    for (;;) {
        const size_t end = text.find('\n', start);
        const std::string printable = printableText(text.substr(start, end == std::string::npos ? end : end - start));
        m_out << printable << '\n';
        m_text += printable;
        m_text += '\n';
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Still under the lock, so a later text is never overwritten in the file by an earlier one.
    m_out.flush();
    (void)writeFileAtomically(m_file, m_text);  // standard output keeps the record
}

std::optional<double> parseSeconds(std::string_view text) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    // from_chars ignores the locale and stops at the first character it cannot use: "10s" stops
    // before the "s" and is rejected because the end was not reached. It does accept "inf" and
    // "nan", hence the isfinite test.
    const auto result = std::from_chars(text.data(), end, value);
    if (text.empty() || result.ec != std::errc() || result.ptr != end) return std::nullopt;
    if (!std::isfinite(value) || value < 0.0 || value > 86400.0) return std::nullopt;
    return value;
}

std::filesystem::path expandTilde(const std::string& path) {
    if (path == "~") return Paths::homeFolder();
    // Only the user's own "~" is expanded; "~other/x" passes through unchanged.
    if (path.rfind("~/", 0) == 0) return Paths::homeFolder() / path.substr(2);
    return path;
}

std::optional<Arguments> parseArguments(const std::vector<std::string>& arguments, std::string_view switchWord,
                                        double defaultSeconds) {
    const auto it = std::find(arguments.begin(), arguments.end(), switchWord);
    // The distance counts the switch itself, so 3 means the switch and two arguments. Unreadable
    // seconds do not reject the command; they give the default.
    if (it == arguments.end() || arguments.end() - it < 3) return std::nullopt;
    Arguments parsed;
    parsed.seconds = parseSeconds(*(it + 1)).value_or(defaultSeconds);
    parsed.path = expandTilde(*(it + 2));
    if (arguments.end() - it >= 4) parsed.nameQuery = lowerCased(*(it + 3));
    return parsed;
}

std::string cameraLine(const std::vector<V4l2CaptureNode>& cameras) {
    std::string line = "Camera: ";
    for (size_t i = 0; i < cameras.size(); ++i) line += (i ? " | " : "") + cameras[i].card;
    return line;
}

std::optional<V4l2CaptureNode> chooseCamera(const std::vector<V4l2CaptureNode>& cameras, const std::string& query) {
    // Only the card name is lowered here, so the query must arrive in lower case. One that matches
    // nothing falls through to the choices below.
    if (!query.empty()) {
        for (const V4l2CaptureNode& camera : cameras)
            if (lowerCased(camera.card).find(query) != std::string::npos) return camera;
    }
    if (cameras.empty()) return std::nullopt;
    for (const V4l2CaptureNode& camera : cameras)
        if (camera.busInfo.rfind("usb-", 0) == 0) return camera;
    return cameras.front();
}

std::vector<V4l2Mode> readModes(V4l2Device& device, const std::string& path) {
    const int fd = device.open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) return {};
    std::vector<V4l2Mode> modes = enumerateModes(device, fd);
    device.close(fd);
    return modes;
}

double maxRate(const V4l2Mode& mode, const V4l2IntervalRange** fastest) {
    double best = 0.0;
    if (fastest) *fastest = nullptr;
    for (const V4l2IntervalRange& range : mode.intervals) {
        // The strict comparison keeps the first of equal rates: 30, 60, 60 picks the second range.
        // The pointer handed out refers into mode.intervals and is valid only while that mode
        // lives unchanged.
        if (rateOf(range.fastest) > best) {
            best = rateOf(range.fastest);
            if (fastest) *fastest = &range;
        }
    }
    return best;
}

bool applyMode(V4l2Device& device, const std::string& path, const V4l2Mode& mode) {
    const int fd = device.open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) return false;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Starts from the current format so that fields not set below keep the driver's values.
    bool set = device.ioctl(fd, VIDIOC_G_FMT, &format) >= 0;
    if (set) {
        format.fmt.pix.pixelformat = mode.pixelFormat;
        format.fmt.pix.width = mode.width;
        format.fmt.pix.height = mode.height;
        // Zero lets the driver work out line and image size for the new mode instead of reusing
        // the old mode's figures.
        format.fmt.pix.bytesperline = 0;
        format.fmt.pix.sizeimage = 0;
        format.fmt.pix.field = V4L2_FIELD_ANY;
        set = device.ioctl(fd, VIDIOC_S_FMT, &format) >= 0;
    }
    const V4l2IntervalRange* fastest = nullptr;
    // The rate follows the format because setting a format may reset the frame interval. A refused
    // rate leaves the result true.
    if (set && maxRate(mode, &fastest) > 0.0 && fastest) {
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe = fastest->fastest;
        device.ioctl(fd, VIDIOC_S_PARM, &parm);
    }
    device.close(fd);
    return set;
}

}  // namespace veltrin::TestCamera
