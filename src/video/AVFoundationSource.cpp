/*
 * Captures video from a V4L2 node through memory-mapped buffers and delivers each frame as a BGRA
 * copy. start() opens and configures the node, then hands the run to a capture thread, which
 * switches streaming on, dequeues, converts, requeues and delivers until it is stopped or the node
 * fails. stop() signals that thread, waits for it unless called from it, and only then releases
 * the node. m_lifecycleLock guards starting and stopping; m_stateLock guards the preferences and
 * the active format, which other threads may read during a capture.
 */
#include "video/AVFoundationSource.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <vector>

#include <linux/videodev2.h>

#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "base/ThreadGuard.h"
#include "i18n/Localization.h"
#include "video/CameraFrameConverter.h"
#include "video/V4l2Error.h"
#include "video/V4l2Modes.h"

namespace veltrin {

namespace {

// Only a request: the driver may grant another number, and startLocked maps as many as it reports
// back, provided there are at least two.
constexpr uint32_t requestedBufferCount = 4;

// Set by captureLoop on its own thread. start() compares it with this to see that a handler is
// calling from that thread, where waiting for the stop under way could mean waiting for itself.
thread_local const AVFoundationSource* t_captureThreadOf = nullptr;

// Takes a positive errno, so callers negate the device's results. The returned pointer is used
// rather than the buffer, because the GNU strerror_r may return a static text and leave the buffer
// untouched.
std::string errnoText(int errorNumber) {
    char buffer[256] = {};
    return strerror_r(errorNumber, buffer, sizeof buffer);
}


bool containsIgnoringCase(const std::string& text, std::string_view word) {
    // The casts matter for names with UTF-8 bytes above 127: a negative char passed to tolower is
    // undefined behaviour.
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

// The result points into the given vector and is valid only while that vector is unchanged. Null
// means the node does not list this combination, which callers must expect.
const V4l2Mode* findMode(const std::vector<V4l2Mode>& modes, uint32_t pixelFormat, uint32_t width, uint32_t height) {
    for (const V4l2Mode& mode : modes)
        if (mode.pixelFormat == pixelFormat && mode.width == width && mode.height == height) return &mode;
    return nullptr;
}

// The neutral form of a node's modes, index for index.
std::vector<DeviceFormat> neutralFormats(const std::vector<V4l2Mode>& modes) {
    std::vector<DeviceFormat> formats;
    formats.reserve(modes.size());
    for (const V4l2Mode& mode : modes) {
        DeviceFormat format;
        format.pixelFormat = SourceCapabilities::captureCodeForV4L2(mode.pixelFormat);
        // Without the clamp a size above INT32_MAX would turn negative in the signed field.
        format.width = int32_t(std::min<uint32_t>(mode.width, INT32_MAX));
        format.height = int32_t(std::min<uint32_t>(mode.height, INT32_MAX));
        for (const V4l2IntervalRange& range : mode.intervals)
            format.frameRateRanges.push_back({rateOf(range.slowest), rateOf(range.fastest)});
        // A mode without intervals is added too, with no rate ranges. Skipping one would shift the
        // indices, and selectFormat uses the index of a match directly on run.modes.
        formats.push_back(std::move(format));
    }
    return formats;
}

std::string codeWord(uint32_t v4l2PixelFormat) {
    return SourceCapabilities::fourCCString(SourceCapabilities::captureCodeForV4L2(v4l2PixelFormat));
}

}  // namespace

// One start of the source: the open node, its mapped buffers, the converter and the capture
// thread. Whoever stops the run releases it; the thread never touches the node once
// asked to stop.
struct AVFoundationSource::Run {
    struct Mapping {
        void* address = nullptr;
        size_t length = 0;
    };

    std::shared_ptr<V4l2Device> device;
    std::shared_ptr<Clock> clock;
    // Minus one marks both descriptors as not open; release() relies on it, so a run can be
    // released after any step of the configuration.
    int fd = -1;
    int wakeFd = -1;
    std::vector<Mapping> buffers;
    // Set once STREAMON succeeds, on the capture thread. release() reads it after joining that
    // thread or while running on it, so it needs no lock.
    bool streaming = false;
    std::unique_ptr<CameraFrameConverter> converter;
    std::vector<V4l2Mode> modes;
    // Empty until the first frame, so that a sequence that does not begin at zero is not counted
    // as a loss.
    std::optional<uint32_t> expectedSequence;

    std::atomic<bool> stopRequested{false};
    std::thread thread;
    std::mutex pauseLock;
    std::condition_variable pauseChanged;

