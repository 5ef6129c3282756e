// plugMain: routes every host call to the registered plug-in info, to the prototype
// instance (parameter questions asked without an instance) or to the instance named.
// No exception leaves this function: a host cannot handle one.

#include <cstring>
#include <memory>
#include <new>

#include "ffgl/FFGLPluginSDK.h"

namespace {

// Made on first need by prototype() and dropped by FF_DEINITIALISE; a question asked after that
// makes a new one. InitGL is not called on it, so what it answers must not depend on GL objects.
std::unique_ptr<CFFGLPlugin> g_prototype;

FFMixed value(FFUInt32 v) {
    FFMixed m;
    m.PointerValue = nullptr;  // clears the upper half on 64-bit hosts
    m.UInt32 = v;
    return m;
}
FFMixed pointer(const void* p) {
    FFMixed m;
    m.PointerValue = const_cast<void*>(p);
    return m;
}
// Copies the bits where a cast would convert the number: 1.0f goes out as 0x3F800000, not as 1.
FFMixed floatBits(float f) {
    FFUInt32 bits;
    std::memcpy(&bits, &f, sizeof bits);
    return value(bits);
}
float bitsFloat(FFUInt32 bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The caller owns the result. Null means that no plug-in is registered, that it has no factory or
// that the factory failed.
CFFGLPlugin* create() {
    const CFFGLPluginInfo* info = CFFGLPluginInfo::Registered();
    if (!info || !info->GetFactoryMethod()) return nullptr;
    // Starts null so that the delete on failure does nothing when the factory failed before
    // setting it.
    CFFGLPlugin* instance = nullptr;
    if (info->GetFactoryMethod()(&instance) != FF_SUCCESS) {
        delete instance;
        return nullptr;
    }
    return instance;
}

CFFGLPlugin* prototype() {
    // A failed creation leaves the pointer null, so the next call tries again.
    if (!g_prototype) g_prototype.reset(create());
    return g_prototype.get();
}

// The instance a parameter question is about: the one named, else the prototype.
CFFGLPlugin* about(FFInstanceID instance) {
    return instance ? static_cast<CFFGLPlugin*>(instance) : prototype();
}

FFMixed dispatch(FFUInt32 code, FFMixed input, FFInstanceID instanceID) {
    const FFMixed fail = value(FF_FAIL);
    auto* instance = static_cast<CFFGLPlugin*>(instanceID);
    const CFFGLPluginInfo* info = CFFGLPluginInfo::Registered();
    switch (code) {
    case FF_GET_INFO:
        return info ? pointer(info->GetPluginInfo()) : fail;
    case FF_GET_EXTENDED_INFO:
        return info ? pointer(info->GetPluginExtendedInfo()) : fail;
    case FF_INITIALISE_V2:
        // Making the prototype here lets a factory that fails show up at initialisation, before
        // any GL instance is asked for.
        return value(prototype() ? FF_SUCCESS : FF_FAIL);
    case FF_DEINITIALISE:
        // Only the prototype goes. Instances made by FF_INSTANTIATE_GL stay alive until the host
        // ends each with FF_DEINSTANTIATE_GL.
        g_prototype.reset();
        return value(FF_SUCCESS);
    case FF_GET_PLUGIN_CAPS: {
        // Capabilities describe the plug-in as a whole, so the prototype answers even when the
        // host names an instance.
        CFFGLPlugin* p = prototype();
        if (!p) return fail;
        switch (input.UInt32) {
        case FF_CAP_SETTIME: return value(FF_SUPPORTED);
        case FF_CAP_MINIMUMINPUTFRAMES: return value(p->GetMinInputs());
        case FF_CAP_MAXIMUMINPUTFRAMES: return value(p->GetMaxInputs());
        default: return value(FF_UNSUPPORTED);
        }
    }
    case FF_GET_NUM_PARAMETERS: {
        CFFGLPlugin* p = about(instanceID);
        return p ? value(p->GetNumParams()) : fail;
    }
    case FF_GET_PARAMETER_NAME: {
        CFFGLPlugin* p = about(instanceID);
        // FF_FAIL would look like a non-null address to the host, so a missing name goes out as a
        // null pointer.
        return pointer(p ? p->GetParamName(input.UInt32) : nullptr);
    }
    case FF_GET_PARAMETER_TYPE: {
        CFFGLPlugin* p = about(instanceID);
        return p ? value(p->GetParamType(input.UInt32)) : fail;
    }
    case FF_GET_PARAMETER_DEFAULT: {
        CFFGLPlugin* p = about(instanceID);
        // The type doubles as the test for a declared index. GetParamDefault alone answers 0 for
        // an undeclared one, which the host could not tell from a real default of 0.
        if (!p || p->GetParamType(input.UInt32) == FF_FAIL) return fail;
        return floatBits(p->GetParamDefault(input.UInt32));
    }
    case FF_GET_NUM_PARAMETER_ELEMENTS: {
        CFFGLPlugin* p = about(instanceID);
        return p ? value(p->GetNumParamElements(input.UInt32)) : fail;
    }
    case FF_GET_PARAMETER_ELEMENT_NAME: {
        CFFGLPlugin* p = about(instanceID);
        const auto* q = static_cast<const GetParameterElementNameStruct*>(input.PointerValue);
        return pointer(p && q ? p->GetParamElementName(q->ParameterNumber, q->ElementNumber) : nullptr);
    }
    case FF_GET_PARAMETER_ELEMENT_VALUE: {
        CFFGLPlugin* p = about(instanceID);
        const auto* q = static_cast<const GetParameterElementValueStruct*>(input.PointerValue);
        // This bound also covers an undeclared parameter: it has 0 elements, so even element 0 is
        // refused.
        if (!p || !q || q->ElementNumber >= p->GetNumParamElements(q->ParameterNumber)) return fail;
        return floatBits(p->GetParamElementValue(q->ParameterNumber, q->ElementNumber));
    }
    case FF_INSTANTIATE_GL: {
        const auto* viewport = static_cast<const FFGLViewportStruct*>(input.PointerValue);
        CFFGLPlugin* made = create();
        if (!made) return fail;
        if (made->InitGL(viewport) != FF_SUCCESS) {
            // The host never saw this instance, so it is deleted here. DeInitGL is not called on
            // this path: an InitGL that fails has to free its own GL objects before it returns.
            delete made;
            return fail;
        }
        // The handle is the CFFGLPlugin pointer itself, and later calls cast it back to that same
        // type. Handing out a pointer to a derived type instead could give a different address.
        return pointer(made);
    }
    case FF_GET_PLUGIN_SHORT_NAME:
        return pointer(nullptr);  // no short name: the host shows the 16-character one
    case FF_DEINSTANTIATE_GL:
        if (!instance) return fail;
        // Must come before the delete, while the context is current, since the destructors of the
        // GL helpers free nothing.
        instance->DeInitGL();
        delete instance;
        return value(FF_SUCCESS);
    default:
        // Not a failure yet: the second switch takes the codes that need an instance, and its
        // default refuses whatever is left.
        break;
    }

    // Everything below needs an instance.
    if (!instance) return fail;
    switch (code) {
    case FF_SET_PARAMETER: {
        const auto* set = static_cast<const SetParameterStruct*>(input.PointerValue);
        if (!set) return fail;
        return value(instance->SetFloatParameter(set->ParameterNumber, bitsFloat(set->NewParameterValue.UInt32)));
    }
    case FF_GET_PARAMETER:
        // The index is passed on as it came, so an override has to answer for one it does not
        // know; the base class answers 0.
        return floatBits(instance->GetFloatParameter(input.UInt32));
    case FF_GET_PARAMETER_DISPLAY:
        // The text lies in the instance's own buffer, so the host has to copy it before it asks
        // the same instance again.
        return pointer(instance->GetParameterDisplay(input.UInt32));
    case FF_GET_INPUT_STATUS:
        return value(instance->GetInputStatus(input.UInt32));
    case FF_PROCESS_OPENGL: {
        auto* frame = static_cast<ProcessOpenGLStruct*>(input.PointerValue);
        return value(frame ? instance->ProcessOpenGL(frame) : FF_FAIL);
    }
    case FF_SET_TIME: {
        const auto* time = static_cast<const double*>(input.PointerValue);
        // The time is a double, too wide for the 32-bit member, so it comes by address, unlike the
        // float parameters.
        return value(time ? instance->SetTime(*time) : FF_FAIL);
    }
    case FF_RESIZE:
        return value(instance->Resize(static_cast<const FFGLViewportStruct*>(input.PointerValue)));
    case FF_CONNECT:
    case FF_DISCONNECT:
        return value(FF_SUCCESS);  // nothing is held between frames that would need them
    case FF_SET_BEATINFO: {
        const auto* beat = static_cast<const SetBeatinfoStruct*>(input.PointerValue);
        if (!beat) return fail;
        instance->SetBeatInfo(beat->bpm, beat->barPhase);
        return value(FF_SUCCESS);
    }
    case FF_SET_HOSTINFO: {
        const auto* host = static_cast<const SetHostinfoStruct*>(input.PointerValue);
        if (!host) return fail;
        instance->SetHostInfo(host->name, host->version);
        return value(FF_SUCCESS);
    }
    case FF_SET_SAMPLERATE:
        // A plain integer, not the bits of a float.
        instance->SetSampleRate(input.UInt32);
        return value(FF_SUCCESS);
    default:
        return fail;
    }
}

}  // namespace

extern "C" FFMixed plugMain(FFUInt32 functionCode, FFMixed inputValue, FFInstanceID instanceID) {
    try {
        return dispatch(functionCode, inputValue, instanceID);
    } catch (...) {
        // A std::bad_alloc from a factory's new, or whatever an effect's override throws, becomes
        // a result code here.
        return value(FF_FAIL);
    }
}
