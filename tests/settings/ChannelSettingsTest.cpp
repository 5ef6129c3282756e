/*
 * Pins what a channel's settings hold by default and how they behave when compared, reset, written
 * as JSON, read back and copied for processing. Most tests build an object, change a few members
 * and compare it whole with an expected object, so a member that changes unexpectedly fails the
 * test as well. Reading is strict here: a missing required key, a wrong type or an unknown word
 * throws, and filling gaps is the job of SettingsMerge before the reader runs. The last tests pin
 * the stored words of the enums, which are case-sensitive, and the labels shown for background
 * modes.
 */
#include "settings/ChannelSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "base/SystemLog.h"
#include "i18n/Localization.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "video/model/JsonObjectReader.h"

using namespace veltrin;
using nlohmann::json;


// The table holds 58 keys and the id is checked separately, which makes the 59 counted here. A
// newly written member therefore fails the size check until it gets a row.
TEST(ChannelSettings, DefaultsMatchTheDocumentTable) {
    const ChannelSettings c;
    const json j = c.toJson();
    EXPECT_EQ(j.size(), 59u) << "61 members, the two absent sources left out";
    const struct {
        const char* key;
        json value;
    } expected[] = {
        {"name", "Camera"}, {"formatPreference", json::object()}, {"matteEnabled", true},
        {"modelFileName", "builtin:apple-background"}, {"quality", "quality"}, {"threshold", 0.33},
        {"transitionWidth", 0.42}, {"alphaGamma", 1.0}, {"erodeRadius", -0.5}, {"motionErode", 0.0},
        {"motionHarden", 0.0}, {"solidMask", true}, {"junkFilter", true}, {"keepAttached", true},
        {"personScale", "auto"}, {"captureColor", "auto"}, {"ledZoneEnabled", false}, {"antiFlicker", true},
        {"ledZoneLeft", 0.0}, {"ledZoneTop", 0.0}, {"ledZoneRight", 1.0}, {"ledZoneBottom", 0.6},
        {"backgroundLearning", false}, {"keyMode", "ai"}, {"keyColor", "green"}, {"keyTolerance", 0.15},
        {"keySoftness", 0.25}, {"keySpill", 0.8}, {"featherSigma", 0.6}, {"guidedUpsample", true},
        {"guidedSigmaRange", 0.08}, {"guidedRadius", 3}, {"syncMask", true}, {"lowLatency", true},
        {"rawOutputEnabled", false}, {"cameraShareEnabled", false}, {"flickerHold", 0.0},
        {"temporalStrength", 0.0}, {"motionBreak", 0.25}, {"deflickerStrength", 0.0}, {"spillStrength", 0.35},
        {"spillRadius", 6.0}, {"defringe", 0.8}, {"defringeRadius", 16.0}, {"backgroundMode", "alpha"},
        {"blurSigma", 24.0}, {"backgroundColor", {0.0, 0.0, 0.0, 1.0}}, {"sourceTransition", "cut"},
        {"sourceFadeSeconds", 0.5}, {"syphonEnabled", true}, {"outputFrameRate", 0.0},
        {"syphonName", "Veltrin 1"}, {"syphonFlip", true}, {"ndiEnabled", false}, {"ndiName", "Veltrin 1"},
        {"virtualCameraEnabled", false}, {"virtualCameraIndex", 0},
        {"colorGrade", {{"enabled", false}, {"exposure", 0.0}, {"contrast", 1.0}, {"saturation", 1.0},
                        {"temperature", 0.0}, {"tint", 0.0}, {"highlights", 0.0}, {"shadows", 0.0},
                        {"sharpness", 0.0}, {"blackPoint", 0.0}, {"whitePoint", 1.0}}},
    };
    // A missing key makes at() throw, which fails the test. Numbers compare by value, so an
    // integer 0 would equal 0.0, but a float widened to double (0.33f becomes about 0.3300000131)
    // would not equal 0.33.
    for (const auto& e : expected) EXPECT_EQ(j.at(e.key), e.value) << e.key;
    EXPECT_EQ(j.at("id"), c.id.string());
    EXPECT_FALSE(j.contains("source"));
    EXPECT_FALSE(j.contains("fallbackSource"));
    // Floats are written in their shortest 32-bit form, not widened: 0.33f is "0.33".
    EXPECT_NE(j.dump().find("\"threshold\":0.33,"), std::string::npos);
}

