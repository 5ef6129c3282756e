#pragma once
// What "--recordcam" and "--keytest" share: the mode's log (standard output and a file
// rewritten whole after every line), their arguments (seconds, a path with "~", a camera
// name), and the camera: finding the capture nodes, choosing one by name, reading its
// modes and setting one before the camera source opens it.
//
// Threads: ModeLog is [[thread_safe]] (lines never interleave); the rest runs on the mode's
// thread. Errors: nothing throws; what cannot be done is said by the result.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "testmodes/Recorder.h"
#include "video/V4l2Device.h"
#include "video/V4l2Modes.h"

namespace veltrin::TestCamera {

class ModeLog {
public:
    ModeLog(std::ostream& out, std::filesystem::path file) : m_out(out), m_file(std::move(file)) {}
    /// Prints the text's lines (other control characters written out), flushes, and rewrites
    /// the file with every line so far; a failed write changes nothing else.
    void log(const std::string& text);

private:
    std::mutex m_lock;
    std::ostream& m_out;
    std::filesystem::path m_file;
    std::string m_text;
};

/// What a camera mode takes from its surroundings; what is left empty is the real one.
struct CameraServices {
    std::shared_ptr<Clock> clock;
    /// Waits until the clock reads `dueTime` (seconds); null: sleeps on the real clock.
    std::function<void(double dueTime)> sleepUntil;
    std::shared_ptr<V4l2Device> device;
    std::ostream* out = nullptr;  ///< null: standard output
    /// Called on the capture thread once a camera frame was handled and the recorder took it
    /// (tests pace their camera with it). Null in a real run: the capture thread never waits.
    std::function<void()> afterFrame;
    double flushLimit = RecordCam::Recorder::defaultFlushLimit;

    /// Fills every empty piece with the real one.
    void complete();
    std::ostream& output() const;
};

/// Sleeps on the monotonic clock until `dueTime` (at most a day).
void sleepUntilOnClock(const Clock& clock, double dueTime);

/// Logs "Camera: " and the cameras' names, then picks one (chooseCamera); without any logs
/// "FAIL không có camera".
std::optional<V4l2CaptureNode> findCamera(V4l2Device& device, const std::string& query,
                                          const RecordCam::LogFunction& log);

/// Waits `seconds` on the services' clock in slices of 0.1 s, calling `afterSlice` after each.
void runFor(const CameraServices& services, double seconds, const std::function<void()>& afterSlice = {});

/// Seconds to run: a decimal number spanning the whole text, finite, from 0 to a day; none
/// for anything else (the mode then takes its default).
std::optional<double> parseSeconds(std::string_view text);

/// A leading "~" (alone or before "/") becomes the user's home folder.
std::filesystem::path expandTilde(const std::string& path);

/// The arguments after the first `switchWord`; none when fewer than two follow it.
struct Arguments {
    double seconds = 0.0;
    std::filesystem::path path;
    std::string nameQuery;  ///< lower-cased; empty for none
};
std::optional<Arguments> parseArguments(const std::vector<std::string>& arguments, std::string_view switchWord,
                                        double defaultSeconds);

/// "Camera: " and the cameras' names joined with " | ".
std::string cameraLine(const std::vector<V4l2CaptureNode>& cameras);

/// The camera whose name contains the query (any case); else the first external (USB)
/// camera; else the first one; none without cameras.
std::optional<V4l2CaptureNode> chooseCamera(const std::vector<V4l2CaptureNode>& cameras, const std::string& query);

/// The modes of a camera, read through a descriptor of its own; empty when it cannot be opened.
std::vector<V4l2Mode> readModes(V4l2Device& device, const std::string& path);

/// The highest rate among a mode's interval ranges (0 without one), and the first range that has it.
double maxRate(const V4l2Mode& mode, const V4l2IntervalRange** fastest = nullptr);

/// Sets a mode at its highest rate on the camera; false, setting nothing more, when the
/// camera cannot be opened or refuses the format (another program holds it).
bool applyMode(V4l2Device& device, const std::string& path, const V4l2Mode& mode);

}  // namespace veltrin::TestCamera
