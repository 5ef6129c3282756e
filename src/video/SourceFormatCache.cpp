/*
 * Builds a map from source id to picker rows in refresh() and hands out copies of those rows in
 * formats(), holding the lock just for the short steps.
 */
#include "video/SourceFormatCache.h"

#include "video/AVFoundationSource.h"

namespace veltrin {

SourceFormatCache& SourceFormatCache::shared() {
    static SourceFormatCache cache(
        [](const std::string& identifier) { return AVFoundationSource::deviceFormats(identifier); });
    return cache;
}

SourceFormatCache::SourceFormatCache(DeviceFormatLookup lookup) : m_lookup(std::move(lookup)) {}

// The cached rows stay as they are until the next refresh().
void SourceFormatCache::setDeviceFormatLookup(DeviceFormatLookup lookup) {
    std::lock_guard guard(m_lock);
    m_lookup = std::move(lookup);
}

void SourceFormatCache::refresh(const std::vector<SourceDescriptor>& sources) {
    DeviceFormatLookup lookup;
    {
        // Works on a copy of the lookup, so one set during a refresh counts from the next refresh
        // on.
        std::lock_guard guard(m_lock);
        lookup = m_lookup;
    }
    std::map<std::string, std::vector<SourceFormat>> storage;
    for (const SourceDescriptor& source : sources) {
        if (source.kind != SourceKind::avfoundation) continue;
        storage[source.id()] = lookup ? SourceCapabilities::formats(lookup(source.identifier))
                                      : std::vector<SourceFormat>{};
    }
    for (const SourceDescriptor& source : sources) {
        if (source.kind != SourceKind::avfoundation) storage[source.id()] = {};
    }
    // The new map is complete before it is moved in; if the lookup throws, the old rows remain.
    std::lock_guard guard(m_lock);
    m_storage = std::move(storage);
}

std::vector<SourceFormat> SourceFormatCache::formats(const SourceDescriptor& source) const {
    std::lock_guard guard(m_lock);
    const auto found = m_storage.find(source.id());
    return found == m_storage.end() ? std::vector<SourceFormat>{} : found->second;
}

}  // namespace veltrin
