/*
 * Carries one channel's settings from their defaults through edits, JSON and back, and narrows
 * them for running. toJson() and fromJson() mirror each other key by key: a member added to only
 * one of them is either lost at reload or demanded from documents that never held it.
 * Default-built instances supply the values for a matte reset and the fallbacks for numbers being
 * written. forProcessing() changes only its copy, so a stored choice survives in the document even
 * while running channels ignore it.
 */
#include "settings/ChannelSettings.h"

#include <algorithm>

#include "base/Environment.h"
#include "base/Utf8.h"
#include "video/model/JsonObjectReader.h"
#include "video/model/JsonObjectWriter.h"

namespace veltrin {

// Only the id is set here; the other members take their initialisers from the class. Equality
// includes the id, so two separately built defaults differ even when all their settings match.
ChannelSettings::ChannelSettings() : id(Uuid::random()) {}

ChannelSettings ChannelSettings::makeDefault(int64_t index) {
    ChannelSettings channel;
    // The shown number counts from 1 while the virtual camera index keeps counting from 0: index 2
    // gives "Camera 3", both outputs "Veltrin 3", and virtual camera 2.
    const std::string number = std::to_string(index + 1);
    channel.name = "Camera " + number;
    channel.syphonName = "Veltrin " + number;
    channel.ndiName = "Veltrin " + number;
    channel.virtualCameraIndex = index;
    return channel;
}

void ChannelSettings::resetMatte() {
    // Built once, on the first call, and shared by later ones. Its random id is not among the
    // members copied below, so the channel keeps its own identity. A new matte member has to be
    // added to this list by hand, or a reset leaves it at the user's value.
    static const ChannelSettings d;
    threshold = d.threshold;
    transitionWidth = d.transitionWidth;
    alphaGamma = d.alphaGamma;
    erodeRadius = d.erodeRadius;
    motionErode = d.motionErode;
    motionHarden = d.motionHarden;
    solidMask = d.solidMask;
    junkFilter = d.junkFilter;
    keepAttached = d.keepAttached;
    featherSigma = d.featherSigma;
    guidedUpsample = d.guidedUpsample;
    guidedSigmaRange = d.guidedSigmaRange;
    guidedRadius = d.guidedRadius;
    flickerHold = d.flickerHold;
    temporalStrength = d.temporalStrength;
    motionBreak = d.motionBreak;
    deflickerStrength = d.deflickerStrength;
    spillStrength = d.spillStrength;
    spillRadius = d.spillRadius;
    defringe = d.defringe;
    defringeRadius = d.defringeRadius;
    backgroundLearning = d.backgroundLearning;
    antiFlicker = d.antiFlicker;
    quality = d.quality;
    // The radius follows the quality restored on the line before and overrides the plain copy made
    // further up. The default preset is quality, so this gives 3, which agrees with the member's
    // initialiser; if the default preset became balanced, a reset would give 2 whatever the
    // initialiser said.
    switch (quality) {
        case QualityPreset::performance: guidedRadius = 1; break;
        case QualityPreset::balanced: guidedRadius = 2; break;
        case QualityPreset::quality: guidedRadius = 3; break;
    }
}

void ChannelSettings::cleanNames() {
    name = cleanName(name);
    syphonName = cleanName(syphonName);
    ndiName = cleanName(ndiName);
    // Both sources are optional, and reading through an empty optional is undefined behaviour, so
    // their shown names are cleaned only when a source is present.
    if (source) source->displayName = cleanName(source->displayName);
    if (fallbackSource) fallbackSource->displayName = cleanName(fallbackSource->displayName);
}

ChannelSettings ChannelSettings::forProcessing() const {
    // Members not assigned below pass through as stored, among them threshold, defringe,
    // antiFlicker, the colour grade and the background mode.
    ChannelSettings copy = *this;
    // The environment variable is tested first, so it wins over any stored engine, the RVM one
    // included. The match is exact and case-sensitive.
    if (Environment::value("VELTRIN_ENGINE") == std::optional<std::string>("matanyone")) {
        copy.modelFileName = matAnyoneEngine;
    } else if (modelFileName != std::optional<std::string>(rvmVisionEngine)) {
        // Reached for any stored identifier but the RVM one, and for an absent one too, since an
        // empty optional differs from one that holds a string. A stored "builtin:matanyone2"
        // therefore becomes the background engine here unless the environment variable is set,
        // while "builtin:rvm-vision" stays as copied.
        copy.modelFileName = appleBackgroundEngine;
    }
    // Pinned, so a stored performance or balanced preset does not reach a running channel; for
    // this preset maximumPixelCount() gives the 7680 by 4320 cap.
    copy.quality = QualityPreset::quality;
    copy.syncMask = true;
    copy.virtualCameraEnabled = false;
    copy.syphonFlip = true;
    // Written so that a NaN also ends at 0: the mask never grows.
    copy.erodeRadius = erodeRadius < 0.0f ? erodeRadius : 0.0f;
    copy.cameraShareEnabled = false;
    copy.rawOutputEnabled = false;
    copy.flickerHold = 0.0f;
    copy.temporalStrength = 0.0f;
    copy.deflickerStrength = 0.0f;
    copy.motionErode = 0.0f;
    // Keeps the fade between 0.05 and 10 seconds: 0 becomes 0.05, 0.5 stays, 30 becomes 10. The
    // order of the arguments to std::max matters, because a NaN compares false and the first
    // argument, 0.05, is then returned; swapped, the NaN would pass through both calls.
    copy.sourceFadeSeconds = std::min(std::max(0.05f, sourceFadeSeconds), 10.0f);
    copy.solidMask = true;
    copy.junkFilter = true;
    copy.keepAttached = true;
    copy.motionHarden = 0.0f;
    copy.outputFrameRate = 0.0;
    return copy;
}

nlohmann::json ChannelSettings::toJson() const {
    // Supplies the fallback passed with each floating-point member. JSON has no form for NaN or
    // infinity, so such a number needs a finite replacement to stay readable. Being static, it
    // does not draw a new random id at each save.
    static const ChannelSettings d;
    JsonObjectWriter w("ChannelSettings \"" + name + "\"");
    w.putString("id", id.string());
    w.putString("name", name);
    // The key is left out when there is no source, and readOptionalSource() turns the missing key
    // back into an empty optional.
    if (source) w.putJson("source", source->toJson());
    w.putJson("formatPreference", formatPreference.toJson());
    w.putBool("matteEnabled", matteEnabled);
    w.putOptionalString("modelFileName", modelFileName);
    // Enumerations are stored as words, not numbers, so reordering the enumerators does not change
    // what a stored document means.
    w.putString("quality", rawValue(quality));
    w.putFloat("threshold", threshold, d.threshold);
    w.putFloat("transitionWidth", transitionWidth, d.transitionWidth);
    w.putFloat("alphaGamma", alphaGamma, d.alphaGamma);
    w.putFloat("erodeRadius", erodeRadius, d.erodeRadius);
    w.putFloat("motionErode", motionErode, d.motionErode);
    w.putFloat("motionHarden", motionHarden, d.motionHarden);
    w.putBool("solidMask", solidMask);
    w.putBool("junkFilter", junkFilter);
    w.putBool("keepAttached", keepAttached);
    w.putString("personScale", personScale);
    w.putString("captureColor", captureColor);
    w.putBool("ledZoneEnabled", ledZoneEnabled);
    w.putBool("antiFlicker", antiFlicker);
    w.putDouble("ledZoneLeft", ledZoneLeft, d.ledZoneLeft);
    w.putDouble("ledZoneTop", ledZoneTop, d.ledZoneTop);
    w.putDouble("ledZoneRight", ledZoneRight, d.ledZoneRight);
    w.putDouble("ledZoneBottom", ledZoneBottom, d.ledZoneBottom);
    w.putBool("backgroundLearning", backgroundLearning);
    w.putString("keyMode", keyMode);
    w.putString("keyColor", keyColor);
    w.putFloat("keyTolerance", keyTolerance, d.keyTolerance);
    w.putFloat("keySoftness", keySoftness, d.keySoftness);
    w.putFloat("keySpill", keySpill, d.keySpill);
    w.putFloat("featherSigma", featherSigma, d.featherSigma);
    w.putBool("guidedUpsample", guidedUpsample);
    w.putFloat("guidedSigmaRange", guidedSigmaRange, d.guidedSigmaRange);
    // An integer is always finite, so it needs no default beside it.
    w.putInteger("guidedRadius", guidedRadius);
    w.putBool("syncMask", syncMask);
    w.putBool("lowLatency", lowLatency);
    w.putBool("rawOutputEnabled", rawOutputEnabled);
    w.putBool("cameraShareEnabled", cameraShareEnabled);
    if (fallbackSource) w.putJson("fallbackSource", fallbackSource->toJson());
    w.putFloat("flickerHold", flickerHold, d.flickerHold);
    w.putFloat("temporalStrength", temporalStrength, d.temporalStrength);
    w.putFloat("motionBreak", motionBreak, d.motionBreak);
    w.putFloat("deflickerStrength", deflickerStrength, d.deflickerStrength);
    w.putFloat("spillStrength", spillStrength, d.spillStrength);
    w.putFloat("spillRadius", spillRadius, d.spillRadius);
    w.putFloat("defringe", defringe, d.defringe);
    w.putFloat("defringeRadius", defringeRadius, d.defringeRadius);
    w.putJson("colorGrade", colorGrade.toJson());
    w.putString("backgroundMode", rawValue(backgroundMode));
    w.putFloat("blurSigma", blurSigma, d.blurSigma);
    w.putFloatArray("backgroundColor", backgroundColor, d.backgroundColor);
    w.putString("sourceTransition", rawValue(sourceTransition));
    w.putFloat("sourceFadeSeconds", sourceFadeSeconds, d.sourceFadeSeconds);
    w.putBool("syphonEnabled", syphonEnabled);
    w.putDouble("outputFrameRate", outputFrameRate, d.outputFrameRate);
    w.putString("syphonName", syphonName);
    w.putBool("syphonFlip", syphonFlip);
    w.putBool("ndiEnabled", ndiEnabled);
    w.putString("ndiName", ndiName);
    w.putBool("virtualCameraEnabled", virtualCameraEnabled);
    w.putInteger("virtualCameraIndex", virtualCameraIndex);
    return w.take();
}

namespace {
// Reads a required id. Text that does not parse as a UUID throws with the member's path and the
// offending text, so the bad channel can be found in the document.
Uuid readUuid(const JsonObjectReader& r, std::string_view key) {
    const std::string text = r.string(key);
    if (auto uuid = Uuid::parse(text)) return *uuid;
    throw JsonDecodingError(r.pathOf(key), "\"" + text + "\" is not a UUID");
}

// Tells a missing source from a malformed one: a missing member gives an empty optional, while a
// present one goes to the source's own strict reader, whose errors are not swallowed here.
std::optional<SourceDescriptor> readOptionalSource(const JsonObjectReader& r, std::string_view key) {
    const nlohmann::json* value = r.optionalMember(key);
    if (!value) return std::nullopt;
    // The extended path lets an error inside the source name its place in the whole document, not
    // just in this object.
    return SourceDescriptor::fromJson(*value, r.pathOf(key));
}
}  // namespace

ChannelSettings ChannelSettings::fromJson(const nlohmann::json& value, const std::string& path) {
    const JsonObjectReader r(value, path);
    // Starts from the defaults with a throwaway random id, which the next line replaces. Since a
    // failure throws, a caller never receives a half-read channel.
    ChannelSettings c;
    c.id = readUuid(r, "id");
    c.name = r.name("name");
    c.source = readOptionalSource(r, "source");
    // Fetched as a required member, unlike the two sources: toJson() writes the format preference
    // even when it is automatic.
    c.formatPreference = FormatPreference::fromJson(r.member("formatPreference"), r.pathOf("formatPreference"));
    c.matteEnabled = r.boolean("matteEnabled");
    c.modelFileName = r.optionalString("modelFileName");
    // The parser passed here returns nothing for an unknown word, so the reader can tell it from a
    // valid preset. The background mode and source transition below are read the same way.
    c.quality = r.enumeration<QualityPreset>("quality", qualityPresetFromRawValue);
    c.threshold = r.float32("threshold");
    c.transitionWidth = r.float32("transitionWidth");
    c.alphaGamma = r.float32("alphaGamma");
    c.erodeRadius = r.float32("erodeRadius");
    c.motionErode = r.float32("motionErode");
    c.motionHarden = r.float32("motionHarden");
    c.solidMask = r.boolean("solidMask");
    c.junkFilter = r.boolean("junkFilter");
    c.keepAttached = r.boolean("keepAttached");
    c.personScale = r.string("personScale");
    c.captureColor = r.string("captureColor");
    c.ledZoneEnabled = r.boolean("ledZoneEnabled");
    c.antiFlicker = r.boolean("antiFlicker");
    c.ledZoneLeft = r.float64("ledZoneLeft");
    c.ledZoneTop = r.float64("ledZoneTop");
    c.ledZoneRight = r.float64("ledZoneRight");
    c.ledZoneBottom = r.float64("ledZoneBottom");
    c.backgroundLearning = r.boolean("backgroundLearning");
    c.keyMode = r.string("keyMode");
    c.keyColor = r.string("keyColor");
    c.keyTolerance = r.float32("keyTolerance");
    c.keySoftness = r.float32("keySoftness");
    c.keySpill = r.float32("keySpill");
    c.featherSigma = r.float32("featherSigma");
    c.guidedUpsample = r.boolean("guidedUpsample");
    c.guidedSigmaRange = r.float32("guidedSigmaRange");
    c.guidedRadius = r.integer("guidedRadius");
    c.syncMask = r.boolean("syncMask");
    c.lowLatency = r.boolean("lowLatency");
    c.rawOutputEnabled = r.boolean("rawOutputEnabled");
    c.cameraShareEnabled = r.boolean("cameraShareEnabled");
    c.fallbackSource = readOptionalSource(r, "fallbackSource");
    c.flickerHold = r.float32("flickerHold");
    c.temporalStrength = r.float32("temporalStrength");
    c.motionBreak = r.float32("motionBreak");
    c.deflickerStrength = r.float32("deflickerStrength");
    c.spillStrength = r.float32("spillStrength");
    c.spillRadius = r.float32("spillRadius");
    c.defringe = r.float32("defringe");
    c.defringeRadius = r.float32("defringeRadius");
    c.colorGrade = ColorGrade::fromJson(r.member("colorGrade"), r.pathOf("colorGrade"));
    c.backgroundMode = r.enumeration<BackgroundMode>("backgroundMode", backgroundModeFromRawValue);
    c.blurSigma = r.float32("blurSigma");
    c.backgroundColor = r.float32Array("backgroundColor");
    c.sourceTransition = r.enumeration<SourceTransition>("sourceTransition", sourceTransitionFromRawValue);
    c.sourceFadeSeconds = r.float32("sourceFadeSeconds");
    c.syphonEnabled = r.boolean("syphonEnabled");
    c.outputFrameRate = r.float64("outputFrameRate");
    c.syphonName = r.name("syphonName");
    c.syphonFlip = r.boolean("syphonFlip");
    c.ndiEnabled = r.boolean("ndiEnabled");
    c.ndiName = r.name("ndiName");
    c.virtualCameraEnabled = r.boolean("virtualCameraEnabled");
    c.virtualCameraIndex = r.integer("virtualCameraIndex");
    return c;
}

}  // namespace veltrin
