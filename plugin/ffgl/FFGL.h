#pragma once
// The FFGL 2.x plug-in interface as the effect speaks it: the one entry point a host calls,
// its function codes and the records passed through it. Declared here from the public FFGL
// documentation; only what this plug-in answers is listed.
//
// Every call arrives through plugMain(code, input, instance). `input` and the result are an
// FFMixed: a 32-bit value (a count, an index, a result code or the bits of a float) or a
// pointer to one of the records below. Floats travel as their IEEE bits in `UInt32`. A call
// whose result is text (a name, a display value) answers a null pointer when it has none,
// never FF_FAIL: hosts test that pointer before they read through it.
//
// The records are shared with hosts built by other compilers: their layouts are pinned below
// for both 32-bit and 64-bit pointers.
//
// Threads: the host calls from its GL thread with its context current; nothing here locks.

#include <cstddef>
#include <cstdint>

using FFUInt32 = uint32_t;
using FFResult = FFUInt32;
using FFInstanceID = void*;

union FFMixed {
    FFUInt32 UInt32;
    void* PointerValue;
};

// Result codes.
inline constexpr FFResult FF_SUCCESS = 0;
inline constexpr FFResult FF_FAIL = 0xFFFFFFFFu;
inline constexpr FFUInt32 FF_TRUE = 1;
inline constexpr FFUInt32 FF_FALSE = 0;
inline constexpr FFUInt32 FF_SUPPORTED = 1;
inline constexpr FFUInt32 FF_UNSUPPORTED = 0;

// Function codes. The numbering is not contiguous: 2.x dropped the 1.x calls that worked on
// CPU frames or without GL (1 initialise, 3 process frame, 11 and 12 instantiate and
// deinstantiate, 14 process frame copy) and added its own from 31 up. The retired codes are
// answered FF_FAIL, as any unknown code, so that a 1.x host does not take this plug-in for
// one of its own.
inline constexpr FFUInt32 FF_GET_INFO = 0;
inline constexpr FFUInt32 FF_DEINITIALISE = 2;
inline constexpr FFUInt32 FF_GET_NUM_PARAMETERS = 4;
inline constexpr FFUInt32 FF_GET_PARAMETER_NAME = 5;
inline constexpr FFUInt32 FF_GET_PARAMETER_DEFAULT = 6;
inline constexpr FFUInt32 FF_GET_PARAMETER_DISPLAY = 7;
inline constexpr FFUInt32 FF_SET_PARAMETER = 8;
inline constexpr FFUInt32 FF_GET_PARAMETER = 9;
inline constexpr FFUInt32 FF_GET_PLUGIN_CAPS = 10;
inline constexpr FFUInt32 FF_GET_EXTENDED_INFO = 13;
inline constexpr FFUInt32 FF_GET_PARAMETER_TYPE = 15;
inline constexpr FFUInt32 FF_GET_INPUT_STATUS = 16;
inline constexpr FFUInt32 FF_PROCESS_OPENGL = 17;
inline constexpr FFUInt32 FF_INSTANTIATE_GL = 18;
inline constexpr FFUInt32 FF_DEINSTANTIATE_GL = 19;
inline constexpr FFUInt32 FF_SET_TIME = 20;
inline constexpr FFUInt32 FF_CONNECT = 21;
inline constexpr FFUInt32 FF_DISCONNECT = 22;
inline constexpr FFUInt32 FF_RESIZE = 23;
inline constexpr FFUInt32 FF_GET_NUM_PARAMETER_ELEMENTS = 31;
inline constexpr FFUInt32 FF_GET_PLUGIN_SHORT_NAME = 33;
inline constexpr FFUInt32 FF_INITIALISE_V2 = 34;
inline constexpr FFUInt32 FF_GET_PARAMETER_ELEMENT_NAME = 35;
inline constexpr FFUInt32 FF_GET_PARAMETER_ELEMENT_VALUE = 36;
inline constexpr FFUInt32 FF_SET_BEATINFO = 38;
inline constexpr FFUInt32 FF_SET_HOSTINFO = 39;
inline constexpr FFUInt32 FF_SET_SAMPLERATE = 40;

// Capabilities asked through FF_GET_PLUGIN_CAPS. Capability 4 (GL processing) is a 1.x
// question and is answered unsupported, as any unknown one.
inline constexpr FFUInt32 FF_CAP_SETTIME = 5;
inline constexpr FFUInt32 FF_CAP_MINIMUMINPUTFRAMES = 10;
inline constexpr FFUInt32 FF_CAP_MAXIMUMINPUTFRAMES = 11;

// Plug-in types.
inline constexpr FFUInt32 FF_EFFECT = 0;
inline constexpr FFUInt32 FF_SOURCE = 1;
inline constexpr FFUInt32 FF_MIXER = 2;

// Parameter types.
inline constexpr FFUInt32 FF_TYPE_BOOLEAN = 0;
inline constexpr FFUInt32 FF_TYPE_EVENT = 1;
inline constexpr FFUInt32 FF_TYPE_STANDARD = 10;
inline constexpr FFUInt32 FF_TYPE_OPTION = 11;
inline constexpr FFUInt32 FF_TYPE_TEXT = 100;

