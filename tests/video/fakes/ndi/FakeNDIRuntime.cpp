// An in-process NDI runtime for tests: senders and receivers meet by name inside this library.
// Built three times: whole; without the two optional functions (FAKE_NDI_WITHOUT_OPTIONAL);
// without a required one (FAKE_NDI_WITHOUT_REQUIRED). Initialisation fails while the
// environment variable VELTRIN_FAKE_NDI_FAIL_INIT is set.

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "FakeNDIControl.h"

using namespace veltrin;

namespace {

// A frame waiting for or held by a receiver, with its own copy of the pixels. The size and stride
// are only what gets reported and may claim more than bytes holds.
struct Frame {
    std::vector<uint8_t> bytes;
    int width = 0, height = 0, lineStride = 0;
    int32_t fourCC = ndi::fourCCBGRA;
    int32_t rateN = 0, rateD = 0;
    bool statusChange = false;
};

// The pending frame counts only while hasPending is set. It copies the frame's description but not
// its pixels, so its data still points at the caller's buffer.
struct Sender {
    std::string fullName;
    bool hasPending = false;
    ndi::VideoFrameV2 pending;
};

// A frame moves from queue to held when captured and leaves held when given back. Erasing from a
// list leaves the other held frames where they are.
struct Receiver {
    std::string source;
    // The caller's own pointer, kept beside the copied name so that destroying the receiver can
    // compare the two.
    const char* namePointer = nullptr;
    std::deque<Frame> queue;
    std::list<Frame> held;
};

struct Record {
    FakeNDISend send{};
    std::vector<uint8_t> bytes;
};

// Everything the library knows, guarded by one lock. All waits share one condition variable, so
// changes notify every waiter and each checks again for what it needs.
struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Sender*> senders;
    std::vector<Receiver*> receivers;
    std::vector<Record> records;
    std::vector<std::string> scriptedNames;
    // Runs parallel to scriptedNames and tells a source without a name from one whose name is
    // empty.
    std::vector<bool> scriptedNamed;
    // Its entries point into listingNames; both live here so that the array handed to the caller
    // outlasts the call.
    std::vector<ndi::Source> listing;
    std::vector<std::string> listingNames;
    bool refuse = false;
    bool overrideConnections = false;
    int connections = 0;
    int findWaits = 0;
    uint32_t lastFindTimeout = 0;
    uint32_t lastCaptureTimeout = 0;
    uint32_t lastConnectionsTimeout = UINT32_MAX;
    std::vector<std::pair<std::string, int>> captures;
    int badFrees = 0;
    bool lastClocked = false;
    bool hang = false;
    int hanging = 0;
    FakeNDIReceiverSettings lastReceiver{};
    bool hasLastReceiver = false;
};

// The state is never deleted, so a thread still inside a capture at process exit does not find it
// destroyed.
State& state() {
    static State* instance = new State;
    return *instance;
}

// Returns the counter for a source, adding one at zero on first use. Call it with the lock held
// and do not keep the reference: a later insertion may move the entries.
int& capturesOf(State& s, const std::string& source) {
    for (auto& entry : s.captures) {
        if (entry.first == source) return entry.second;
    }
    s.captures.emplace_back(source, 0);
    return s.captures.back().second;
}

// Runs `read` on the state under its lock: the controls' one way in.
template <class Read> auto locked(const Read& read) {
    State& s = state();
    // The lock is not recursive, so read must not call a function that takes it again.
    std::lock_guard guard(s.lock);
    return read(s);
}

void copyText(char (&target)[256], const std::string& text) {
    // Names longer than 255 characters are cut, leaving room for the terminator.
    std::snprintf(target, sizeof target, "%s", text.c_str());
}