    void requestStop() {
        {
            // The flag changes under pauseLock so that it cannot slip in between pauseUntil's test
            // and its wait; the notification would then be missed and the pause would run on.
            std::lock_guard guard(pauseLock);
            stopRequested.store(true, std::memory_order_release);
        }
        pauseChanged.notify_all();
        // The capture loop polls without a timeout, so on an idle camera only this wake-up makes
        // it look at the flag.
        if (wakeFd >= 0) device->wake(wakeFd);
    }

    bool stopping() const { return stopRequested.load(std::memory_order_acquire); }

    /// Waits until the clock reaches `deadline` or the run is stopped; false when stopped.
    bool pauseUntil(double deadline) {
        // Lets a clock that is moved by hand interrupt the wait; the loop below then compares the
        // time again.
        const uint64_t waker = clock->addWaker([this] {
            std::lock_guard guard(pauseLock);
            pauseChanged.notify_all();
        });
        std::unique_lock guard(pauseLock);
        while (!stopping() && clock->now() < deadline) {
            // Real time says nothing about a manual clock, so there the wait ends only by the
            // waker or a stop. Otherwise the remaining time bounds it, and an early wake-up just
            // goes round the loop again.
            if (clock->isManual())
                pauseChanged.wait(guard);
            else
                pauseChanged.wait_for(guard, std::chrono::duration<double>(deadline - clock->now()));
        }
        // The waker callback takes pauseLock itself, so the lock is given up before the clock is
        // asked to remove it.
        guard.unlock();
        clock->removeWaker(waker);
        return !stopping();
    }

