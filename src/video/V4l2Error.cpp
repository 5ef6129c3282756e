/*
 * Turns the errno of a failed camera call into an exception_ptr that is returned, not thrown, so
 * the caller decides when to raise it.
 */
#include "video/V4l2Error.h"

#include <cerrno>
#include <cstring>

#include "video/SourceError.h"

namespace veltrin {

std::exception_ptr cameraError(int errorNumber, CameraStep step, const std::string& displayName,
                               std::string_view call) {
    using Kind = SourceError::Kind;
    switch (errorNumber) {
        case ENOENT: return std::make_exception_ptr(SourceError(Kind::deviceNotFound, displayName));
        case EACCES:
        case EPERM: return std::make_exception_ptr(SourceError(Kind::cameraNotAuthorized, displayName));
        case EBUSY: return std::make_exception_ptr(SourceError(Kind::inUseByAnotherApp, displayName));
        case ENODEV:
            // A device that vanishes mid-stream was found earlier, so the loss is reported as a
            // disconnection and without the name.
            return std::make_exception_ptr(step == CameraStep::streaming
                                               ? SourceError(Kind::disconnected)
                                               : SourceError(Kind::deviceNotFound, displayName));
        case EIO:
            if (step == CameraStep::streaming) return std::make_exception_ptr(SourceError(Kind::disconnected));
            // Outside streaming EIO leaves the switch for the general failure below, which keeps
            // the errno and puts the call in front of the system's text, as in "VIDIOC_S_FMT:
            // Input/output error".
            break;
        default: break;
    }
    char buffer[256] = {};
    // The GNU strerror_r returns its text, which may or may not be the buffer.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    return std::make_exception_ptr(SourceFailure("V4L2", errorNumber, std::string(call) + ": " + text));
}

}  // namespace veltrin