// Input status.
inline constexpr FFUInt32 FF_INPUT_NOTINUSE = 0;
inline constexpr FFUInt32 FF_INPUT_INUSE = 1;

/// FF_GET_INFO. The identifier and the name are fixed-size fields, not terminated.
struct PluginInfoStruct {
    FFUInt32 APIMajorVersion;
    FFUInt32 APIMinorVersion;
    char PluginUniqueID[4];
    char PluginName[16];
    FFUInt32 PluginType;
};

/// FF_GET_EXTENDED_INFO.
struct PluginExtendedInfoStruct {
    FFUInt32 PluginMajorVersion;
    FFUInt32 PluginMinorVersion;
    const char* Description;
    const char* About;
    FFUInt32 FreeFrameExtendedDataSize;
    const void* FreeFrameExtendedDataBlock;
};

/// FF_INSTANTIATE_GL and FF_RESIZE: the host's viewport.
struct FFGLViewportStruct {
    FFUInt32 x;
    FFUInt32 y;
    FFUInt32 width;
    FFUInt32 height;
};

/// One input texture: the picture (Width x Height) sits at the origin of a possibly larger
/// allocation (HardwareWidth x HardwareHeight); Handle is the GL texture name (2D target).
struct FFGLTextureStruct {
    FFUInt32 Width;
    FFUInt32 Height;
    FFUInt32 HardwareWidth;
    FFUInt32 HardwareHeight;
    FFUInt32 Handle;
};

/// FF_PROCESS_OPENGL: the inputs of one frame and the framebuffer the host has bound.
struct ProcessOpenGLStruct {
    FFUInt32 numInputTextures;
    FFGLTextureStruct** inputTextures;
    FFUInt32 HostFBO;
};

/// FF_SET_PARAMETER: a float parameter's value travels as its bits.
struct SetParameterStruct {
    FFUInt32 ParameterNumber;
    FFMixed NewParameterValue;
};

/// FF_GET_PARAMETER_ELEMENT_NAME and FF_GET_PARAMETER_ELEMENT_VALUE.
struct GetParameterElementNameStruct {
    FFUInt32 ParameterNumber;
    FFUInt32 ElementNumber;
};
struct GetParameterElementValueStruct {
    FFUInt32 ParameterNumber;
    FFUInt32 ElementNumber;
};

/// FF_SET_BEATINFO.
struct SetBeatinfoStruct {
    float bpm;
    float barPhase;
};

/// FF_SET_HOSTINFO.
struct SetHostinfoStruct {
    const char* name;
    const char* version;
};

namespace ffgl_layout {
constexpr size_t P = sizeof(void*);
static_assert(sizeof(FFMixed) == P && alignof(FFMixed) == P);
static_assert(sizeof(PluginInfoStruct) == 32 && offsetof(PluginInfoStruct, PluginUniqueID) == 8 &&
              offsetof(PluginInfoStruct, PluginName) == 12 && offsetof(PluginInfoStruct, PluginType) == 28);
static_assert(offsetof(PluginExtendedInfoStruct, Description) == 8 &&
              offsetof(PluginExtendedInfoStruct, About) == 8 + P &&
              offsetof(PluginExtendedInfoStruct, FreeFrameExtendedDataSize) == 8 + 2 * P &&
              offsetof(PluginExtendedInfoStruct, FreeFrameExtendedDataBlock) == 8 + 3 * P &&
              sizeof(PluginExtendedInfoStruct) == 8 + 4 * P);
static_assert(sizeof(FFGLViewportStruct) == 16 && offsetof(FFGLViewportStruct, height) == 12);
static_assert(sizeof(FFGLTextureStruct) == 20 && offsetof(FFGLTextureStruct, HardwareWidth) == 8 &&
              offsetof(FFGLTextureStruct, Handle) == 16);
static_assert(offsetof(ProcessOpenGLStruct, inputTextures) == P && offsetof(ProcessOpenGLStruct, HostFBO) == 2 * P &&
              sizeof(ProcessOpenGLStruct) == 3 * P);
static_assert(offsetof(SetParameterStruct, NewParameterValue) == P && sizeof(SetParameterStruct) == 2 * P);
static_assert(sizeof(GetParameterElementNameStruct) == 8 && offsetof(GetParameterElementNameStruct, ElementNumber) == 4);
static_assert(sizeof(GetParameterElementValueStruct) == 8 &&
              offsetof(GetParameterElementValueStruct, ElementNumber) == 4);
static_assert(sizeof(SetBeatinfoStruct) == 8 && offsetof(SetBeatinfoStruct, barPhase) == 4);
static_assert(offsetof(SetHostinfoStruct, version) == P && sizeof(SetHostinfoStruct) == 2 * P);
}  // namespace ffgl_layout

extern "C" {
/// The one symbol the plug-in exports.
__attribute__((visibility("default"))) FFMixed plugMain(FFUInt32 functionCode, FFMixed inputValue,
                                                       FFInstanceID instanceID);
using FF_Main_FuncPtr = FFMixed (*)(FFUInt32, FFMixed, FFInstanceID);
}