    /// Stops the stream and gives back buffers and descriptors; safe to call twice.
    void release() {
        // The order matters: streaming ends before the buffers are unmapped, and the node is
        // closed last. Each step resets its field, which turns a second call into a no-op.
        if (fd >= 0 && streaming) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            device->ioctl(fd, VIDIOC_STREAMOFF, &type);
        }
        streaming = false;
        for (const Mapping& mapping : buffers) device->munmap(mapping.address, mapping.length);
        buffers.clear();
        if (fd >= 0) device->close(fd);
        fd = -1;
        if (wakeFd >= 0) device->close(wakeFd);
        wakeFd = -1;
    }
};

AVFoundationSource::AVFoundationSource(SourceDescriptor descriptor, std::shared_ptr<V4l2Device> device,
                                       std::shared_ptr<Clock> clock)
    : VideoSource(std::move(descriptor)),
      m_device(device ? std::move(device) : V4l2Device::system()),
      m_clock(clock ? std::move(clock) : Clock::system()) {}

// The capture thread works on this object's members, so the run is stopped before they go.
AVFoundationSource::~AVFoundationSource() { stop(); }

// Matches anywhere in the name and in any case, so "decklink mini" counts. selectFormat leaves the
// frame interval of such devices alone in automatic mode.
bool AVFoundationSource::isCaptureCard(const SourceDescriptor& descriptor) {
    for (std::string_view word : {"DeckLink", "Blackmagic", "UltraStudio", "Intensity"})
        if (containsIgnoringCase(descriptor.displayName, word)) return true;
    return false;
}

// Only stores the wish. selectFormat reads it during start(), so a capture already running keeps
// its format until it is stopped and started again.
void AVFoundationSource::setCaptureFormat(const FormatPreference& preference, int64_t maxPixels) {
    std::lock_guard guard(m_stateLock);
    m_formatPreference = preference;
    m_maxPixels = maxPixels;
}

std::optional<ActiveFormat> AVFoundationSource::activeFormat() const {
    std::lock_guard guard(m_stateLock);
    // A width of zero means no format has been read back yet. stop() does not clear it, so the
    // last run's format remains available.
    if (m_activeFormat.width <= 0) return std::nullopt;
    return m_activeFormat;
}

AVFoundationSource::Drops AVFoundationSource::drops() const {
    // The counters are read one after another without a common lock, so a snapshot taken during
    // capture may be a frame apart between them. They add up over restarts, as start() does not
    // reset them.
    Drops drops;
    drops.lost = m_lost.load(std::memory_order_relaxed);
    drops.shortBuffer = m_shortBuffer.load(std::memory_order_relaxed);
    drops.oversized = m_oversized.load(std::memory_order_relaxed);
    drops.undecodable = m_undecodable.load(std::memory_order_relaxed);
    drops.noBuffer = m_noBuffer.load(std::memory_order_relaxed);
    return drops;
}

std::vector<DeviceFormat> AVFoundationSource::deviceFormats(const std::string& identifier, V4l2Device& device) {
    for (const V4l2CaptureNode& node : listCaptureNodes(device)) {
        if (node.key != identifier) continue;
        // Uses a descriptor of its own that is closed before returning. An unknown identifier and
        // a node that cannot be opened both give an empty list.
        const int fd = device.open(node.path, O_RDWR | O_NONBLOCK);
        if (fd < 0) return {};
        const auto modes = enumerateModes(device, fd);
        device.close(fd);
        return neutralFormats(modes);
    }
    return {};
}

void AVFoundationSource::logLine(const std::string& text) const { SystemLog::write(text); }

// ---------------------------------------------------------------------------------------------
// start and stop

void AVFoundationSource::start() {
    // Held through the whole configuration, so a stop() from another thread waits and then finds
    // either a complete run or none.
    std::unique_lock lock(m_lifecycleLock);
    // A stop on another thread may still be releasing the node; a handler of this source that
    // restarts it has already released its own run.
    if (t_captureThreadOf != this) m_stopsDone.wait(lock, [&] { return m_stopsUnderWay == 0; });
    // m_run also stays set after the capture thread has ended on a failure; stop() has to be
    // called before the source can start again.
    if (m_run) return;

    auto run = std::make_shared<Run>();
    run->device = m_device;
    run->clock = m_clock;
    try {
        startLocked(*run);
    } catch (...) {
        // startLocked stores each resource in the run as soon as it has it, so this gives back
        // just what was obtained before the exception.
        run->release();
        throw;
    }
    // Comes before the thread exists, so delivery is already open for its first frame or failure.
    openDelivery();
    try {
        // The lambda holds its own reference to the run. When stop() detaches the thread, the run
        // thus lives until the loop has returned.
        run->thread = std::thread([this, run] { runGuarded("camera capture", [&] { captureLoop(run); }); });
    } catch (const std::system_error&) {  // no thread to be had: nothing runs, nothing stays open
        run->release();
        throw SourceError(SourceError::Kind::runtimeFailure);
    }
    m_run = run;
    m_running.store(true, std::memory_order_release);
}

void AVFoundationSource::stop() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard guard(m_lifecycleLock);
        m_running.store(false, std::memory_order_release);
        // Taking the run out under the lock means that of two concurrent stops only one gets it
        // and releases it; the other finds null.
        run = std::move(m_run);
        if (run) {
            run->requestStop();
            // Raised under the same lock that empties m_run. Otherwise start() could see no run
            // and no stop under way, and open the node while it is still being released.
            ++m_stopsUnderWay;
        }
    }
    closeDelivery();
    if (!run) return;
    if (run->thread.get_id() == std::this_thread::get_id()) {
        // Called from a handler on the run's own thread: it returns into a loop that sees the
        // stop and ends without touching the node again.
        run->thread.detach();
    } else if (run->thread.joinable()) {
        // Joined without m_lifecycleLock: a handler on the capture thread may be waiting for that
        // lock in its own start() or stop(), and holding it here would block both threads for
        // good.
        run->thread.join();
    }
    // By now the thread has ended, or is the one running this line, so nobody else is using the
    // descriptors or mappings.
    run->release();
    {
        std::lock_guard guard(m_lifecycleLock);
        --m_stopsUnderWay;
    }
    m_stopsDone.notify_all();
}