TEST(ChannelSettings, TwoDefaultsDifferOnlyInId) {
    ChannelSettings a, b;
    EXPECT_NE(a.id, b.id);
    EXPECT_FALSE(a.id.isNull());
    // Each object draws its own id. Copying it over removes that difference, so the whole
    // comparison then shows that no other default varies from one object to the next.
    b.id = a.id;
    EXPECT_EQ(a, b);
}

// The argument is a zero-based index: 2 gives the names "Camera 3" and "Veltrin 3", while
// virtualCameraIndex keeps the plain 2.
TEST(ChannelSettings, MakeDefaultNumbersFromOne) {
    const ChannelSettings c = ChannelSettings::makeDefault(2);
    EXPECT_EQ(c.name, "Camera 3");
    EXPECT_EQ(c.syphonName, "Veltrin 3");
    EXPECT_EQ(c.ndiName, "Veltrin 3");
    EXPECT_EQ(c.virtualCameraIndex, 2);
    EXPECT_EQ(ChannelSettings::makeDefault(0).name, "Camera 1");
}

// Members on both sides of the line are changed first. Quality, guided radius, threshold, erosion,
// background learning, anti-flicker and spill radius must come back, while low latency, the matte
// switch, the model, the LED zone, the background mode and the name must stay as set.
TEST(ChannelSettings, ResetMatteRestoresTuningOnly) {
    ChannelSettings c;
    c.quality = QualityPreset::performance;
    c.guidedRadius = 1;
    c.threshold = 0.9f;
    c.erodeRadius = 4;
    c.backgroundLearning = true;
    c.antiFlicker = false;
    c.spillRadius = 1;
    c.lowLatency = false;
    c.matteEnabled = false;
    c.modelFileName = "builtin:rvm-vision";
    c.ledZoneBottom = 0.9;
    c.backgroundMode = BackgroundMode::blur;
    c.name = "Sân khấu";
    // Taken before the reset, so it carries the changed values. The members not overwritten below
    // thus prove that resetMatte leaves them alone.
    ChannelSettings expected = c;
    c.resetMatte();

    const ChannelSettings d;
    expected.quality = QualityPreset::quality;
    expected.guidedRadius = 3;
    expected.threshold = d.threshold;
    expected.erodeRadius = d.erodeRadius;
    expected.backgroundLearning = false;
    expected.antiFlicker = true;
    expected.spillRadius = d.spillRadius;
    EXPECT_EQ(c, expected);
}

// The exact word "matanyone" in VELTRIN_ENGINE wins over whatever is stored; another spelling
// counts as unset. Without it a stored "builtin:rvm-vision" is kept, and the other rows, including
// a stored "builtin:matanyone2" and an absent model, fall back to "builtin:apple-background".
TEST(ChannelSettings, ProcessingCopyResolvesTheEngine) {
    const struct {
        const char* environment;  // nullptr: unset
        std::optional<std::string> stored;
        const char* processed;
    } cases[] = {
        {nullptr, "builtin:rvm-vision", "builtin:rvm-vision"},
        {nullptr, "builtin:matanyone2", "builtin:apple-background"},
        {nullptr, std::nullopt, "builtin:apple-background"},
        {nullptr, "model.mlmodelc", "builtin:apple-background"},
        {"matanyone", "builtin:rvm-vision", "builtin:matanyone2"},
        {"matanyone", std::nullopt, "builtin:matanyone2"},
        {"MatAnyone", "builtin:rvm-vision", "builtin:rvm-vision"},
        {"MatAnyone", "builtin:matanyone2", "builtin:apple-background"},
    };
    for (const auto& c : cases) {
        test::ScopedEnvironment env("VELTRIN_ENGINE", c.environment);
        ChannelSettings channel;
        channel.modelFileName = c.stored;
        EXPECT_EQ(channel.forProcessing().modelFileName, std::optional<std::string>(c.processed))
            << (c.environment ? c.environment : "unset") << " / " << c.stored.value_or("absent");
    }
}