// The runtime reads a frame handed to it: records what it found and passes it to receivers.
void consume(State& s, const Sender& sender, const ndi::VideoFrameV2* frame, bool async) {
    Record record;
    copyText(record.send.sender, sender.fullName);
    record.send.async = async;
    record.send.flush = frame == nullptr;
    if (frame) {
        record.send.frame = *frame;
        record.send.data = frame->data;
        // The stride counts, not the width, so row padding is recorded too: 8 rows of 64 bytes
        // give 512.
        const size_t size = size_t(frame->lineStrideInBytes) * size_t(frame->yres);
        record.bytes.assign(frame->data, frame->data + size);
        record.send.byteCount = int(size);
        for (Receiver* receiver : s.receivers) {
            if (receiver->source != sender.fullName) continue;
            Frame copy{record.bytes, frame->xres, frame->yres, frame->lineStrideInBytes, frame->fourCC,
                       frame->frameRateN, frame->frameRateD, false};
            receiver->queue.push_back(std::move(copy));
            // A receiver that does not capture keeps the newest four sent frames; a fifth pushes
            // out the oldest.
            if (receiver->queue.size() > 4) receiver->queue.pop_front();
        }
    }
    // Moved only after the loop, which copies the record's bytes for each receiver.
    s.records.push_back(std::move(record));
    s.changed.notify_all();
}

// Reads an asynchronous frame at last, through the caller's pointer. The buffer must therefore
// stay alive until the next send, flush or destroy of this sender, and the record shows what it
// holds by then. The lock must be held.
void consumePending(State& s, Sender& sender) {
    if (!sender.hasPending) return;
    sender.hasPending = false;
    consume(s, sender, &sender.pending, true);
}

}  // namespace

extern "C" {

// ---- the runtime's functions ----

bool NDIlib_initialize(void) { return std::getenv("VELTRIN_FAKE_NDI_FAIL_INIT") == nullptr; }

void* NDIlib_send_create(const ndi::SendCreate* settings) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (s.refuse || !settings || !settings->name) return nullptr;
    // One flag covers both clocks: it is true when either video or audio is clocked.
    s.lastClocked = settings->clockVideo || settings->clockAudio;
    auto* sender = new Sender;
    sender->fullName = std::string("VELTRIN-TEST (") + settings->name + ")";
    s.senders.push_back(sender);
    return sender;
}

void NDIlib_send_destroy(void* instance) {
    State& s = state();
    std::lock_guard guard(s.lock);
    auto* sender = static_cast<Sender*>(instance);
    // A frame still in flight is read before the sender goes, so its buffer must outlive this
    // call.
    consumePending(s, *sender);
    s.senders.erase(std::remove(s.senders.begin(), s.senders.end(), sender), s.senders.end());
    delete sender;
}

void NDIlib_send_send_video_v2(void* instance, const ndi::VideoFrameV2* frame) {
    State& s = state();
    std::lock_guard guard(s.lock);
    auto* sender = static_cast<Sender*>(instance);
    // The earlier asynchronous frame is read first, which keeps the records in sending order.
    consumePending(s, *sender);
    // A null frame here only finishes the pending one and adds no record of its own, unlike the
    // asynchronous call.
    if (frame) consume(s, *sender, frame, false);
}

#ifndef FAKE_NDI_WITHOUT_OPTIONAL
void NDIlib_send_send_video_async_v2(void* instance, const ndi::VideoFrameV2* frame) {
    State& s = state();
    std::lock_guard guard(s.lock);
    auto* sender = static_cast<Sender*>(instance);
    consumePending(s, *sender);
    if (!frame) {
        // A flush gets its own record after that of the frame it finished, so one asynchronous
        // send and a flush make two records.
        consume(s, *sender, nullptr, true);
        return;
    }
    sender->pending = *frame;
    sender->hasPending = true;
}

// Notes the timeout without waiting for it, then answers the override or the number of live
// receivers with this sender's name.
int NDIlib_send_get_no_connections(void* instance, uint32_t timeoutMs) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.lastConnectionsTimeout = timeoutMs;
    if (s.overrideConnections) return s.connections;
    const auto* sender = static_cast<Sender*>(instance);
    return int(std::count_if(s.receivers.begin(), s.receivers.end(),
                             [&](const Receiver* r) { return r->source == sender->fullName; }));
}
#endif

// Every finder is the shared state itself, so all finders list the same sources and the settings
// have no effect.
void* NDIlib_find_create_v2(const ndi::FindCreate*) { return &state(); }

