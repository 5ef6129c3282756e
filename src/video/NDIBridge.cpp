#include "video/NDIBridge.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "base/Utf8.h"
#include "i18n/Texts.h"
#include "video/NDIRuntimeInterface.h"

using namespace veltrin;

namespace {

// Rows wider than this are refused: no frame we send or accept has that much padding.
constexpr size_t maxStride = size_t(8) * ndi::maxDimension;

struct Runtime {
    ndi::InitializeFn initialize = nullptr;
    ndi::SendCreateFn sendCreate = nullptr;
    ndi::SendDestroyFn sendDestroy = nullptr;
    ndi::SendVideoFn sendVideo = nullptr;
    ndi::FindCreateFn findCreate = nullptr;
    ndi::FindWaitForSourcesFn findWaitForSources = nullptr;
    ndi::FindGetCurrentSourcesFn findGetCurrentSources = nullptr;
    ndi::RecvCreateV3Fn recvCreate = nullptr;
    ndi::RecvDestroyFn recvDestroy = nullptr;
    ndi::RecvCaptureV2Fn recvCapture = nullptr;
    ndi::RecvFreeVideoV2Fn recvFreeVideo = nullptr;
    // Optional: without them sends are synchronous from one buffer and the count is -1.
    ndi::SendGetNoConnectionsFn sendGetNoConnections = nullptr;
    ndi::SendVideoFn sendVideoAsync = nullptr;
};

// Written only under `lock` during the one load; readers outside the lock look at it only
// after `published` (release after the last write), so they never see a half-written text.
struct Loader {
    std::mutex lock;
    bool attempted = false;
    bool loaded = false;
    void* library = nullptr;
    char path[1024] = {};
    char error[512] = {};
    Runtime runtime;
    std::atomic<bool> published{false};
};

Loader& loader() {
    static Loader* instance = new Loader;  // lives for the process: the runtime is never unloaded
    return *instance;
}

struct Finder {
    std::mutex lock;
    ndi::FindInstance instance = nullptr;
    char names[ndi::maxFoundSources][ndi::nameSlotBytes] = {};
    int count = 0;
};

Finder& finder() {
    static Finder* instance = new Finder;
    return *instance;
}

struct Sender {
    ndi::SendInstance instance = nullptr;
    uint8_t* buffers[2] = {nullptr, nullptr};
    size_t capacities[2] = {0, 0};
    int index = 0;
};

struct Receiver {
    ndi::RecvInstance instance = nullptr;
    ndi::VideoFrameV2 frame;
    bool held = false;
    char name[ndi::nameSlotBytes] = {};  // the runtime's connection settings point here
    std::string lastRefusal;             // the kind of refusal last logged
};

// Copies `text` cut to the slot's 255 bytes, never inside a character: a name cut in the
// middle of one is no longer UTF-8.
void copyName(char* slot, const char* text) {
    const size_t length = veltrin::utf8PrefixLength(std::string_view(text, strnlen(text, ndi::nameSlotBytes)),
                                                    ndi::nameSlotBytes - 1);
    std::memcpy(slot, text, length);
    slot[length] = '\0';
}

void setText(char* target, size_t capacity, const char* text) {
    std::snprintf(target, capacity, "%s", text ? text : "");
}

template <class Fn> Fn bind(void* library, const char* name) {
    return reinterpret_cast<Fn>(dlsym(library, name));
}

bool bindRequired(Loader& state) {
    Runtime& r = state.runtime;
    void* lib = state.library;
    const auto require = [&](auto& slot, const char* name) {
        slot = bind<std::remove_reference_t<decltype(slot)>>(lib, name);
        if (slot) return true;
        setText(state.error, sizeof state.error, formatText(Texts::missingFunction, {name}).c_str());
        return false;
    };
    return require(r.initialize, "NDIlib_initialize") && require(r.sendCreate, "NDIlib_send_create") &&
           require(r.sendDestroy, "NDIlib_send_destroy") && require(r.sendVideo, "NDIlib_send_send_video_v2") &&
           require(r.findCreate, "NDIlib_find_create_v2") &&
           require(r.findWaitForSources, "NDIlib_find_wait_for_sources") &&
           require(r.findGetCurrentSources, "NDIlib_find_get_current_sources") &&
           require(r.recvCreate, "NDIlib_recv_create_v3") && require(r.recvDestroy, "NDIlib_recv_destroy") &&
           require(r.recvCapture, "NDIlib_recv_capture_v2") && require(r.recvFreeVideo, "NDIlib_recv_free_video_v2");
}

bool loadLocked(Loader& state) {
    char candidate[1200];
    const auto tryOpen = [&](const char* path) {
        if (!path || !*path) return false;
        dlerror();
        state.library = dlopen(path, RTLD_LOCAL | RTLD_NOW);
        if (!state.library) {
            setText(state.error, sizeof state.error, dlerror());
            return false;
        }
        setText(state.path, sizeof state.path, path);
        return true;
    };
    const auto tryFolder = [&](const char* variable, const char* file) {
        const char* folder = std::getenv(variable);
        if (!folder || !*folder) return false;
        const int length = std::snprintf(candidate, sizeof candidate, "%s/%s", folder, file);
        if (length < 0 || size_t(length) >= sizeof candidate) return false;  // too long to be a real folder
        return tryOpen(candidate);
    };
    const bool opened = tryFolder("NDI_RUNTIME_DIR_V6", "libndi.so.6") ||
                        tryFolder("NDI_RUNTIME_DIR_V5", "libndi.so.5") || tryOpen("libndi.so.6") ||
                        tryOpen("libndi.so.5");
    if (!opened) {
        if (!state.error[0]) setText(state.error, sizeof state.error, Texts::ndiNotFound.data());
        return false;
    }
    if (!bindRequired(state)) return false;  // the opened library stays open
    state.runtime.sendGetNoConnections =
        bind<ndi::SendGetNoConnectionsFn>(state.library, "NDIlib_send_get_no_connections");
    state.runtime.sendVideoAsync = bind<ndi::SendVideoFn>(state.library, "NDIlib_send_send_video_async_v2");
    if (!state.runtime.initialize()) {
        // A loader text from an earlier candidate of this search stays: it says more.
        if (!state.error[0]) {
            setText(state.error, sizeof state.error, Texts::ndiInitializeFailed.data());
        }
        return false;
    }
    state.error[0] = '\0';
    return true;
}

// The runtime's functions, once loaded; null otherwise.
const Runtime* runtime() {
    if (!ndb_load()) return nullptr;
    return &loader().runtime;
}

// The bridge's bounds on a frame's geometry, in size_t so no product overflows; rows hold
// `bytesPerPixel` bytes a pixel (of the luma plane, for NV12).
bool geometryFits(int width, int height, size_t stride, int bytesPerPixel) {
    return width > 0 && height > 0 && width <= ndi::maxDimension && height <= ndi::maxDimension &&
           stride >= size_t(width) * size_t(bytesPerPixel) && stride <= maxStride;
}

bool frameFits(int width, int height, size_t stride) { return geometryFits(width, height, stride, 4); }

// Bytes a pixel takes in the rows of a received format (the luma plane's, for NV12); 0 for a
// format the application cannot read.
int pixelBytes(int32_t fourCC) {
    switch (fourCC) {
    case ndi::fourCCBGRA:
    case ndi::fourCCBGRX: return 4;
    case ndi::fourCCUYVY: return 2;
    case ndi::fourCCNV12: return 1;
    default: return 0;
    }
}

// 'ABCD' for a printable code, else its number: the code comes from the runtime.
std::string fourCCText(int32_t fourCC) {
    char letters[4];
    for (int i = 0; i < 4; ++i) letters[i] = char((uint32_t(fourCC) >> (8 * i)) & 0xFF);
    if (std::all_of(letters, letters + 4, [](char c) { return c >= 0x20 && c < 0x7F; })) {
        return "'" + std::string(letters, 4) + "'";
    }
    char number[16];
    std::snprintf(number, sizeof number, "0x%08x", unsigned(fourCC));
    return number;
}

void unpremultiplyRow(uint8_t* row, int width) {
    for (int x = 0; x < width; ++x) {
        uint8_t* pixel = row + size_t(x) * 4;
        const unsigned alpha = pixel[3];
        if (alpha == 0 || alpha == 255) continue;
        for (int c = 0; c < 3; ++c) pixel[c] = uint8_t(std::min(255u, pixel[c] * 255u / alpha));
    }
}

void giveBack(Receiver& receiver) {
    if (!receiver.held) return;
    loader().runtime.recvFreeVideo(receiver.instance, &receiver.frame);
    receiver.held = false;
}

// Fills up to `max` 256-byte slots from the runtime's current list; -1 when there is no
// finder (creation failed: the next call tries again). Under the finder's lock.
int collectNames(const Runtime& r, Finder& state, uint32_t timeoutMs, bool wait, char* target, int max) {
    if (!state.instance) {
        const ndi::FindCreate settings{true, nullptr, nullptr};
        state.instance = r.findCreate(&settings);
        if (!state.instance) return -1;
    }
    if (wait) r.findWaitForSources(state.instance, timeoutMs);
    uint32_t available = 0;
    const ndi::Source* sources = r.findGetCurrentSources(state.instance, &available);
    int stored = 0;
    for (uint32_t i = 0; sources && i < available && stored < max; ++i) {
        if (!sources[i].name) continue;
        copyName(target + size_t(stored) * ndi::nameSlotBytes, sources[i].name);
        ++stored;
    }
    return stored;
}

}  // namespace