// Called with m_lifecycleLock held; throws on failure and leaves the cleanup to start(). The
// format must be settled before buffers are requested, as their size depends on it. Streaming
// itself is switched on later, by captureLoop.
void AVFoundationSource::startLocked(Run& run) {
    const std::string& name = descriptor().displayName;
    V4l2Device& device = *m_device;

    bool accessDenied = false;
    std::string path;
    // The identifier is a node's key, not necessarily its path, so the path is looked up afresh at
    // each start.
    for (const V4l2CaptureNode& node : listCaptureNodes(device, &accessDenied)) {
        if (node.key == descriptor().identifier) {
            path = node.path;
            break;
        }
    }
    if (path.empty()) {
        // A node we may not open cannot tell its bus; a by-id link still says it exists.
        const bool linkLeadsSomewhere = descriptor().identifier.rfind("/dev/v4l/by-id/", 0) == 0 &&
                                        !device.resolveLink(descriptor().identifier).empty();
        // With access denied somewhere, an identifier that does not begin with "/dev/" counts as
        // unauthorized, as does a by-id link that resolves. A plain "/dev/video0" that is not
        // listed is reported as not found.
        const bool unauthorized =
            accessDenied && (linkLeadsSomewhere || descriptor().identifier.rfind("/dev/", 0) != 0);
        throw SourceError(unauthorized ? SourceError::Kind::cameraNotAuthorized : SourceError::Kind::deviceNotFound,
                          name);
    }

    // Device calls return a negative errno on failure; it is negated here because cameraError
    // takes the positive number.
    auto check = [&](int result, const char* call) {
        if (result < 0) std::rethrow_exception(cameraError(-result, CameraStep::configuring, name, call));
    };
    const int fd = device.open(path, O_RDWR | O_NONBLOCK);
    check(fd, "open");
    // Stored at once, so that release() closes the node if any later step throws.
    run.fd = fd;

    v4l2_capability capability{};
    check(device.ioctl(fd, VIDIOC_QUERYCAP, &capability), "VIDIOC_QUERYCAP");
    // capabilities describes the whole physical device, device_caps this one node. A camera's
    // metadata node would pass a test on the former, so the latter is preferred where the driver
    // fills it in.
    const uint32_t caps =
        (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING))
        throw SourceError(SourceError::Kind::cannotAddInput);

    selectFormat(run);

    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Asked again after selectFormat, since the driver may have adjusted or refused the wish. The
    // converter must be built for what the node will really send.
    check(device.ioctl(fd, VIDIOC_G_FMT, &format), "VIDIOC_G_FMT");

    v4l2_requestbuffers request{};
    request.count = requestedBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    check(device.ioctl(fd, VIDIOC_REQBUFS, &request), "VIDIOC_REQBUFS");
    // The driver has written the granted number into count. With a single buffer it would have
    // nothing to fill while captureLoop converts the last frame.
    if (request.count < 2) throw SourceError(SourceError::Kind::cannotAddOutput);

    size_t shortestBuffer = SIZE_MAX;
    for (uint32_t index = 0; index < request.count; ++index) {
        v4l2_buffer buffer{};
        buffer.index = index;
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        check(device.ioctl(fd, VIDIOC_QUERYBUF, &buffer), "VIDIOC_QUERYBUF");
        int error = 0;
        void* address = device.mmap(fd, buffer.length, buffer.m.offset, &error);
        if (!address) std::rethrow_exception(cameraError(-error, CameraStep::configuring, name, "mmap"));
        // Recorded before the buffer is queued, so that a failure there still unmaps it. The
        // position in the vector equals the driver's index, which captureLoop uses to find the
        // memory of a dequeued frame.
        run.buffers.push_back({address, buffer.length});
        // The converter gets one length for all buffers, so it has to be the smallest: lengths of
        // 614400 and 612000 give 612000.
        shortestBuffer = std::min<size_t>(shortestBuffer, buffer.length);
        check(device.ioctl(fd, VIDIOC_QBUF, &buffer), "VIDIOC_QBUF");
    }

    CameraFrameConverter::Layout layout;
    layout.pixelFormat = format.fmt.pix.pixelformat;
    layout.width = int(std::min<uint32_t>(format.fmt.pix.width, INT32_MAX));
    layout.height = int(std::min<uint32_t>(format.fmt.pix.height, INT32_MAX));
    layout.bytesPerLine = format.fmt.pix.bytesperline;
    layout.bufferLength = shortestBuffer;
    std::string why;
    run.converter = CameraFrameConverter::create(layout, &why);
    if (!run.converter) {
        logLine(name + ": " + codeWord(layout.pixelFormat) + " " + std::to_string(layout.width) + "x" +
                std::to_string(layout.height) + " không dùng được (" + why + ")");
        throw SourceError(SourceError::Kind::cannotAddOutput);
    }

    run.wakeFd = device.openWakeup();
    check(run.wakeFd, "eventfd");
}

// ---------------------------------------------------------------------------------------------
// format selection and read-back

bool AVFoundationSource::runCatching(const std::string& label, int result, CameraStep step) {
    // A refused setting is logged and reported as false, and the capture goes on with what the
    // driver has. Only a busy node during configuration throws; while streaming the same code is
    // merely logged, because drivers may refuse changes then.
    if (result >= 0) return true;
    // Another application streaming from the node is the one refusal the user can act on.
    if (result == -EBUSY && step == CameraStep::configuring)
        std::rethrow_exception(cameraError(EBUSY, CameraStep::configuring, descriptor().displayName, label));
    logLine("bỏ qua " + label + " — thiết bị từ chối (" + errnoText(-result) + ").");
    return false;
}