// Returns at once and claims success whatever the list holds; only the call and its timeout are
// noted.
bool NDIlib_find_wait_for_sources(void*, uint32_t timeoutMs) {
    State& s = state();
    std::lock_guard guard(s.lock);
    ++s.findWaits;
    s.lastFindTimeout = timeoutMs;
    return true;
}

// Rebuilds the list from the scripted names followed by the live senders. The result stays valid
// only until the next call, which reuses the same storage.
const ndi::Source* NDIlib_find_get_current_sources(void*, uint32_t* count) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.listingNames.clear();
    std::vector<bool> named;
    for (size_t i = 0; i < s.scriptedNames.size(); ++i) {
        s.listingNames.push_back(s.scriptedNames[i]);
        named.push_back(s.scriptedNamed[i]);
    }
    for (const Sender* sender : s.senders) {
        s.listingNames.push_back(sender->fullName);
        named.push_back(true);
    }
    // Pointers are taken only now that all names are stored; growing the name vector could move
    // the strings and leave earlier pointers dangling.
    s.listing.assign(s.listingNames.size(), ndi::Source{});
    for (size_t i = 0; i < s.listing.size(); ++i) {
        s.listing[i].name = named[i] ? s.listingNames[i].c_str() : nullptr;
    }
    *count = uint32_t(s.listing.size());
    return s.listing.data();
}

void* NDIlib_recv_create_v3(const ndi::RecvCreateV3* settings) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (s.refuse || !settings || !settings->sourceToConnectTo.name) return nullptr;
    auto* receiver = new Receiver;
    receiver->source = settings->sourceToConnectTo.name;
    receiver->namePointer = settings->sourceToConnectTo.name;
    s.receivers.push_back(receiver);
    FakeNDIReceiverSettings& last = s.lastReceiver;
    copyText(last.sourceName, receiver->source);
    // Assumed until a receiver is destroyed and its name no longer reads the same.
    last.sourceNameIsStable = true;
    last.colorFormat = settings->colorFormat;
    last.bandwidth = settings->bandwidth;
    last.allowVideoFields = settings->allowVideoFields;
    last.hasReceiverName = settings->receiverName != nullptr;
    last.hasUrlAddress = settings->sourceToConnectTo.urlAddress != nullptr;
    s.hasLastReceiver = true;
    s.changed.notify_all();
    return receiver;
}

void NDIlib_recv_destroy(void* instance) {
    State& s = state();
    std::lock_guard guard(s.lock);
    auto* receiver = static_cast<Receiver*>(instance);
    // The connection settings must still point at the caller's copy of the name.
    if (receiver->source != receiver->namePointer) s.lastReceiver.sourceNameIsStable = false;
    s.receivers.erase(std::remove(s.receivers.begin(), s.receivers.end(), receiver), s.receivers.end());
    // Counting them as bad frees keeps a leak visible after the receiver is gone.
    s.badFrees += int(receiver->held.size());  // frames never given back
    delete receiver;
    s.changed.notify_all();
}

// Hands out the next queued frame, or reports none. The lock is released while it waits, so frames
// can be injected or sent meanwhile.
int32_t NDIlib_recv_capture_v2(void* instance, ndi::VideoFrameV2* video, void*, void*, uint32_t timeoutMs) {
    State& s = state();
    std::unique_lock guard(s.lock);
    auto* receiver = static_cast<Receiver*>(instance);
    s.lastCaptureTimeout = timeoutMs;
    // Counted on entry, so a test waiting for a number of captures may proceed before the last one
    // has returned.
    ++capturesOf(s, receiver->source);
    s.changed.notify_all();
    if (s.hang) {
        ++s.hanging;
        s.changed.notify_all();
        // Waiting ignores the timeout and ends only when the hang is lifted; afterwards the
        // receiver is not touched again.
        s.changed.wait(guard, [&] { return !s.hang; });
        --s.hanging;
        return ndi::frameTypeNone;
    }
    // Time is not the runtime's to spend in tests: an empty step waits a moment for a frame,
    // never the caller's timeout, so silence is counted in steps.
    if (receiver->queue.empty()) s.changed.wait_for(guard, std::chrono::milliseconds(1));
    // Checked again because the wait also ends on timeout or on changes that have nothing to do
    // with this receiver.
    if (receiver->queue.empty()) return ndi::frameTypeNone;
    Frame frame = std::move(receiver->queue.front());
    receiver->queue.pop_front();
    // Already off the queue and never held, so there is nothing to give back for it.
    if (frame.statusChange) return ndi::frameTypeStatusChange;
    // Held before its address is taken, so the caller gets the pixels that stay alive until the
    // frame is given back.
    receiver->held.push_back(std::move(frame));
    const Frame& held = receiver->held.back();
    *video = ndi::VideoFrameV2{};
    video->xres = held.width;
    video->yres = held.height;
    video->fourCC = held.fourCC;
    video->frameRateN = held.rateN;
    video->frameRateD = held.rateD;
    video->frameFormatType = ndi::frameFormatProgressive;
    video->data = held.bytes.empty() ? nullptr : const_cast<uint8_t*>(held.bytes.data());
    video->lineStrideInBytes = held.lineStride;
    return ndi::frameTypeVideo;
}

