#pragma once
// The plug-in side of our FFGL interface: the parameter bookkeeping (CFFGLPluginManager),
// the base class of every effect instance (CFFGLPlugin) and the registration record
// (CFFGLPluginInfo) through which plugMain presents the plug-in to the host.
//
// Lifecycle: plugMain keeps one prototype instance (no GL) to answer the host's questions
// about parameters; each FF_INSTANTIATE_GL makes an instance with the registered factory
// and calls InitGL; FF_DEINSTANTIATE_GL calls DeInitGL and deletes it. Results are FFGL
// codes, never exceptions.
//
// Threads: none of its own; an instance is only called from the host's GL thread.

#include <string>
#include <vector>

#include "ffgl/FFGL.h"

class CFFGLPluginManager {
public:
    CFFGLPluginManager() = default;
    virtual ~CFFGLPluginManager() = default;

    FFUInt32 GetNumParams() const { return FFUInt32(m_params.size()); }
    /// Null for an index never declared.
    const char* GetParamName(FFUInt32 index) const;
    FFUInt32 GetParamType(FFUInt32 index) const;  ///< FF_FAIL when undeclared
    float GetParamDefault(FFUInt32 index) const;  ///< 0 when undeclared
    FFUInt32 GetNumParamElements(FFUInt32 index) const;
    const char* GetParamElementName(FFUInt32 index, FFUInt32 element) const;
    float GetParamElementValue(FFUInt32 index, FFUInt32 element) const;
    FFUInt32 GetMinInputs() const { return m_minInputs; }
    FFUInt32 GetMaxInputs() const { return m_maxInputs; }

protected:
    void SetMinInputs(FFUInt32 count) { m_minInputs = count; }
    void SetMaxInputs(FFUInt32 count) { m_maxInputs = count; }
    void SetParamInfo(FFUInt32 index, const char* name, FFUInt32 type, float defaultValue);
    void SetOptionParamInfo(FFUInt32 index, const char* name, FFUInt32 elementCount, float defaultValue);
    void SetParamElementInfo(FFUInt32 index, FFUInt32 element, const char* name, float value);

private:
    struct Element {
        std::string name;
        float value = 0.0f;
    };
    struct Param {
        bool declared = false;
        std::string name;
        FFUInt32 type = FF_TYPE_STANDARD;
        float defaultValue = 0.0f;
        std::vector<Element> elements;
    };
    const Param* param(FFUInt32 index) const;
    Param& declare(FFUInt32 index);

    std::vector<Param> m_params;
    FFUInt32 m_minInputs = 0;
    FFUInt32 m_maxInputs = 0;
};

class CFFGLPlugin : public CFFGLPluginManager {
public:
    /// `supportTopLeftTextureOrientation` is kept for the host's capability question; this
    /// plug-in passes false (textures have their origin at the bottom left, as GL's).
    explicit CFFGLPlugin(bool supportTopLeftTextureOrientation);
    ~CFFGLPlugin() override = default;

    /// Copies the viewport; subclasses that make GL objects call it last.
    virtual FFResult InitGL(const FFGLViewportStruct* viewport);
    virtual FFResult DeInitGL() { return FF_SUCCESS; }
    /// The value as text, in a buffer of the instance valid until the next call.
    virtual char* GetParameterDisplay(FFUInt32 index);
    virtual FFResult SetFloatParameter(FFUInt32, float) { return FF_FAIL; }
    virtual FFResult SetTextParameter(FFUInt32, const char*) { return FF_FAIL; }
    virtual float GetFloatParameter(FFUInt32) { return 0.0f; }
    virtual char* GetTextParameter(FFUInt32) { return nullptr; }
    virtual FFResult ProcessOpenGL(ProcessOpenGLStruct*) { return FF_FAIL; }
    virtual FFResult SetTime(double time);
    virtual void SetBeatInfo(float, float) {}
    virtual void SetHostInfo(const char*, const char*) {}
    virtual void SetSampleRate(FFUInt32) {}
    virtual FFUInt32 GetInputStatus(FFUInt32 index);

    FFResult Resize(const FFGLViewportStruct* viewport);
    bool SupportsTopLeftTextureOrientation() const { return m_topLeft; }

protected:
    FFGLViewportStruct currentViewport{0, 0, 0, 0};
    double hostTime = 0.0;

private:
    bool m_topLeft;
    char m_display[32] = {};
};

/// The registry's factory signature: the new instance goes to `out`; the caller owns it.
using FPCREATEINSTANCEGL = FFResult (*)(CFFGLPlugin** out);

template <class PluginType>
FFResult PluginFactory(CFFGLPlugin** out) {
    *out = new PluginType();
    return FF_SUCCESS;
}

/// One static record per plug-in library, built at load time; the last one constructed is
/// the one plugMain serves.
class CFFGLPluginInfo {
public:
    CFFGLPluginInfo(FPCREATEINSTANCEGL factory, const char* uniqueId, const char* name,
                    FFUInt32 apiMajor, FFUInt32 apiMinor, FFUInt32 pluginMajor, FFUInt32 pluginMinor,
                    FFUInt32 pluginType, const char* description, const char* about,
                    FFUInt32 extendedDataSize = 0, const void* extendedData = nullptr);

    const PluginInfoStruct* GetPluginInfo() const { return &m_info; }
    const PluginExtendedInfoStruct* GetPluginExtendedInfo() const { return &m_extended; }
    FPCREATEINSTANCEGL GetFactoryMethod() const { return m_factory; }

    static const CFFGLPluginInfo* Registered();

private:
    FPCREATEINSTANCEGL m_factory;
    PluginInfoStruct m_info{};
    PluginExtendedInfoStruct m_extended{};
};
