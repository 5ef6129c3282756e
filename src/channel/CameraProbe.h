#pragma once
// What a channel asks about a camera while it recovers: is the device attached, may this
// process open it, does another program use it.
//
// On Linux camera access is the device node's permission (the `video` group): a node that
// refuses to open with EACCES or EPERM is "denied", and a later successful open is the grant.
// There is no system prompt, so the system probe never answers notDetermined or restricted;
// fakes give every state. V4L2 cannot tell whether another program streams from a node
// without disturbing it, so the system probe answers "not in use" and the waiting channel
// falls back on its trigger rules.
//
// Threads: every call is [[thread_safe]] and may touch the device folder; channels call it on
// their work queues only.

#include <memory>

#include "video/model/SourceDescriptor.h"

namespace veltrin {

class V4l2Device;

class CameraProbe {
public:
    enum class Authorization { notDetermined, restricted, denied, authorized };

    virtual ~CameraProbe() = default;

    virtual Authorization authorization(const SourceDescriptor& camera) = 0;
    /// The device of `camera` is attached (whether or not it may be opened).
    virtual bool isPresent(const SourceDescriptor& camera) = 0;
    virtual bool isInUseByAnotherApplication(const SourceDescriptor& camera) = 0;
    /// Asks the system for access once when the status is notDetermined; nothing here.
    virtual void requestAccessIfNeeded() {}

    /// The V4L2 probe over `device` (null: V4l2Device::system()).
    static std::shared_ptr<CameraProbe> system(std::shared_ptr<V4l2Device> device = nullptr);
};

}  // namespace veltrin