// Settles format and interval in one of three ways: a node that lists no modes is left as it is,
// an automatic preference keeps the driver's format where it can be converted, and an explicit one
// takes the best match. Every way that does not throw ends in readBackActiveFormat, so
// m_activeFormat shows what the driver reports, not what was asked.
void AVFoundationSource::selectFormat(Run& run) {
    const std::string& name = descriptor().displayName;
    V4l2Device& device = *m_device;
    run.modes = enumerateModes(device, run.fd);

    v4l2_format current{};
    current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int result = device.ioctl(run.fd, VIDIOC_G_FMT, &current); result < 0)
        std::rethrow_exception(cameraError(-result, CameraStep::configuring, name, "VIDIOC_G_FMT"));
    if (run.modes.empty()) {
        logLine(name + " không khai báo format nào — dùng nguyên trạng.");
        readBackActiveFormat(run);
        return;
    }

    FormatPreference preference;
    int64_t pixelLimit = 0;
    {
        // Copied so that m_stateLock is not held during the device calls below, which would keep
        // activeFormat() waiting.
        std::lock_guard guard(m_stateLock);
        preference = m_formatPreference;
        pixelLimit = m_maxPixels;
    }
    const std::string minimumLabel = formatText(lookedUp("đặt tần số tối thiểu cho %@"), {name});

    auto setMode = [&](const V4l2Mode& mode) {
        // Starts from the current format to keep the fields not set here. Line length and image
        // size are zeroed so that the driver works them out for the new mode instead of seeing the
        // old values.
        v4l2_format wanted = current;
        wanted.fmt.pix.pixelformat = mode.pixelFormat;
        wanted.fmt.pix.width = mode.width;
        wanted.fmt.pix.height = mode.height;
        wanted.fmt.pix.bytesperline = 0;
        wanted.fmt.pix.sizeimage = 0;
        wanted.fmt.pix.field = V4L2_FIELD_ANY;
        const bool set =
            runCatching(formatText(lookedUp("đặt activeFormat cho %@"), {name}), device.ioctl(run.fd, VIDIOC_S_FMT, &wanted), CameraStep::configuring);
        // S_FMT writes back what the driver really chose, perhaps another size. Later lookups by
        // current therefore go by the driver's answer.
        if (set) current = wanted;
        return set;
    };
    auto setInterval = [&](FrameInterval interval) {
        {
            // Remembered whether or not the driver accepts it, since lockFrameRate compares
            // against it and tries again once streaming has begun.
            std::lock_guard guard(m_stateLock);
            m_wantedFrameInterval = interval;
        }
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe = {interval.numerator, interval.denominator};
        runCatching(minimumLabel, device.ioctl(run.fd, VIDIOC_S_PARM, &parm), CameraStep::configuring);
    };

    const bool automatic = !preference.width && !preference.height && !preference.frameRate;
    if (automatic) {
        // The driver's format, unless frames of it cannot be converted: then the best of those
        // that can, as an automatic match chooses it.
        if (!CameraFrameConverter::supports(current.fmt.pix.pixelformat)) {
            if (auto match = SourceCapabilities::bestMatch(neutralFormats(run.modes), FormatPreference{}, pixelLimit))
                setMode(run.modes[match->index]);
        }
        // Looked up after a possible setMode. If the driver's format is not among the listed modes
        // this is null, and no interval is set.
        const V4l2Mode* mode =
            findMode(run.modes, current.fmt.pix.pixelformat, current.fmt.pix.width, current.fmt.pix.height);
        const V4l2IntervalRange* fastest = nullptr;
        if (mode && !isCaptureCard(descriptor())) {
            // An interval is seconds per frame, so the shortest has the highest rate: with fastest
            // intervals of 1/30 and 1/60, the range with 1/60 wins and 60.00 Hz is logged.
            for (const V4l2IntervalRange& range : mode->intervals)
                if (!fastest || rateOf(range.fastest) > rateOf(fastest->fastest)) fastest = &range;
        }
        if (fastest && rateOf(fastest->fastest) >= 1) {
            setInterval({fastest->fastest.numerator, fastest->fastest.denominator});
            char rate[32];
            std::snprintf(rate, sizeof rate, "%.2f", rateOf(fastest->fastest));
            logLine(name + " — Tự động: giữ định dạng driver, khoá " + rate + " Hz.");
        } else {
            logLine(name + " — Tự động, giữ nguyên định dạng của driver.");
        }
        readBackActiveFormat(run);
        return;
    }

    const auto match = SourceCapabilities::bestMatch(neutralFormats(run.modes), preference, pixelLimit);
    if (!match) {
        logLine(name + " không có format nào dùng được.");
        readBackActiveFormat(run);
        return;
    }
    const V4l2Mode& mode = run.modes[match->index];
    const bool isActive = current.fmt.pix.pixelformat == mode.pixelFormat && current.fmt.pix.width == mode.width &&
                          current.fmt.pix.height == mode.height;
    // When the driver refuses the mode its old format stays, and the intervals of the refused mode
    // would not apply to it, so none is set.
    if (!isActive && !setMode(mode)) {
        readBackActiveFormat(run);
        return;
    }
    // Without listed intervals there are no bounds for a rate; the driver keeps its own.
    if (mode.intervals.empty()) {
        readBackActiveFormat(run);
        return;
    }
    double lo = INFINITY, hi = 0;
    for (const V4l2IntervalRange& range : mode.intervals) {
        lo = std::min(lo, rateOf(range.slowest));
        hi = std::max(hi, rateOf(range.fastest));
    }
    // Brings the rate into what the mode offers: a match at 60 with intervals from 15 to 30 per
    // second gives 30, a match at 5 gives 15.
    const double rate = std::min(hi, std::max(match->rate, lo));
    if (rate > 0 && std::isfinite(rate)) {
        // An interval the driver lists exactly, where one has this rate; else the rate in
        // thousandths of a frame, which a driver with free intervals rounds to its own step.
        FrameInterval interval{1000, uint32_t(std::lround(std::min(rate * 1000.0, double(UINT32_MAX))))};
        // For 29.97 the default is 1000/29970. A listed 1001/30000 is within 0.01 of that rate and
        // replaces it, while 1/30 is 0.03 away and does not.
        for (const V4l2IntervalRange& range : mode.intervals) {
            for (const v4l2_fract candidate : {range.fastest, range.slowest})
                if (std::abs(rateOf(candidate) - rate) < 0.01) interval = {candidate.numerator, candidate.denominator};
        }
        setInterval(interval);
    }
    readBackActiveFormat(run);
}

