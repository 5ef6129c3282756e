/*
 * Turns a descriptor's kind into the matching source object, handed back through the base class
 * and not started.
 */
#include "video/VideoSourceFactory.h"

#include "video/AVFoundationSource.h"
#include "video/MediaFileSource.h"
#include "video/NDISource.h"
#include "video/SyphonSource.h"

namespace veltrin {

std::shared_ptr<VideoSource> makeVideoSource(const SourceDescriptor& descriptor, const SourceOptions& options) {
    switch (descriptor.kind) {
        case SourceKind::avfoundation: {
            auto camera = std::make_shared<AVFoundationSource>(descriptor);
            // Set before the camera is handed out, while it is still stopped, because the format
            // applies to the next start().
            camera->setCaptureFormat(options.formatPreference, options.maxPixels);
            return camera;
        }
        case SourceKind::ndi:
            return std::make_shared<NDISource>(descriptor);
        case SourceKind::syphon:
            return std::make_shared<SyphonSource>(descriptor);
        case SourceKind::media:
            return std::make_shared<MediaFileSource>(descriptor);
        case SourceKind::screen:
            throw SourceError(SourceError::Kind::deviceNotFound, descriptor.displayName);
    }
    // Reached only by a kind value that no case names; the function must not end without a result.
    throw SourceError(SourceError::Kind::deviceNotFound, descriptor.displayName);
}

}  // namespace veltrin