extern "C" {

bool ndb_load(void) {
    Loader& state = loader();
    std::lock_guard guard(state.lock);
    if (state.attempted) return state.loaded;
    state.attempted = true;
    state.loaded = loadLocked(state);
    state.published.store(true, std::memory_order_release);
    return state.loaded;
}

const char* ndb_loaded_path(void) {
    const Loader& state = loader();
    if (!state.published.load(std::memory_order_acquire) || !state.loaded) return nullptr;
    return state.path;
}

const char* ndb_last_error(void) {
    const Loader& state = loader();
    if (!state.published.load(std::memory_order_acquire) || !state.error[0]) return nullptr;
    return state.error;
}

void* ndb_sender_create(const char* name) {
    const Runtime* r = runtime();
    if (!r) return nullptr;
    const ndi::SendCreate settings{name, nullptr, false, false};
    ndi::SendInstance instance = r->sendCreate(&settings);
    if (!instance) return nullptr;
    auto* sender = new (std::nothrow) Sender;
    if (!sender) {
        r->sendDestroy(instance);
        return nullptr;
    }
    sender->instance = instance;
    return sender;
}

void ndb_sender_send_bgra(void* handle, const void* data, int width, int height, int stride, int fpsN, int fpsD,
                          bool unpremultiply) {
    auto* sender = static_cast<Sender*>(handle);
    if (!sender || !sender->instance || !data || stride < 0 || !frameFits(width, height, size_t(stride))) return;
    const Runtime& r = loader().runtime;  // a sender exists only after a successful load
    const size_t rowBytes = size_t(width) * 4;
    const size_t required = size_t(stride) * size_t(height);
    const int slot = sender->index;
    if (sender->capacities[slot] < required) {
        std::free(sender->buffers[slot]);
        sender->buffers[slot] = static_cast<uint8_t*>(std::malloc(required));
        sender->capacities[slot] = sender->buffers[slot] ? required : 0;
    }
    uint8_t* buffer = sender->buffers[slot];
    if (!buffer) return;  // this frame only
    const auto* source = static_cast<const uint8_t*>(data);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = buffer + size_t(y) * size_t(stride);
        std::memcpy(row, source + size_t(y) * size_t(stride), rowBytes);
        if (unpremultiply) unpremultiplyRow(row, width);
    }
    ndi::VideoFrameV2 frame;
    frame.xres = width;
    frame.yres = height;
    frame.fourCC = ndi::fourCCBGRA;
    frame.frameRateN = fpsN > 0 ? fpsN : 60000;
    frame.frameRateD = fpsD > 0 ? fpsD : 1001;
    frame.pictureAspectRatio = 0;
    frame.frameFormatType = ndi::frameFormatProgressive;
    frame.timecode = ndi::timecodeSynthesize;
    frame.data = buffer;
    frame.lineStrideInBytes = stride;
    frame.metadata = nullptr;
    frame.timestamp = 0;
    if (r.sendVideoAsync) {
        // The runtime may read this buffer until the next send on this sender: the next frame
        // goes into the other one.
        r.sendVideoAsync(sender->instance, &frame);
        sender->index = 1 - slot;
    } else {
        r.sendVideo(sender->instance, &frame);
    }
}