void AVFoundationSource::readBackActiveFormat(Run& run) {
    V4l2Device& device = *m_device;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // If the format cannot be read, the previously stored one stays in place and nothing is
    // logged.
    if (device.ioctl(run.fd, VIDIOC_G_FMT, &format) < 0) return;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    double rate = device.ioctl(run.fd, VIDIOC_G_PARM, &parm) >= 0 ? rateOf(parm.parm.capture.timeperframe) : 0.0;
    // Some drivers do not report an interval. The fastest rate listed for the active mode then
    // stands in, or zero if the mode is not listed.
    if (rate <= 0) {
        if (const V4l2Mode* mode =
                findMode(run.modes, format.fmt.pix.pixelformat, format.fmt.pix.width, format.fmt.pix.height)) {
            for (const V4l2IntervalRange& range : mode->intervals) rate = std::max(rate, rateOf(range.fastest));
        }
    }

    ActiveFormat active;
    active.width = format.fmt.pix.width;
    active.height = format.fmt.pix.height;
    active.fourCC = codeWord(format.fmt.pix.pixelformat);
    active.frameRate = rate;
    FormatPreference preference;
    {
        std::lock_guard guard(m_stateLock);
        preference = m_formatPreference;
    }
    // A preference that is not set counts as met. The rate has a tolerance of half a frame, so
    // 29.97 satisfies a wish for 30 but 25 does not.
    active.matchedPreference = !(preference.width && *preference.width != active.width) &&
                               !(preference.height && *preference.height != active.height) &&
                               !(preference.fourCC && *preference.fourCC != active.fourCC) &&
                               !(preference.frameRate && std::abs(*preference.frameRate - rate) > 0.5);
    {
        std::lock_guard guard(m_stateLock);
        m_activeFormat = active;
    }
    logLine(descriptor().displayName + " -> " + label(active) + " [" + active.fourCC + "]" +
            (active.matchedPreference ? std::string() : lookedUp(" (KHÁC yêu cầu)")));
}

// ---------------------------------------------------------------------------------------------
// constant frame rate

