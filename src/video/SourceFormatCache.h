#pragma once
// The format lists of the known cameras, kept for the settings panel.
//
// refresh() runs after each source rescan, off the main thread: it asks the device lookup
// (the camera layer's, for the shared cache) for every camera's formats outside the lock and then
// replaces the whole map, so sources that left the list disappear. formats() is a lookup
// under the same lock, cheap enough for the main thread.
//
// Threads: every member is [[thread_safe]]; the lookup runs on the thread that calls refresh().

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "video/SourceCapabilities.h"
#include "video/model/SourceDescriptor.h"
#include "video/model/SourceFormat.h"

namespace veltrin {

class SourceFormatCache {
public:
    /// The formats of the camera with this identifier; empty when no such device is attached.
    using DeviceFormatLookup = std::function<std::vector<DeviceFormat>(const std::string& identifier)>;

    /// The process-wide cache, created on first use, asking the kernel's cameras.
    static SourceFormatCache& shared();

    explicit SourceFormatCache(DeviceFormatLookup lookup = {});
    SourceFormatCache(const SourceFormatCache&) = delete;
    SourceFormatCache& operator=(const SourceFormatCache&) = delete;

    void setDeviceFormatLookup(DeviceFormatLookup lookup);

    /// Rebuilds the cache for exactly these sources: cameras get their grouped formats,
    /// every other kind an empty list.
    void refresh(const std::vector<SourceDescriptor>& sources);
    /// The cached rows of `source`, or empty when it is not cached.
    std::vector<SourceFormat> formats(const SourceDescriptor& source) const;

private:
    mutable std::mutex m_lock;  // guards both members
    DeviceFormatLookup m_lookup;
    std::map<std::string, std::vector<SourceFormat>> m_storage;
};

}  // namespace veltrin
