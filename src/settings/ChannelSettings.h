#pragma once
// One channel of the settings document: identity, source, capture format, engine and matte
// tuning, keying, LED-screen zone, colour grade, background, source transition and outputs.
//
// A plain value, copied into each running channel. Members are declared in the order the
// document writes and reads them. Running channels never use the stored value directly:
// they run on forProcessing(), which pins what the program does not offer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Uuid.h"
#include "settings/BackgroundMode.h"
#include "settings/ColorGrade.h"
#include "settings/QualityPreset.h"
#include "settings/SourceTransition.h"
#include "video/model/FormatPreference.h"
#include "video/model/SourceDescriptor.h"

namespace veltrin {

struct ChannelSettings {
    /// Engine identifiers the processing copy resolves to.
    static constexpr const char* appleBackgroundEngine = "builtin:apple-background";
    static constexpr const char* rvmVisionEngine = "builtin:rvm-vision";
    static constexpr const char* matAnyoneEngine = "builtin:matanyone2";

    /// Every member at its default, with a fresh random id.
    ChannelSettings();

    Uuid id;
    std::string name = "Camera";
    std::optional<SourceDescriptor> source;  ///< absent: the channel stays idle
    FormatPreference formatPreference;       ///< all absent: automatic
    bool matteEnabled = true;
    std::optional<std::string> modelFileName = std::string(appleBackgroundEngine);
    QualityPreset quality = QualityPreset::quality;
    float threshold = 0.33f;
    float transitionWidth = 0.42f;
    float alphaGamma = 1.0f;
    float erodeRadius = -0.5f;  ///< grows (positive) or shrinks (negative) the mask
    float motionErode = 0.0f;
    float motionHarden = 0.0f;
    bool solidMask = true;
    bool junkFilter = true;            ///< stored and carried
    bool keepAttached = true;          ///< stored and carried
    std::string personScale = "auto";  ///< stored and carried
    std::string captureColor = "auto";  ///< "auto", "full", "bt709" or "bt601"
    bool ledZoneEnabled = false;
    bool antiFlicker = true;
    double ledZoneLeft = 0.0;
    double ledZoneTop = 0.0;
    double ledZoneRight = 1.0;
    double ledZoneBottom = 0.6;
    bool backgroundLearning = false;
    std::string keyMode = "ai";         ///< stored and carried
    std::string keyColor = "green";     ///< stored and carried
    float keyTolerance = 0.15f;         ///< stored and carried
    float keySoftness = 0.25f;          ///< stored and carried
    float keySpill = 0.8f;              ///< stored and carried
    float featherSigma = 0.6f;
    bool guidedUpsample = true;
    float guidedSigmaRange = 0.08f;
    int64_t guidedRadius = 3;
    bool syncMask = true;
    bool lowLatency = true;
    bool rawOutputEnabled = false;      ///< always off in the processing copy
    bool cameraShareEnabled = false;    ///< always off in the processing copy
    std::optional<SourceDescriptor> fallbackSource;  ///< stored and carried
    float flickerHold = 0.0f;
    float temporalStrength = 0.0f;
    float motionBreak = 0.25f;
    float deflickerStrength = 0.0f;
    float spillStrength = 0.35f;
    float spillRadius = 6.0f;
    float defringe = 0.8f;
    float defringeRadius = 16.0f;
    ColorGrade colorGrade;
    BackgroundMode backgroundMode = BackgroundMode::alpha;
    float blurSigma = 24.0f;
    std::vector<float> backgroundColor{0.0f, 0.0f, 0.0f, 1.0f};  ///< red, green, blue, alpha
    SourceTransition sourceTransition = SourceTransition::cut;
    float sourceFadeSeconds = 0.5f;
    bool syphonEnabled = true;
    double outputFrameRate = 0.0;       ///< 0 follows the source; always 0 in the processing copy
    std::string syphonName = "Veltrin 1";
    bool syphonFlip = true;
    bool ndiEnabled = false;
    std::string ndiName = "Veltrin 1";
    bool virtualCameraEnabled = false;  ///< always off in the processing copy
    int64_t virtualCameraIndex = 0;

    /// The default of the index-th channel (0-based): "Camera <n>", outputs "Veltrin <n>"
    /// with n = index + 1, virtual camera `index`.
    static ChannelSettings makeDefault(int64_t index);

    /// Puts the matte tuning back to its defaults (quality, guided radius 3, learning and
    /// anti-flicker included); identity, sources, outputs, grade and background stay.
    void resetMatte();
    /// Cleans the names a user types (the channel's, its outputs', its sources' shown
    /// names) as cleanName() does: one line of whole characters, at most maxNameBytes.
    void cleanNames();

    /// The copy a running channel works on: the engine resolved to a supported identifier
    /// ("VELTRIN_ENGINE" = "matanyone" forces MatAnyone 2, read at each call), and the
    /// virtual-camera, camera-share and unkeyed outputs, the fixed output rate, the renderer's
    /// temporal steps and mask growth switched off whatever the document holds.
    ChannelSettings forProcessing() const;

    /// Every member under its own name; absent optionals left out; a non-finite number is
    /// written as the member's default (logged).
    nlohmann::json toJson() const;
    /// Strict reader; throws JsonDecodingError. Stored documents go through SettingsMerge.
    static ChannelSettings fromJson(const nlohmann::json& value, const std::string& path = {});

    /// Member by member, in declaration order; a NaN is unequal to itself.
    bool operator==(const ChannelSettings&) const = default;
};

}  // namespace veltrin