void AVFoundationSource::lockFrameRate(Run& run) {
    // Runs on the capture thread right after streaming has begun. Without a wanted interval the
    // exposure setting is left alone as well.
    std::optional<FrameInterval> wanted;
    {
        std::lock_guard guard(m_stateLock);
        wanted = m_wantedFrameInterval;
    }
    if (!wanted) return;
    const std::string& name = descriptor().displayName;
    V4l2Device& device = *m_device;

    // UVC drivers refuse S_PARM while streaming; the interval set before streaming usually
    // stands, so it is only set again when it does not.
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Compares the fractions by cross-multiplying, so equal rates match in different terms: 1/30
    // against 1000/30000 gives 30000 on both sides. The 64-bit products cannot overflow from
    // 32-bit factors.
    const bool current = device.ioctl(run.fd, VIDIOC_G_PARM, &parm) >= 0 &&
                         uint64_t(parm.parm.capture.timeperframe.numerator) * wanted->denominator ==
                             uint64_t(parm.parm.capture.timeperframe.denominator) * wanted->numerator;
    if (!current) {
        parm = {};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe = {wanted->numerator, wanted->denominator};
        runCatching(formatText(lookedUp("đặt tần số tối thiểu cho %@"), {name}),
                    device.ioctl(run.fd, VIDIOC_S_PARM, &parm), CameraStep::streaming);
    }

    // Exposure may not lengthen frames: the camera keeps the rate constant.
    v4l2_control control{};
    control.id = V4L2_CID_EXPOSURE_AUTO_PRIORITY;
    control.value = 0;
    const int result = device.ioctl(run.fd, VIDIOC_S_CTRL, &control);
    const std::string prefix = name + " giữ tần số cố định (UVC): ";
    if (result >= 0) {
        logLine(prefix + "đã đặt");
    } else {
        const bool absent = result == -EINVAL || result == -ENOTTY;
        // Two flags, one for a control the camera lacks and one for other refusals, so each kind
        // is logged once per source rather than at every start.
        bool& logged = absent ? m_loggedPriorityAbsent : m_loggedPriorityRefused;
        if (!logged) logLine(prefix + "không hỗ trợ (" + std::to_string(result) + ")");
        logged = true;
    }
    // The interval may have changed since selectFormat, so the published format is read once more.
    readBackActiveFormat(run);
}

// ---------------------------------------------------------------------------------------------
// capture thread

bool AVFoundationSource::startStreaming(Run& run) {
    // Tries STREAMON at most twice. A vanished device fails at once, as a retry could not help;
    // any other refusal gets one pause and a second attempt. False means the loop must not run,
    // whether because of a failure or a stop.
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    int result = m_device->ioctl(run.fd, VIDIOC_STREAMON, &type);
    if (result >= 0) {
        run.streaming = true;
        return true;
    }
    if (result == -ENODEV || result == -EIO) {  // unplugged between configuring and streaming
        if (!run.stopping())
            deliverFailure(cameraError(-result, CameraStep::streaming, descriptor().displayName, "VIDIOC_STREAMON"));
        return false;
    }
    const double deadline = m_clock->now() + startRetryPause;
    logLine("startRunning bị từ chối: " + errnoText(-result) + " — thử lại");
    // A stop ends the pause early and returns without a failure, since the caller asked for the
    // end.
    if (!run.pauseUntil(deadline)) return false;
    result = m_device->ioctl(run.fd, VIDIOC_STREAMON, &type);
    if (result >= 0) {
        run.streaming = true;
        return true;
    }
    logLine("startRunning vẫn bị từ chối: " + errnoText(-result));
    if (!run.stopping()) deliverFailure(std::make_exception_ptr(SourceError(SourceError::Kind::runtimeFailure)));
    return false;
}

void AVFoundationSource::countDrop(DropKind kind, uint64_t count, const char* reason) {
    // Called only on the capture thread. The counters are atomic because drops() reads them from
    // other threads.
    std::atomic<uint64_t>* counter = nullptr;
    switch (kind) {
        case DropKind::lost: counter = &m_lost; break;
        case DropKind::shortBuffer: counter = &m_shortBuffer; break;
        case DropKind::oversized: counter = &m_oversized; break;
        case DropKind::undecodable: counter = &m_undecodable; break;
        case DropKind::noBuffer: counter = &m_noBuffer; break;
    }
    counter->fetch_add(count, std::memory_order_relaxed);
    m_dropsSinceLog += count;
    const double now = m_clock->now();
    // Logs the first drop at once, then gathers. If five more follow within dropLogInterval and
    // another comes after it, that one logs six, with its own reason standing for them all.
    if (m_lastDropLog && now - *m_lastDropLog <= dropLogInterval) return;
    m_lastDropLog = now;
    logLine(descriptor().displayName + " bỏ " + std::to_string(m_dropsSinceLog) + " khung (lý do: " + reason + ")");
    m_dropsSinceLog = 0;
}