// Some members are pinned to a fixed value whatever the user stored, two are clamped, and the rest
// pass through. Each pinned member is first set away from its pinned value, since otherwise a
// missing pin would go unnoticed.
TEST(ChannelSettings, ProcessingCopyPinsAndClamps) {
    // With the variable unset the default model resolves to itself, so the expected object needs
    // no engine change. A value inherited from the shell could switch the engine and fail the
    // comparison.
    test::ScopedEnvironment env("VELTRIN_ENGINE", nullptr);
    ChannelSettings c;
    c.quality = QualityPreset::performance;
    c.syncMask = false;
    c.virtualCameraEnabled = true;
    c.syphonFlip = false;
    c.cameraShareEnabled = true;
    c.rawOutputEnabled = true;
    c.flickerHold = 0.5f;
    c.temporalStrength = 0.5f;
    c.deflickerStrength = 0.5f;
    c.motionErode = 0.5f;
    c.solidMask = false;
    c.junkFilter = false;
    c.keepAttached = false;
    c.motionHarden = 0.7f;
    c.outputFrameRate = 25;
    // Carried unchanged:
    c.matteEnabled = false;
    c.lowLatency = false;
    c.threshold = 0.5f;
    c.backgroundMode = BackgroundMode::color;
    c.ledZoneEnabled = true;
    c.backgroundLearning = true;
    c.ndiEnabled = true;

    // Starts as a copy of the input, so only the pinned members are listed and a pass-through
    // member that gets altered shows up as a difference.
    ChannelSettings expected = c;
    expected.quality = QualityPreset::quality;
    expected.syncMask = true;
    expected.virtualCameraEnabled = false;
    expected.syphonFlip = true;
    expected.cameraShareEnabled = false;
    expected.rawOutputEnabled = false;
    expected.flickerHold = 0;
    expected.temporalStrength = 0;
    expected.deflickerStrength = 0;
    expected.motionErode = 0;
    expected.solidMask = true;
    expected.junkFilter = true;
    expected.keepAttached = true;
    expected.motionHarden = 0;
    expected.outputFrameRate = 0;
    EXPECT_EQ(c.forProcessing(), expected);

    // Erosion has an upper bound of 0 and passes -3 through; the fade is held between 0.05 and 10
    // seconds. NaN must not slip through, as it can when a clamp is built from plain comparisons:
    // it becomes 0 for the erosion and 0.05 for the fade.
    const struct {
        float erode, erodeOut, fade, fadeOut;
    } clamps[] = {
        {2.0f, 0.0f, 0.0f, 0.05f}, {-3.0f, -3.0f, 30.0f, 10.0f}, {0.0f, 0.0f, 0.5f, 0.5f},
        {NAN, 0.0f, NAN, 0.05f},
    };
    for (const auto& k : clamps) {
        c.erodeRadius = k.erode;
        c.sourceFadeSeconds = k.fade;
        const ChannelSettings p = c.forProcessing();
        EXPECT_EQ(p.erodeRadius, k.erodeOut) << k.erode;
        EXPECT_EQ(p.sourceFadeSeconds, k.fadeOut) << k.fade;
    }
}

// Nearly every kind of member gets a non-default value, because a member dropped by the writer or
// the reader would go unseen if it held its default. The reader does not limit ranges either: a
// guided radius of -7 comes back as -7.
TEST(ChannelSettings, JsonRoundTripKeepsEveryMember) {
    ChannelSettings c = ChannelSettings::makeDefault(4);
    c.source = SourceDescriptor{SourceKind::ndi, "HOST (Cam)", "HOST (Cam)"};
    c.fallbackSource = SourceDescriptor{SourceKind::media, "/m/a.png", "a.png"};
    c.formatPreference.width = 1280;
    c.formatPreference.fourCC = "dmb1";
    // An empty model is left out of the JSON and must read back as empty, not as the default
    // model.
    c.modelFileName.reset();
    c.quality = QualityPreset::balanced;
    c.threshold = 0.123456f;
    c.ledZoneBottom = 0.123456789012345;
    c.guidedRadius = -7;
    c.colorGrade.enabled = true;
    c.colorGrade.tint = -0.3f;
    c.backgroundMode = BackgroundMode::maskOnly;
    c.backgroundColor = {0.1f, 0.2f, 0.3f};
    c.sourceTransition = SourceTransition::fade;
    c.outputFrameRate = 59.94;
    c.virtualCameraIndex = 3;
    const json encoded = c.toJson();
    EXPECT_FALSE(encoded.contains("modelFileName"));
    EXPECT_EQ(ChannelSettings::fromJson(encoded), c);
    // The second pass goes through text, so it also covers the digits written for floats such as
    // 0.123456f, which the in-memory pass does not.
    EXPECT_EQ(ChannelSettings::fromJson(json::parse(encoded.dump())), c);
}