#ifndef FAKE_NDI_WITHOUT_REQUIRED
// Finds the held frame by its data pointer alone and destroys it with its pixels. A frame given
// back twice is no longer held and counts as bad; frames without bytes match a null pointer.
void NDIlib_recv_free_video_v2(void* instance, const ndi::VideoFrameV2* video) {
    State& s = state();
    std::lock_guard guard(s.lock);
    auto* receiver = static_cast<Receiver*>(instance);
    const auto it = std::find_if(receiver->held.begin(), receiver->held.end(), [&](const Frame& f) {
        return (f.bytes.empty() ? nullptr : f.bytes.data()) == video->data;
    });
    if (it == receiver->held.end()) {
        ++s.badFrees;
        return;
    }
    receiver->held.erase(it);
}
#endif

// ---- the test's controls ----

void fakendi_reset(void) {
    // Queued and held frames stay with their receivers, and the last find and capture timeouts and
    // the clocked flag keep their values.
    State& s = state();
    std::lock_guard guard(s.lock);
    s.records.clear();
    s.scriptedNames.clear();
    s.scriptedNamed.clear();
    s.refuse = false;
    s.overrideConnections = false;
    s.findWaits = 0;
    s.captures.clear();
    s.badFrees = 0;
    s.hasLastReceiver = false;
    s.lastConnectionsTimeout = UINT32_MAX;
    // Releases hanging captures. The hanging count is not cleared here because each capture takes
    // itself off as it wakes.
    s.hang = false;
    s.changed.notify_all();
}

void fakendi_refuse_creates(bool on) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.refuse = on;
}

void fakendi_override_connections(bool use, int count) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.overrideConnections = use;
    s.connections = count;
}

void fakendi_set_sources(const char* const* names, int count) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.scriptedNames.clear();
    s.scriptedNamed.clear();
    for (int i = 0; i < count; ++i) {
        // A null name is stored as empty text with its flag false, and is listed as null again
        // later.
        s.scriptedNames.emplace_back(names[i] ? names[i] : "");
        s.scriptedNamed.push_back(names[i] != nullptr);
    }
}

int fakendi_find_waits(void) {
    return locked([](State& s) { return s.findWaits; });
}

uint32_t fakendi_last_find_timeout(void) {
    return locked([](State& s) { return s.lastFindTimeout; });
}

void fakendi_inject_frame(const char* source, const void* data, int byteCount, int width, int height,
                          int lineStride) {
    // The called function takes the lock, so this one must not.
    fakendi_inject_frame_fourcc(source, data, byteCount, width, height, lineStride, ndi::fourCCBGRA);
}

void fakendi_hang_captures(bool on) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.hang = on;
    // Without this, captures already waiting would not notice that the hang was lifted.
    s.changed.notify_all();
}

int fakendi_hanging_captures(void) {
    return locked([](State& s) { return s.hanging; });
}

bool fakendi_wait_hanging(int count, int limitMs) {
    State& s = state();
    std::unique_lock guard(s.lock);
    // True at once if enough captures already hang; otherwise each capture that starts to hang
    // wakes this check.
    return s.changed.wait_for(guard, std::chrono::milliseconds(limitMs), [&] { return s.hanging >= count; });
}

