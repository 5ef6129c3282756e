#pragma once
// The one door to the NDI runtime: free functions, exported under plain names, that find and
// open the runtime library at run time, bind the functions they need by name, and offer a
// sender of BGRA frames, a finder of NDI sources and a receiver of BGRA frames behind opaque
// handles. The application never links the runtime; everything NDI goes through here.
//
// Loading: the library is searched for once per process (the first ndb_load or the first
// function that needs it), in this order: "$NDI_RUNTIME_DIR_V6/libndi.so.6",
// "$NDI_RUNTIME_DIR_V5/libndi.so.5", then "libndi.so.6" and "libndi.so.5" on the standard
// search path, each opened with local symbol scope and every symbol bound at once. 11
// functions are required, 2 optional (the asynchronous send and the receiver count). A failed
// search is never repeated, even if the runtime is installed later.
//
// Soft failure: without a runtime every function answers with its empty value (false, null,
// 0 or -1), and ndb_last_error() says why in a plain, untranslated text that callers embed in
// their own translated messages.
//
// Threads: every function may be called from any thread. Loading and the finder each take
// their own lock; ndb_loaded_path() and ndb_last_error() read results that are published
// only once the load has completed. A sender or receiver handle has one user at a time: the
// NDI output serialises its sends and its sender's destruction on its send queue, the NDI
// source's receive thread is the only user of its receiver.
//
// Limits: frames are at most 8192 × 8192 pixels with rows of width × 4 to 65536 bytes, on the
// way out and on the way in; sizes are computed in size_t, and the runtime's are checked
// before anything is read by them.

#include <cstdint>

extern "C" {

/// True when the runtime is loaded and initialised.
bool ndb_load(void);
/// The path that opened, or null when not loaded.
const char* ndb_loaded_path(void);
/// Why loading failed, or null when there is no error (or no completed load yet).
const char* ndb_last_error(void);

/// A sender publishing under `name` (UTF-8), or null. The runtime does not pace sends.
void* ndb_sender_create(const char* name);
/// Copies one BGRA frame (rows `stride` bytes apart) into the sender's own buffer and sends
/// it; the caller's memory may be reused at once. With `unpremultiply`, colour is divided by
/// alpha for every pixel whose alpha is 1..254. fpsN/fpsD not positive send 60000 / 1001.
/// Frames that are empty, too large or whose stride is below width × 4 are dropped.
void ndb_sender_send_bgra(void* sender, const void* data, int width, int height, int stride, int fpsN, int fpsD,
                          bool unpremultiply);
/// Receivers connected now, or -1 when the runtime cannot say (or no sender).
int ndb_sender_connections(void* sender);
/// Lets the runtime finish with the last frame, then destroys the sender. Null is ignored.
void ndb_sender_destroy(void* sender);

/// Waits up to `timeoutMs` for the network's sources and stores the first 64 named ones
/// (each cut to at most 255 bytes, never inside a character) in the shared table; returns
/// how many.
int ndb_find_sources(uint32_t timeoutMs);
/// A copy of the shared table's name at `index`, taken under the finder's lock into storage
/// of the calling thread: valid until this thread calls ndb_find_source_name again. Null when
/// the index is outside the table.
const char* ndb_find_source_name(int index);
/// Copies up to `max` named sources into consecutive 256-byte slots of `buffer` (cut as
/// above), waiting only when `timeoutMs` is not 0; returns how many. The shared table is left
/// alone.
int ndb_find_sources_copy(uint32_t timeoutMs, char* buffer, int max);

/// A receiver of BGRA (alpha kept) at the highest bandwidth for the named source, or null.
void* ndb_receiver_create(const char* sourceName);
/// Waits up to `timeoutMs` for a video frame. 1 and the frame's memory when one is held (valid
/// until the next capture, free or destroy on this handle); 0 for anything else. Frames come
/// as the receiver asked (BGRA, or BGRX from an opaque sender) or, from runtimes that ignore
/// the request, as UYVY or NV12; `stride` is the luma stride of those, and a stride of 0 from
/// the runtime is the format's own (width × 4, × 2 or × 1). A frame of any other format, with
/// a negative stride, or whose size or stride is out of bounds is given back at once, counts
/// as no frame and is logged (once until the reason changes).
int ndb_receiver_capture(void* receiver, uint32_t timeoutMs, void** data, int* width, int* height, int* stride);
/// The FourCC of the held frame, as the runtime writes it (first letter in the lowest byte;
/// see NDIRuntimeInterface.h), or 0 when no frame is held.
uint32_t ndb_receiver_frame_fourcc(void* receiver);
/// Gives a held frame back to the runtime.
void ndb_receiver_free_frame(void* receiver);
/// Gives back a held frame, then destroys the receiver. Null is ignored.
void ndb_receiver_destroy(void* receiver);

}  // extern "C"

namespace veltrin::ndi {

/// The largest width and height that crosses the bridge either way.
constexpr int maxDimension = 8192;
/// Bytes of a source name slot (255 bytes of name and the terminating zero).
constexpr int nameSlotBytes = 256;
/// Named sources the shared table holds.
constexpr int maxFoundSources = 64;

}  // namespace veltrin::ndi