// Equality compares the float itself, and NaN differs from everything. The copy shares the id, so
// NaN is the only cause, and comparing an object with itself takes no shortcut.
TEST(ChannelSettings, NaNIsUnequalToItself) {
    ChannelSettings a;
    a.threshold = NAN;
    ChannelSettings b = a;
    EXPECT_NE(a, b);
    EXPECT_NE(a, a);
}

// Seven values are not finite: threshold, spill radius, the right LED edge, three colour
// components and the contrast. Each one gives its own log line, hence the 7 below.
TEST(ChannelSettings, NonFiniteNumbersAreWrittenAsDefaultsAndLogged) {
    std::vector<std::string> lines;
    SystemLog::setSinkForTesting([&](const std::string& line) { lines.push_back(line); });
    ChannelSettings c;
    c.name = "Trái";
    c.threshold = NAN;
    c.spillRadius = INFINITY;
    c.ledZoneRight = -INFINITY;
    c.backgroundColor = {0.5f, NAN, 0.5f, NAN, NAN};
    c.colorGrade.contrast = NAN;
    const json encoded = c.toJson();
    // The sink refers to the local vector, so it is replaced as soon as the writing is done and
    // cannot be called after the vector is gone.
    SystemLog::setSinkForTesting({});

    // The JSON library writes NaN and infinity as null, and the reader refuses null for plain
    // members such as the name, so a single bad float could make a document unreadable.
    EXPECT_EQ(encoded.dump().find("null"), std::string::npos);
    EXPECT_EQ(encoded["threshold"], 0.33);
    EXPECT_EQ(encoded["spillRadius"], 6.0);
    EXPECT_EQ(encoded["ledZoneRight"], 1.0);
    // Components are replaced one by one by the default at the same position: index 1 becomes 0
    // and index 3, the fourth default, becomes 1. Index 4 lies past the four defaults and becomes
    // 0.
    EXPECT_EQ(encoded["backgroundColor"], (json{0.5, 0.0, 0.5, 1.0, 0.0}));
    EXPECT_EQ(encoded["colorGrade"]["contrast"], 1.0);
    EXPECT_NO_THROW(ChannelSettings::fromJson(json::parse(encoded.dump())));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_NE(lines[0].find("ChannelSettings \"Trái\".threshold"), std::string::npos) << lines[0];
}

// Nothing is converted on the way in: 1 is no boolean, "0.3" is no number, and 1e40 is refused
// because it does not fit a float. A colour grade with only one of its members is refused too.
TEST(ChannelSettings, ReaderRejectsWrongTypesNullsAndUnknownWords) {
    const json good = ChannelSettings().toJson();
    const struct {
        const char* key;
        json value;
    } cases[] = {
        {"id", "not-a-uuid"}, {"id", 5}, {"name", json()}, {"threshold", "0.3"}, {"guidedRadius", 2.5},
        {"virtualCameraIndex", "0"}, {"matteEnabled", 1}, {"backgroundMode", "Alpha"}, {"quality", "best"},
        {"sourceTransition", "Fade"}, {"backgroundColor", {0, "0", 0, 1}}, {"backgroundColor", 0},
        {"source", {{"kind", "usb"}, {"identifier", "x"}, {"displayName", "x"}}},
        {"colorGrade", {{"enabled", true}}}, {"formatPreference", json()}, {"spillRadius", 1e40},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, so exactly one key is wrong and the exception can only come
        // from that key.
        json broken = good;
        broken[c.key] = c.value;
        EXPECT_THROW(ChannelSettings::fromJson(broken), JsonDecodingError) << c.key << " = " << c.value.dump();
    }
    json missing = good;
    missing.erase("syphonName");
    EXPECT_THROW(ChannelSettings::fromJson(missing), JsonDecodingError);

    // What the reader does tolerate: null for an optional member means absent, unknown keys are
    // ignored, and 2.0 is taken as the integer 2 because it has no fraction, unlike 2.5 above.
    json lenient = good;
    lenient["source"] = nullptr;
    lenient["modelFileName"] = nullptr;
    lenient["futureKey"] = {1, 2};
    lenient["guidedRadius"] = 2.0;
    const ChannelSettings read = ChannelSettings::fromJson(lenient);
    EXPECT_FALSE(read.source);
    EXPECT_FALSE(read.modelFileName);
    EXPECT_EQ(read.guidedRadius, 2);
}