// Reaches only receivers that exist now; with none, the frame is lost. The limit of four does not
// apply here, so a test can queue more.
void fakendi_inject_frame_fourcc(const char* source, const void* data, int byteCount, int width, int height,
                                 int lineStride, int32_t fourCC) {
    State& s = state();
    std::lock_guard guard(s.lock);
    for (Receiver* receiver : s.receivers) {
        if (receiver->source != source) continue;
        Frame frame;
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Null data or a count of zero or less leaves the frame without bytes while it still
        // reports its size. A count of 100 with 8 rows of 64 claims 512 bytes but holds 100.
        if (bytes && byteCount > 0) frame.bytes.assign(bytes, bytes + byteCount);
        frame.width = width;
        frame.height = height;
        frame.lineStride = lineStride;
        frame.fourCC = fourCC;
        receiver->queue.push_back(std::move(frame));
    }
    s.changed.notify_all();
}

void fakendi_inject_status_change(const char* source) {
    State& s = state();
    std::lock_guard guard(s.lock);
    for (Receiver* receiver : s.receivers) {
        if (receiver->source != source) continue;
        Frame frame;
        frame.statusChange = true;
        // Put in front, so it is answered before frames already waiting.
        receiver->queue.push_front(std::move(frame));
    }
    s.changed.notify_all();
}

int fakendi_captures(const char* source) {
    State& s = state();
    std::lock_guard guard(s.lock);
    return capturesOf(s, source);
}

uint32_t fakendi_last_capture_timeout(void) {
    return locked([](State& s) { return s.lastCaptureTimeout; });
}

bool fakendi_wait_captures(const char* source, int count, int limitMs) {
    State& s = state();
    std::unique_lock guard(s.lock);
    // The check runs with the lock held, as capturesOf needs, and may add the source's counter at
    // zero.
    return s.changed.wait_for(guard, std::chrono::milliseconds(limitMs),
                              [&] { return capturesOf(s, source) >= count; });
}

// Covers live receivers only; what a destroyed one still held has moved to the bad frees.
int fakendi_outstanding_frames(void) {
    State& s = state();
    std::lock_guard guard(s.lock);
    int count = 0;
    for (const Receiver* receiver : s.receivers) count += int(receiver->held.size());
    return count;
}

int fakendi_bad_frees(void) {
    return locked([](State& s) { return s.badFrees; });
}

int fakendi_live_receivers(void) {
    return locked([](State& s) { return int(s.receivers.size()); });
}

bool fakendi_last_receiver_settings(FakeNDIReceiverSettings* out) {
    State& s = state();
    std::lock_guard guard(s.lock);
    // With no receiver created since the last reset, out is left untouched.
    if (!s.hasLastReceiver) return false;
    *out = s.lastReceiver;
    return true;
}

int fakendi_send_count(void) {
    return locked([](State& s) { return int(s.records.size()); });
}

// Indexes start at zero and follow the order in which frames were read, so an asynchronous frame
// has no record while it is pending. The record's data pointer is the sender's and may no longer
// be valid; use fakendi_send_bytes for the pixels.
bool fakendi_send_record(int index, FakeNDISend* out) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (index < 0 || size_t(index) >= s.records.size()) return false;
    *out = s.records[size_t(index)].send;
    return true;
}

int fakendi_send_bytes(int index, uint8_t* target, int capacity) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (index < 0 || size_t(index) >= s.records.size()) return 0;
    const auto& bytes = s.records[size_t(index)].bytes;
    // With room for 100 of 512 bytes, the first 100 are copied and 100 is returned. The capacity
    // must not be negative.
    const int count = std::min(capacity, int(bytes.size()));
    std::memcpy(target, bytes.data(), size_t(count));
    return count;
}

int fakendi_live_senders(void) {
    return locked([](State& s) { return int(s.senders.size()); });
}

bool fakendi_last_sender_clocked(void) {
    return locked([](State& s) { return s.lastClocked; });
}

// Reads UINT32_MAX when no connection count has been asked for since the last reset.
uint32_t fakendi_last_connections_timeout(void) {
    return locked([](State& s) { return s.lastConnectionsTimeout; });
}

}  // extern "C"
