#pragma once
// AdjustBase: the picture-adjustment block of an FFGL effect. It declares its parameters to
// the host (at any position in the host's list, 19 of them or 21 with the two extras), keeps
// the values the host sends exactly as received, turns them into shader uniforms every frame
// and supplies the GLSL that applies them (levels, gains, temperature and tint, contrast and
// brightness, saturation, gamma, invert, deinterlacing, zoom and shift).
//
// Values: stored unchanged, NaN and out-of-range included, and read back unchanged. Before
// they reach the shader a non-finite value counts as the parameter's default, and a mapped
// uniform that would not be finite (or a zero scale or gamma) is held to a finite one, so the
// GPU never sees NaN or infinity.
//
// Threads: none; calls into one instance must not overlap (the host's GL thread).

#include <array>
#include <cstdint>
#include <vector>

#include "ffgl/FFGLExtensions.h"
#include "ffgl/FFGLPluginSDK.h"

class AdjustBase : public CFFGLPlugin {
public:
    enum AdjustParam : uint32_t {
        Brightness = 0,
        Contrast,
        Saturation,
        Levels,
        Temperature,
        Tint,
        Gamma,
        GainR,
        GainG,
        GainB,
        Invert,
        VOffset,
        HOffset,
        ScaleH,
        ScaleV,
        Deinterlace,
        DeintAuto,
        MotionThreshold,
        Sharpness,
        SdiLevel,
        LowLatency,
        ParamCount
    };

    /// The uniform values of one frame, as SendAdjustUniforms sets them.
    struct Uniforms {
        float brightness, contrast, saturation;
        int legalRange;
        float temperature, tint, gamma;
        float gain[3];
        int invert;
        float offset[2];
        float scale[2];
        float sharpness;
        int deinterlaceMode;  ///< 0 weave, 1 bob, 2 motion-adaptive
        float motionThreshold;
    };

    AdjustBase(uint32_t firstIndex, bool withExtras);
    ~AdjustBase() override;

    FFResult SetFloatParameter(FFUInt32 index, float value) override;
    float GetFloatParameter(FFUInt32 index) override;

    /// After a block value changed (a NaN on either side counts as a change).
    virtual void OnAdjustChanged(AdjustParam kind, float value);
    /// Host indexes outside the block.
    virtual FFResult SetOwnParameter(FFUInt32 index, float value);
    virtual float GetOwnParameter(FFUInt32 index);

    /// True and the kind when `index` lies in the block; `kind` untouched otherwise.
    bool MapIndex(FFUInt32 index, AdjustParam& kind) const;
    /// The uniforms and the functions deinterlace, adjustColor and transformUV: no version
    /// line, no inputs, outputs or entry point.
    static const char* AdjustGLSL();
    /// The uniforms for the stored values, sanitised (see the header's rule).
    Uniforms ComputeAdjustUniforms() const;

protected:
    void DeclareAdjustParams();
    /// After a successful compile, with the program bound.
    void FindAdjustUniforms(ffglex::FFGLShader& shader);
    /// Every frame, with the program bound, before drawing.
    void SendAdjustUniforms();

private:
    uint32_t firstIndex;
    std::array<float, ParamCount> values;
    std::vector<AdjustParam> kinds;
    GLint brightness = -1, contrast = -1, saturation = -1, legalRange = -1, temperature = -1, tint = -1,
          gamma = -1, gain = -1, invert = -1, offset = -1, scale = -1, sharpness = -1,
          deinterlaceMode = -1, motionThreshold = -1;
};