// The id is placed in a complete document because the reader refuses one with missing keys.
TEST(ChannelSettings, IdReadsInEitherCaseAndWritesUpperCase) {
    json j = ChannelSettings().toJson();
    j["id"] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    EXPECT_EQ(ChannelSettings::fromJson(j).toJson()["id"], "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
}

TEST(BackgroundMode, WordsAndLabels) {
    const struct {
        BackgroundMode mode;
        const char* word;
    } words[] = {{BackgroundMode::alpha, "alpha"},         {BackgroundMode::green, "green"},
                 {BackgroundMode::blur, "blur"},           {BackgroundMode::color, "color"},
                 {BackgroundMode::passthrough, "passthrough"}, {BackgroundMode::maskOnly, "maskOnly"}};
    // An ASSERT, because the loop indexes allBackgroundModes by position and must not run past its
    // end when the counts differ.
    ASSERT_EQ(std::size(words), allBackgroundModes.size());
    for (size_t i = 0; i < std::size(words); ++i) {
        EXPECT_EQ(allBackgroundModes[i], words[i].mode);
        EXPECT_EQ(rawValue(words[i].mode), words[i].word);
        EXPECT_EQ(backgroundModeFromRawValue(words[i].word), words[i].mode);
        EXPECT_FALSE(label(words[i].mode).empty());
    }
    EXPECT_FALSE(backgroundModeFromRawValue("Alpha"));
    EXPECT_FALSE(backgroundModeFromRawValue("maskonly"));
    EXPECT_EQ(label(BackgroundMode::maskOnly), "Xem mask");
}

TEST(BackgroundMode, LabelsFollowTheInterfaceLanguageExceptTheMaskView) {
    test::PathsRedirect paths;  // the language choice is stored in the user defaults
    Localization& texts = Localization::shared();
    // The localization object is shared by the whole process, so the language is put back at the
    // end. The checks in between do not stop the test, and the restore is reached even when one of
    // them fails.
    const AppLanguage before = texts.language();
    texts.setLanguage(AppLanguage::vietnamese);
    EXPECT_EQ(label(BackgroundMode::alpha), "Alpha (trong suốt)");
    EXPECT_EQ(label(BackgroundMode::passthrough), "Không tách (gốc)");
    EXPECT_EQ(label(BackgroundMode::color), "Màu trơn");
    texts.setLanguage(AppLanguage::english);
    EXPECT_EQ(label(BackgroundMode::color), "Solid color");
    EXPECT_EQ(label(BackgroundMode::maskOnly), "Xem mask");
    texts.setLanguage(before);
}

// Each word must convert both ways, and each preset caps the pixel count at an exact value: the
// middle cap is 2.25 times the lowest, and the highest is 16 times the middle one.
TEST(QualityPreset, WordsAndPixelCaps) {
    const struct {
        QualityPreset preset;
        const char* word;
        int64_t pixels;
    } rows[] = {{QualityPreset::performance, "performance", 921600},
                {QualityPreset::balanced, "balanced", 2073600},
                {QualityPreset::quality, "quality", 33177600}};
    for (const auto& r : rows) {
        EXPECT_EQ(rawValue(r.preset), r.word);
        EXPECT_EQ(qualityPresetFromRawValue(r.word), r.preset);
        EXPECT_EQ(maximumPixelCount(r.preset), r.pixels);
    }
    EXPECT_FALSE(qualityPresetFromRawValue("Quality"));
}

TEST(SourceTransition, Words) {
    EXPECT_EQ(rawValue(SourceTransition::cut), "cut");
    EXPECT_EQ(rawValue(SourceTransition::fade), "fade");
    EXPECT_EQ(sourceTransitionFromRawValue("fade"), SourceTransition::fade);
    EXPECT_FALSE(sourceTransitionFromRawValue("Cut"));
}
