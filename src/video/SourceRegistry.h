#pragma once
// Finding the video sources that can be chosen right now: cameras and capture cards, other
// programs' frame-sharing servers, the user's media files and NDI senders. Every call looks
// afresh and keeps nothing. The system's own outputs and virtual cameras carry the product
// name "Veltrin" (exactly so spelled; the test is case-sensitive) and are left out.
//
// discoverAll() lists, in this order, the cameras, the frame-sharing servers, the media
// library's files and the NDI senders, each group in the order its source gives. Looking for
// NDI senders waits up to ndiWaitMs for the network, so it never runs on the caller's thread:
// discoverAll() does the whole scan on the discovery thread ("com.ordwell.veltrin.discovery")
// and hands the list to its completion there, while the NDI wait runs beside the other
// groups. A group that cannot be listed (no NDI runtime, no frame-sharing backend, no
// cameras) is empty; the others still come.
//
// Cameras: the /dev/video* nodes that capture video (metadata and output-only nodes are not
// cameras), in node order, named by the driver's card name and identified by their stable key
// (the /dev/v4l/by-id link, else the bus information; see V4l2Modes.h), so a camera keeps its
// identity across replugging. Two cameras of the same model appear twice, told apart by key.
//
// Where each group comes from is a Listings value, so tests (and the self test) can put any
// listing in place of a real one.
//
// Threads: every call is reentrant and may come from any thread; discoverAVFoundation(),
// discoverSyphon(), discoverNDI() and discoverAllNow() block their caller (discoverNDI() and
// discoverAllNow() up to ndiWaitMs) and belong off the window's thread.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "video/V4l2Device.h"
#include "video/framesharing/SYBSyphon.h"
#include "video/model/SourceDescriptor.h"

namespace veltrin {

class SourceRegistry {
public:
    static constexpr uint32_t ndiWaitMs = 1500;
    static constexpr const char* productName = "Veltrin";

    using Listing = std::function<std::vector<SourceDescriptor>()>;
    using Completion = std::function<void(std::vector<SourceDescriptor>)>;

    /// Where the four groups come from; an empty listing gives an empty group.
    struct Listings {
        Listing cameras;
        Listing frameSharing;
        Listing media;
        Listing ndi;
    };

    /// The real listings: discoverAVFoundation, discoverSyphon, MediaLibrary::load and
    /// discoverNDI.
    static Listings production();

    /// The cameras and capture cards attached now (kind avfoundation, stable key, card name).
    /// A node that cannot be opened or asked is left out.
    static std::vector<SourceDescriptor> discoverAVFoundation(V4l2Device& device = *V4l2Device::system());
    /// Other programs' frame-sharing servers; empty while no frame-sharing backend is there.
    static std::vector<SourceDescriptor> discoverSyphon();
    /// NDI senders on the network, waiting up to ndiWaitMs; empty without an NDI runtime.
    static std::vector<SourceDescriptor> discoverNDI();

    /// Scans every group on the discovery thread and calls `completion` there with the list.
    /// Returns at once.
    static void discoverAll(Completion completion, Listings listings = production());
    /// The same scan on the calling thread (which it blocks up to about ndiWaitMs).
    static std::vector<SourceDescriptor> discoverAllNow(const Listings& listings = production());

    /// Frame-sharing servers as sources: servers without an identifier and servers of an
    /// application whose name holds the product name are left out; the display name is the
    /// application name ("?" when unknown), with " — " and the server name when it has one.
    static std::vector<SourceDescriptor> sharingDescriptors(const std::vector<SYBSyphon::ServerEntry>& servers);
    /// NDI sender names as sources (the name is identifier and display name); empty names and
    /// names holding the product name are left out.
    static std::vector<SourceDescriptor> ndiDescriptors(const std::vector<std::string>& names);
};

}  // namespace veltrin