int ndb_sender_connections(void* handle) {
    auto* sender = static_cast<Sender*>(handle);
    if (!sender || !sender->instance) return -1;
    const Runtime& r = loader().runtime;
    if (!r.sendGetNoConnections) return -1;
    return r.sendGetNoConnections(sender->instance, 0);
}

void ndb_sender_destroy(void* handle) {
    auto* sender = static_cast<Sender*>(handle);
    if (!sender) return;
    const Runtime& r = loader().runtime;
    if (sender->instance) {
        if (r.sendVideoAsync) r.sendVideoAsync(sender->instance, nullptr);  // the runtime lets go of the last buffer
        r.sendDestroy(sender->instance);
    }
    std::free(sender->buffers[0]);
    std::free(sender->buffers[1]);
    delete sender;
}

int ndb_find_sources(uint32_t timeoutMs) {
    const Runtime* r = runtime();
    if (!r) return 0;
    Finder& state = finder();
    std::lock_guard guard(state.lock);
    const int stored = collectNames(*r, state, timeoutMs, true, &state.names[0][0], ndi::maxFoundSources);
    if (stored < 0) return 0;
    state.count = stored;
    return stored;
}

const char* ndb_find_source_name(int index) {
    // Discovery may refresh the table on another thread at any time: hand out a copy.
    thread_local char copy[ndi::nameSlotBytes];
    Finder& state = finder();
    std::lock_guard guard(state.lock);
    if (index < 0 || index >= state.count) return nullptr;
    std::memcpy(copy, state.names[index], sizeof copy);
    return copy;
}

