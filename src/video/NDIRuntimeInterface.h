#pragma once
// The part of the NDI runtime's C interface that the bridge calls, declared here from the
// runtime's public documentation (its frame types, sender, finder and receiver pages). The
// runtime is never linked: NDIBridge opens the library at run time and binds these functions
// by name, so only the names, the signatures and the layouts of the structs passed by
// pointer matter. The runtime's enumerations are 32-bit; they travel here as int32_t.
//
// The test runtime (tests/video/fakes) implements the same declarations, so that a layout
// error shows up as a failing test rather than as a silent mismatch.

#include <cstdint>

namespace veltrin::ndi {

/// A source as the finder lists it and as a receiver is pointed at it.
struct Source {
    const char* name = nullptr;        ///< the full NDI name, "MACHINE (stream)"
    const char* urlAddress = nullptr;  ///< optional address; the runtime resolves the name without it
};

/// One video frame, filled by the sender's caller or by a receive.
struct VideoFrameV2 {
    int32_t xres = 0;
    int32_t yres = 0;
    int32_t fourCC = 0;
    int32_t frameRateN = 0;
    int32_t frameRateD = 0;
    float pictureAspectRatio = 0;  ///< 0: derived from the size (square pixels)
    int32_t frameFormatType = 0;
    int64_t timecode = 0;
    uint8_t* data = nullptr;
    int32_t lineStrideInBytes = 0;  ///< for compressed formats the runtime reads a data size here
    const char* metadata = nullptr;
    int64_t timestamp = 0;
};

struct FindCreate {
    bool showLocalSources = true;
    const char* groups = nullptr;
    const char* extraIps = nullptr;
};

struct SendCreate {
    const char* name = nullptr;
    const char* groups = nullptr;
    bool clockVideo = false;
    bool clockAudio = false;
};

struct RecvCreateV3 {
    Source sourceToConnectTo;
    int32_t colorFormat = 0;
    int32_t bandwidth = 0;
    bool allowVideoFields = false;
    const char* receiverName = nullptr;
};

// Values of the runtime's enumerations that the bridge uses.
constexpr int32_t frameTypeNone = 0;
constexpr int32_t frameTypeVideo = 1;
constexpr int32_t frameTypeStatusChange = 100;
constexpr int32_t frameFormatProgressive = 1;
constexpr int32_t colorFormatBGRXBGRA = 0;  ///< four bytes a pixel, alpha kept when the sender has it
constexpr int32_t bandwidthHighest = 100;
constexpr int64_t timecodeSynthesize = INT64_MAX;
/// The runtime writes four-character codes in memory order: the first letter is the lowest byte.
constexpr int32_t fourCC(char a, char b, char c, char d) {
    return int32_t(uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
                   uint32_t(uint8_t(d)) << 24);
}
constexpr int32_t fourCCBGRA = fourCC('B', 'G', 'R', 'A');
constexpr int32_t fourCCBGRX = fourCC('B', 'G', 'R', 'X');  ///< what a BGRX/BGRA receiver gets of an opaque sender
constexpr int32_t fourCCUYVY = fourCC('U', 'Y', 'V', 'Y');  ///< packed 4:2:2, U0 Y0 V0 Y1
constexpr int32_t fourCCNV12 = fourCC('N', 'V', '1', '2');  ///< luma plane, then the interleaved UV plane at the same stride

using SendInstance = void*;
using FindInstance = void*;
using RecvInstance = void*;

using InitializeFn = bool (*)();
using SendCreateFn = SendInstance (*)(const SendCreate*);
using SendDestroyFn = void (*)(SendInstance);
using SendVideoFn = void (*)(SendInstance, const VideoFrameV2*);  ///< both the plain and the async form
using SendGetNoConnectionsFn = int (*)(SendInstance, uint32_t timeoutMs);
using FindCreateFn = FindInstance (*)(const FindCreate*);
using FindWaitForSourcesFn = bool (*)(FindInstance, uint32_t timeoutMs);
using FindGetCurrentSourcesFn = const Source* (*)(FindInstance, uint32_t* count);
using RecvCreateV3Fn = RecvInstance (*)(const RecvCreateV3*);
using RecvDestroyFn = void (*)(RecvInstance);
/// Audio and metadata frames are never asked for: the bridge passes null for both.
using RecvCaptureV2Fn = int32_t (*)(RecvInstance, VideoFrameV2*, void* audio, void* metadata, uint32_t timeoutMs);
using RecvFreeVideoV2Fn = void (*)(RecvInstance, const VideoFrameV2*);

}  // namespace veltrin::ndi
