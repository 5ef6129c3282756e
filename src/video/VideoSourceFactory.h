#pragma once
// The one place that decides which source class serves a kind. Only the shared source
// registry calls it; each kind is one case, so a new source class is one line here.

#include <cstdint>
#include <memory>

#include "video/VideoSource.h"
#include "video/model/FormatPreference.h"
#include "video/model/SourceDescriptor.h"

namespace veltrin {

/// What a source needs beyond its descriptor: the camera's capture format.
struct SourceOptions {
    FormatPreference formatPreference;
    int64_t maxPixels = 0;  ///< the largest width x height a camera may choose
};

/// A new, stopped source for `descriptor`. Throws SourceError when the kind has no source:
/// deviceNotFound for a screen, serverNotFound for the file kind while it is not built in.
/// A camera gets the options' capture format.
std::shared_ptr<VideoSource> makeVideoSource(const SourceDescriptor& descriptor, const SourceOptions& options);

}  // namespace veltrin