void AVFoundationSource::captureLoop(const std::shared_ptr<Run>& runHandle) {
    t_captureThreadOf = this;
    // Linux allows 15 characters plus the terminator, which this name fills exactly; a longer one
    // would be refused.
    pthread_setname_np(pthread_self(), "veltrin.capture");
    Run& run = *runHandle;
    V4l2Device& device = *m_device;
    // Errors met while stopping are kept quiet. Otherwise a failure ends the loop, and the run
    // stays in m_run until stop() releases it.
    auto fail = [&](int errorNumber, const char* call) {
        if (!run.stopping())
            deliverFailure(cameraError(errorNumber, CameraStep::streaming, descriptor().displayName, call));
    };

    if (!startStreaming(run) || run.stopping()) return;
    lockFrameRate(run);

    while (!run.stopping()) {
        const int events = device.poll(run.fd, POLLIN, run.wakeFd, -1);
        // Tested right after waking, because the wake-up descriptor also ends the poll and the
        // node must not be touched after a stop.
        if (run.stopping()) return;
        if (events < 0) return fail(-events, "poll");
        // Error events go on to the dequeue too, whose result tells more precisely what happened.
        if (!(events & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) continue;

        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        const int dequeued = device.ioctl(run.fd, VIDIOC_DQBUF, &buffer);
        if (dequeued == -EAGAIN) {
            // Ready by poll's word and yet nothing to take: a node in error. Unplugged cameras
            // say so with POLLERR; report it once rather than spin.
            if (events & (POLLERR | POLLHUP | POLLNVAL)) return fail(ENODEV, "poll");
            continue;
        }
        if (dequeued < 0) return fail(-dequeued, "VIDIOC_DQBUF");
        if (buffer.index >= run.buffers.size()) continue;  // not one of ours: nothing to give back

        // If 10 was expected and 13 arrives, frames 10, 11 and 12 are lost. A number below the
        // expected one, or a jump of 1048576 or more, is taken as a restarted counter and not
        // counted.
        if (run.expectedSequence && buffer.sequence > *run.expectedSequence &&
            buffer.sequence - *run.expectedSequence < (1u << 20))
            countDrop(DropKind::lost, buffer.sequence - *run.expectedSequence, "FrameWasLate");
        run.expectedSequence = buffer.sequence + 1;

        // Convert into a buffer of our own copier, then hand the driver's buffer straight back:
        // nothing downstream ever sees memory the driver fills again. Without a buffer the
        // frame is dropped, as the driver's own buffer is neither BGRA nor ours to pass on.
        PixelBufferRef frame;
        const CameraFrameConverter::Layout& layout = run.converter->layout();
        // The driver marks data it could not receive properly. The frame is not converted, but its
        // buffer still goes through the requeue below.
        if (buffer.flags & V4L2_BUF_FLAG_ERROR) {
            countDrop(DropKind::undecodable, 1, "Undecodable");
        } else if (!(frame = m_ownCopier.acquire(layout.width, layout.height, PixelFormat::bgra))) {
            countDrop(DropKind::noBuffer, 1, "OutOfBuffers");
        } else {
            const auto outcome = run.converter->convert(
                static_cast<const uint8_t*>(run.buffers[buffer.index].address), buffer.bytesused, *frame);
            switch (outcome) {
                case CameraFrameConverter::Outcome::converted: break;
                case CameraFrameConverter::Outcome::shortBuffer: countDrop(DropKind::shortBuffer, 1, "ShortBuffer"); break;
                case CameraFrameConverter::Outcome::oversized: countDrop(DropKind::oversized, 1, "Oversized"); break;
                case CameraFrameConverter::Outcome::undecodable: countDrop(DropKind::undecodable, 1, "Undecodable"); break;
            }
            // Lets go of a buffer that may be only partly written, and leaves frame empty so that
            // the delivery below is skipped.
            if (outcome != CameraFrameConverter::Outcome::converted) frame.reset();
        }
        // Dropped frames come through here as well. Any buffer not handed back is lost to the
        // driver, and after a few of them it would have nothing left to fill.
        v4l2_buffer requeue{};
        requeue.index = buffer.index;
        requeue.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        requeue.memory = V4L2_MEMORY_MMAP;
        if (const int queued = device.ioctl(run.fd, VIDIOC_QBUF, &requeue); queued < 0)
            return fail(-queued, "VIDIOC_QBUF");
        // Delivered last, so a slow handler does not keep a driver buffer. The time is the clock's
        // at delivery, not the driver's timestamp. The handler may call stop(), which the loop
        // condition then sees.
        if (frame && !run.stopping()) deliverFrame(frame, m_clock->now());
    }
}

}  // namespace veltrin
