/*
 * Keeps an effect's parameter table, the default answers of an instance and the record plugMain
 * serves. A subclass fills the table by declaring a parameter first and, for an option, naming its
 * elements afterwards; the getters then read it through param(), which hides undeclared slots.
 * GetParameterDisplay joins that table with the live value from the subclass. Constructing a
 * CFFGLPluginInfo stores its address in g_registered, so the record must outlive every call from
 * the host.
 */
#include "ffgl/FFGLPluginSDK.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// ---- CFFGLPluginManager -------------------------------------------------------------

const CFFGLPluginManager::Param* CFFGLPluginManager::param(FFUInt32 index) const {
    if (index >= m_params.size() || !m_params[index].declared) return nullptr;
    return &m_params[index];
}

CFFGLPluginManager::Param& CFFGLPluginManager::declare(FFUInt32 index) {
    // The table reaches up to the highest index declared: starting with 5 makes six slots,
    // GetNumParams answers 6, and 0 to 4 read as undeclared until their turn. Growing may move the
    // slots, so a reference from an earlier call must not be kept.
    if (index >= m_params.size()) m_params.resize(size_t(index) + 1);
    Param& p = m_params[index];
    p.declared = true;
    return p;
}

const char* CFFGLPluginManager::GetParamName(FFUInt32 index) const {
    const Param* p = param(index);
    // Points into the stored string, so it holds only until the parameter is declared again or the
    // table grows.
    return p ? p->name.c_str() : nullptr;
}

FFUInt32 CFFGLPluginManager::GetParamType(FFUInt32 index) const {
    const Param* p = param(index);
    return p ? p->type : FF_FAIL;
}

float CFFGLPluginManager::GetParamDefault(FFUInt32 index) const {
    const Param* p = param(index);
    return p ? p->defaultValue : 0.0f;
}

FFUInt32 CFFGLPluginManager::GetNumParamElements(FFUInt32 index) const {
    const Param* p = param(index);
    return p ? FFUInt32(p->elements.size()) : 0;
}

const char* CFFGLPluginManager::GetParamElementName(FFUInt32 index, FFUInt32 element) const {
    const Param* p = param(index);
    return p && element < p->elements.size() ? p->elements[element].name.c_str() : nullptr;
}

float CFFGLPluginManager::GetParamElementValue(FFUInt32 index, FFUInt32 element) const {
    const Param* p = param(index);
    return p && element < p->elements.size() ? p->elements[element].value : 0.0f;
}

void CFFGLPluginManager::SetParamInfo(FFUInt32 index, const char* name, FFUInt32 type, float defaultValue) {
    Param& p = declare(index);
    p.name = name ? name : "";
    p.type = type;
    p.defaultValue = defaultValue;
    // Declaring an index again starts it afresh, so its elements have to be set again after this
    // call.
    p.elements.clear();
}

void CFFGLPluginManager::SetOptionParamInfo(FFUInt32 index, const char* name, FFUInt32 elementCount,
                                            float defaultValue) {
    SetParamInfo(index, name, FF_TYPE_OPTION, defaultValue);
    // The elements start with an empty name and the value 0, until SetParamElementInfo fills them.
    m_params[index].elements.resize(elementCount);
}

void CFFGLPluginManager::SetParamElementInfo(FFUInt32 index, FFUInt32 element, const char* name, float value) {
    // Unlike SetParamInfo, this never grows anything: an undeclared parameter or an element past
    // the declared count is ignored.
    if (index >= m_params.size() || !m_params[index].declared) return;
    auto& elements = m_params[index].elements;
    if (element >= elements.size()) return;
    elements[element].name = name ? name : "";
    elements[element].value = value;
}

// ---- CFFGLPlugin ----------------------------------------------------------------------

CFFGLPlugin::CFFGLPlugin(bool supportTopLeftTextureOrientation) : m_topLeft(supportTopLeftTextureOrientation) {}

FFResult CFFGLPlugin::InitGL(const FFGLViewportStruct* viewport) {
    // A null viewport is accepted here and leaves the current one as it was, while Resize refuses
    // it.
    if (viewport) currentViewport = *viewport;
    return FF_SUCCESS;
}

FFResult CFFGLPlugin::Resize(const FFGLViewportStruct* viewport) {
    if (!viewport) return FF_FAIL;
    currentViewport = *viewport;
    return FF_SUCCESS;
}

FFResult CFFGLPlugin::SetTime(double time) {
    hostTime = time;
    return FF_SUCCESS;
}

FFUInt32 CFFGLPlugin::GetInputStatus(FFUInt32 index) {
    // Goes by the declared maximum, not by what is connected: with a maximum of 1, input 0 is in
    // use and input 1 is not.
    return index < GetMaxInputs() ? FF_INPUT_INUSE : FF_INPUT_NOTINUSE;
}

char* CFFGLPlugin::GetParameterDisplay(FFUInt32 index) {
    if (GetParamType(index) == FF_FAIL) return nullptr;
    const float value = GetFloatParameter(index);
    // An option shows the name of its element; anything else its number.
    for (FFUInt32 e = 0; e < GetNumParamElements(index); ++e)
        if (GetParamElementValue(index, e) == value) {
            // The match is exact and the first one wins. With elements valued 0, 1 and 2, a value
            // of 1 shows the second name, while 1.5 matches none and shows as 1.500. Names are cut
            // to 31 characters by the buffer.
            std::snprintf(m_display, sizeof m_display, "%s", GetParamElementName(index, e));
            return m_display;
        }
    std::snprintf(m_display, sizeof m_display, "%.3f", double(value));
    return m_display;
}

// ---- CFFGLPluginInfo ------------------------------------------------------------------

namespace {
// Set to null before any constructor runs, so a static record in another source file can register
// itself whatever the order of initialisation.
const CFFGLPluginInfo* g_registered = nullptr;

// Pads with zeros and cuts at the field's size without a terminator: a 20-character name keeps its
// first 16, and a 4-character identifier fills its field completely.
void copyField(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    if (text) std::memcpy(field, text, std::min(size, std::strlen(text)));
}
}  // namespace

CFFGLPluginInfo::CFFGLPluginInfo(FPCREATEINSTANCEGL factory, const char* uniqueId, const char* name,
                                 FFUInt32 apiMajor, FFUInt32 apiMinor, FFUInt32 pluginMajor,
                                 FFUInt32 pluginMinor, FFUInt32 pluginType, const char* description,
                                 const char* about, FFUInt32 extendedDataSize, const void* extendedData)
    : m_factory(factory) {
    m_info.APIMajorVersion = apiMajor;
    m_info.APIMinorVersion = apiMinor;
    copyField(m_info.PluginUniqueID, sizeof m_info.PluginUniqueID, uniqueId);
    copyField(m_info.PluginName, sizeof m_info.PluginName, name);
    m_info.PluginType = pluginType;
    m_extended.PluginMajorVersion = pluginMajor;
    m_extended.PluginMinorVersion = pluginMinor;
    // These two texts and the extended data are kept as pointers, not copied like the identifier
    // and the name, so they must live as long as the record.
    m_extended.Description = description;
    m_extended.About = about;
    m_extended.FreeFrameExtendedDataSize = extendedDataSize;
    m_extended.FreeFrameExtendedDataBlock = extendedData;
    g_registered = this;
}

// Null until a record has been constructed; dispatch then fails the information calls, and
// create() makes nothing.
const CFFGLPluginInfo* CFFGLPluginInfo::Registered() { return g_registered; }