int ndb_find_sources_copy(uint32_t timeoutMs, char* buffer, int max) {
    if (!buffer || max <= 0) return 0;
    const Runtime* r = runtime();
    if (!r) return 0;
    Finder& state = finder();
    std::lock_guard guard(state.lock);
    return std::max(0, collectNames(*r, state, timeoutMs, timeoutMs != 0, buffer, max));
}

void* ndb_receiver_create(const char* sourceName) {
    if (!sourceName) return nullptr;
    const Runtime* r = runtime();
    if (!r) return nullptr;
    auto* receiver = new (std::nothrow) Receiver;
    if (!receiver) return nullptr;
    copyName(receiver->name, sourceName);
    ndi::RecvCreateV3 settings;
    settings.sourceToConnectTo = ndi::Source{receiver->name, nullptr};
    settings.colorFormat = ndi::colorFormatBGRXBGRA;
    settings.bandwidth = ndi::bandwidthHighest;
    settings.allowVideoFields = false;
    settings.receiverName = nullptr;
    receiver->instance = r->recvCreate(&settings);
    if (!receiver->instance) {
        delete receiver;
        return nullptr;
    }
    return receiver;
}

int ndb_receiver_capture(void* handle, uint32_t timeoutMs, void** data, int* width, int* height, int* stride) {
    auto* receiver = static_cast<Receiver*>(handle);
    if (!receiver || !receiver->instance) return 0;
    const Runtime& r = loader().runtime;
    giveBack(*receiver);
    receiver->frame = ndi::VideoFrameV2{};
    if (r.recvCapture(receiver->instance, &receiver->frame, nullptr, nullptr, timeoutMs) != ndi::frameTypeVideo) {
        return 0;
    }
    const ndi::VideoFrameV2& frame = receiver->frame;
    // A video frame belongs to us until given back, whatever its contents.
    receiver->held = true;
    // The runtime's format and sizes are checked before anyone reads a byte by them.
    const int bytesPerPixel = pixelBytes(frame.fourCC);
    int32_t lineStride = 0;
    // What is wrong, and its kind: a runtime that varies its sizes is logged once, not per frame.
    std::string refusal, kind;
    if (!bytesPerPixel) {
        refusal = "sends frames of the format " + fourCCText(frame.fourCC) + ", which it cannot read";
        kind = refusal;
    } else if (frame.lineStrideInBytes < 0) {
        refusal = "sends rows " + std::to_string(frame.lineStrideInBytes) + " bytes apart";
        kind = "stride";
    } else {
        const bool sized = frame.xres > 0 && frame.xres <= ndi::maxDimension;
        if (sized) lineStride = frame.lineStrideInBytes > 0 ? frame.lineStrideInBytes : frame.xres * bytesPerPixel;
        if (!frame.data || !sized || !geometryFits(frame.xres, frame.yres, size_t(lineStride), bytesPerPixel)) {
            refusal = "sends a frame of " + std::to_string(frame.xres) + "x" + std::to_string(frame.yres) +
                      " with rows " + std::to_string(frame.lineStrideInBytes) + " bytes apart";
            kind = "geometry";
        }
    }
    if (!refusal.empty()) {
        if (kind != receiver->lastRefusal) {
            veltrin::SystemLog::write("NDI \"" + veltrin::cleanName(receiver->name) + "\" " + refusal +
                                      ": frame dropped");
            receiver->lastRefusal = std::move(kind);
        }
        giveBack(*receiver);
        return 0;
    }
    if (data) *data = frame.data;
    if (width) *width = frame.xres;
    if (height) *height = frame.yres;
    if (stride) *stride = lineStride;
    return 1;
}

uint32_t ndb_receiver_frame_fourcc(void* handle) {
    auto* receiver = static_cast<Receiver*>(handle);
    if (!receiver || !receiver->held) return 0;
    return uint32_t(receiver->frame.fourCC);
}

void ndb_receiver_free_frame(void* handle) {
    auto* receiver = static_cast<Receiver*>(handle);
    if (!receiver || !receiver->instance) return;
    giveBack(*receiver);
}

void ndb_receiver_destroy(void* handle) {
    auto* receiver = static_cast<Receiver*>(handle);
    if (!receiver) return;
    if (receiver->instance) {
        giveBack(*receiver);
        loader().runtime.recvDestroy(receiver->instance);
    }
    delete receiver;
}

}  // extern "C"
