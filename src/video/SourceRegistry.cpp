#include "video/SourceRegistry.h"

#include <cstring>
#include <future>
#include <memory>

#include "base/SerialQueue.h"
#include "base/Utf8.h"
#include "video/NDIBridge.h"
#include "video/V4l2Modes.h"
#include "video/model/MediaLibrary.h"

namespace veltrin {

namespace {

bool namesProduct(const std::string& text) { return text.find(SourceRegistry::productName) != std::string::npos; }

/// A group that cannot be listed is empty; it never takes the others down with it.
std::vector<SourceDescriptor> run(const SourceRegistry::Listing& listing) {
    if (!listing) return {};
    try {
        return listing();
    } catch (...) {
        return {};
    }
}

SerialQueue& discoveryQueue() {
    // Lives as long as the process: a scan queued at exit is discarded, one under way ends
    // within the NDI wait.
    static auto* queue = new SerialQueue("com.ordwell.veltrin.discovery");
    return *queue;
}

}  // namespace

SourceRegistry::Listings SourceRegistry::production() {
    return {[] { return discoverAVFoundation(); }, [] { return discoverSyphon(); }, [] { return MediaLibrary::load(); },
            [] { return discoverNDI(); }};
}

std::vector<SourceDescriptor> SourceRegistry::discoverAVFoundation(V4l2Device& device) {
    std::vector<SourceDescriptor> cameras;
    for (const V4l2CaptureNode& node : listCaptureNodes(device)) {
        if (namesProduct(node.card)) continue;  // our own virtual cameras
        cameras.push_back({SourceKind::avfoundation, node.key, cleanName(node.card)});
    }
    return cameras;
}

std::vector<SourceDescriptor> SourceRegistry::discoverSyphon() {
    if (!SYBSyphon::loadFramework()) return {};
    return sharingDescriptors(SYBSyphon::serverList());
}

std::vector<SourceDescriptor> SourceRegistry::discoverNDI() {
    if (!ndb_load()) return {};
    // The caller's-buffer form of the finder: a scan running at the same time cannot change
    // the names between counting and reading them.
    std::vector<char> slots(size_t(ndi::maxFoundSources) * ndi::nameSlotBytes, '\0');
    const int count = ndb_find_sources_copy(ndiWaitMs, slots.data(), ndi::maxFoundSources);
    std::vector<std::string> names;
    for (int i = 0; i < count && i < ndi::maxFoundSources; ++i) {
        const char* slot = slots.data() + size_t(i) * ndi::nameSlotBytes;
        names.emplace_back(slot, strnlen(slot, ndi::nameSlotBytes));
    }
    return ndiDescriptors(names);
}

void SourceRegistry::discoverAll(Completion completion, Listings listings) {
    discoveryQueue().async([completion = std::move(completion), listings = std::move(listings)] {
        auto found = discoverAllNow(listings);
        if (completion) completion(std::move(found));
    });
}

std::vector<SourceDescriptor> SourceRegistry::discoverAllNow(const Listings& listings) {
    // The NDI wait runs beside the other groups instead of after them.
    std::future<std::vector<SourceDescriptor>> senders = std::async(std::launch::async, [&] { return run(listings.ndi); });
    std::vector<SourceDescriptor> all;
    for (const Listing* listing : {&listings.cameras, &listings.frameSharing, &listings.media}) {
        auto group = run(*listing);
        all.insert(all.end(), group.begin(), group.end());
    }
    auto ndi = senders.get();
    all.insert(all.end(), ndi.begin(), ndi.end());
    return all;
}

std::vector<SourceDescriptor> SourceRegistry::sharingDescriptors(const std::vector<SYBSyphon::ServerEntry>& servers) {
    std::vector<SourceDescriptor> sources;
    for (const SYBSyphon::ServerEntry& server : servers) {
        if (server.uuid.empty()) continue;
        const std::string app = server.appName.empty() ? "?" : server.appName;
        if (namesProduct(app)) continue;
        sources.push_back(
            {SourceKind::syphon, server.uuid, cleanName(server.name.empty() ? app : app + " — " + server.name)});
    }
    return sources;
}

std::vector<SourceDescriptor> SourceRegistry::ndiDescriptors(const std::vector<std::string>& names) {
    std::vector<SourceDescriptor> sources;
    for (const std::string& name : names) {
        if (name.empty() || namesProduct(name)) continue;
        // The identifier stays the sender's exact name, which the receiver connects to; the
        // name shown is cleaned of what a sender on the network may put in it.
        sources.push_back({SourceKind::ndi, name, cleanName(name)});
    }
    return sources;
}

}  // namespace veltrin
