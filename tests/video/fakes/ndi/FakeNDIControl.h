#pragma once
// The test runtime's own controls, beside the runtime functions it shares with the real NDI
// runtime. Tests reach them through the library the bridge has loaded (FakeNDI.h), never by
// linking: the bridge must be the one that opens it.
//
// The runtime is an in-process loopback: a sender named "X" is listed as "VELTRIN-TEST (X)",
// and every receiver of that name gets the frames it sends. An asynchronous send is read
// only at the next send call on the same sender (or its flush), as a real runtime may, so a
// sender that rewrites a buffer still in flight sends the wrong picture.

#include <cstdint>

#include "video/NDIRuntimeInterface.h"

extern "C" {

struct FakeNDISend {
    char sender[256];        ///< the sender's full name
    const uint8_t* data;     ///< the buffer the frame was handed over in
    veltrin::ndi::VideoFrameV2 frame;
    bool async;
    bool flush;              ///< an asynchronous send of no frame
    int byteCount;           ///< bytes read from `data` when the runtime consumed the frame
};

struct FakeNDIReceiverSettings {
    char sourceName[256];
    bool sourceNameIsStable;  ///< the name pointer still reads the same at destroy time
    int32_t colorFormat;
    int32_t bandwidth;
    bool allowVideoFields;
    bool hasReceiverName;
    bool hasUrlAddress;
};

/// Forgets every record and script and the switches below; live senders and receivers stay.
void fakendi_reset(void);
/// Senders and receivers are refused while on.
void fakendi_refuse_creates(bool on);
/// Receiver counts come from `count` instead of the live receivers; `use` false lifts it.
void fakendi_override_connections(bool use, int count);
/// The finder lists these (null entries are sources without a name) before the live senders.
void fakendi_set_sources(const char* const* names, int count);
int fakendi_find_waits(void);
uint32_t fakendi_last_find_timeout(void);

/// Queues a frame for every receiver of `source`: the runtime reports `width` × `height` and
/// `lineStride` but holds only the `byteCount` bytes copied from `data`.
void fakendi_inject_frame(const char* source, const void* data, int byteCount, int width, int height,
                          int lineStride);
/// The same with the runtime's FourCC of the frame (see NDIRuntimeInterface.h); the plain
/// form reports BGRA.
void fakendi_inject_frame_fourcc(const char* source, const void* data, int byteCount, int width, int height,
                                 int lineStride, int32_t fourCC);
/// While on, every capture waits until it is turned off again and then answers no frame: a
/// runtime whose capture never returns.
void fakendi_hang_captures(bool on);
/// Captures waiting in a hang now.
int fakendi_hanging_captures(void);
/// Waits until `count` captures hang; false after `limitMs`.
bool fakendi_wait_hanging(int count, int limitMs);
/// The next capture of each receiver of `source` answers a status change.
void fakendi_inject_status_change(const char* source);
/// Captures made by receivers of `source`, and the timeout of the last capture.
int fakendi_captures(const char* source);
uint32_t fakendi_last_capture_timeout(void);
/// Waits until receivers of `source` have made `count` captures; false after `limitMs`.
bool fakendi_wait_captures(const char* source, int count, int limitMs);
/// Frames captured and not given back, and give-backs of frames that were not held.
int fakendi_outstanding_frames(void);
int fakendi_bad_frees(void);
int fakendi_live_receivers(void);
bool fakendi_last_receiver_settings(FakeNDIReceiverSettings* out);

int fakendi_send_count(void);
bool fakendi_send_record(int index, FakeNDISend* out);
/// Copies the bytes the runtime read for send `index`; returns how many.
int fakendi_send_bytes(int index, uint8_t* target, int capacity);
int fakendi_live_senders(void);
bool fakendi_last_sender_clocked(void);
uint32_t fakendi_last_connections_timeout(void);
}
