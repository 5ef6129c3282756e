#pragma once
// "--recordcam <seconds> <movie> [camera name]": records one camera, without a window, for
// the given seconds into an H.264 movie (RecordCam::Recorder), reporting on standard output
// and in "<movie>.log" (rewritten whole after every line). The camera is chosen by name, else
// the first USB camera, else the first; its mode is the one whose pixel count is nearest
// 1920×1080, then the highest rate, set before the camera source opens it at that rate.
//
// Exit codes: 0 at least one frame recorded, 1 a failure or no frame (after a "FAIL" line,
// or the "XONG" line with 0 frames), 2 usage. Seconds that are not a number from 0 to a day
// record 30 s; the run is timed on the monotonic clock.
//
// Threads: the mode runs on the calling thread; frames arrive on the camera's capture thread
// and go straight to the recorder, whose threads convert and encode them.

#include <iosfwd>
#include <string>
#include <vector>

#include "testmodes/TestCamera.h"

namespace veltrin::RecordCam {

inline constexpr char usageText[] = "dùng: Veltrin --recordcam <giây> <file .mov> [tên camera]";

using Services = TestCamera::CameraServices;

int run(const std::vector<std::string>& arguments, const Services& services = {});

/// run(), then ends the process with its exit code. Never returns.
[[noreturn]] void runAndExit(const std::vector<std::string>& arguments);

}  // namespace veltrin::RecordCam
