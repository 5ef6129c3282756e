#pragma once
// What a camera reports when a call into its V4L2 device fails: the errno of the call mapped
// to the input layer's words where the user can act on it, else passed on as it came.
//
//   errno             while opening or configuring      while streaming
//   ENOENT            deviceNotFound(name)              deviceNotFound(name)
//   EACCES, EPERM     cameraNotAuthorized(name)         cameraNotAuthorized(name)
//   EBUSY             inUseByAnotherApp(name)           inUseByAnotherApp(name)
//   ENODEV            deviceNotFound(name)              disconnected
//   EIO               SourceFailure                     disconnected
//   anything else     SourceFailure("V4L2", errno, "<call>: <strerror>")

#include <exception>
#include <string>
#include <string_view>

namespace veltrin {

enum class CameraStep { configuring, streaming };

/// The error for `call` failing with `errorNumber` (a positive errno) at `step`, for the
/// camera shown as `displayName`.
std::exception_ptr cameraError(int errorNumber, CameraStep step, const std::string& displayName,
                               std::string_view call);

}  // namespace veltrin
