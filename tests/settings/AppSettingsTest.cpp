/*
 * Checks how AppSettings is stored, brought up to date and prepared for launch. The first tests
 * send documents through toJson and fromJson, where a bad member rejects the document as a whole.
 * The migration tests start from chosen counters, so that migrateMatteTuning runs just the steps
 * under test, and then compare the channels and counters. The last tests cover normalizeForLaunch,
 * which resets most channel values but keeps identity and some user choices.
 */
#include "settings/AppSettings.h"

#include <gtest/gtest.h>

#include "video/model/JsonObjectReader.h"

using namespace veltrin;
using nlohmann::json;

TEST(AppSettings, DefaultsHoldOneChannelAndZeroCounters) {
    const AppSettings s;
    ASSERT_EQ(s.channels.size(), 1u);
    EXPECT_EQ(s.channels[0].name, "Camera 1");
    const json j = s.toJson();
    const struct {
        const char* key;
        json value;
    } expected[] = {
        {"hiddenQuickSources", json::array()}, {"showPreviewAtFullRate", true}, {"matteTuningVersion", 0},
        {"lowLatencyVersion", 0}, {"bestDefaultsVersion", 0}, {"syncAllCameras", false}, {"sharpVersion", 0},
        {"outputsVersion", 0}, {"autoReconnect", true}, {"reconnectDelaySeconds", 2.0},
        {"hotkeys", {{"sourceBindings", json::array()}, {"bindToKeyboard", true}, {"toggleAllKeyCode", 11},
                     {"toggleAllModifiers", 0x900}, {"toggleChannelBaseKeyCode", {18, 19, 20, 21}},
                     {"toggleChannelModifiers", 0x900}, {"panicKeyCode", 53}, {"panicModifiers", 0x900}}},
    };
    for (const auto& e : expected) EXPECT_EQ(j.at(e.key), e.value) << e.key;
    // The eleven keys in the table plus "channels". A newly stored key fails here until it is
    // added to the table.
    EXPECT_EQ(j.size(), 12u);
}

TEST(AppSettings, JsonRoundTripIsEqualIncludingTheRandomChannelId) {
    AppSettings s;
    s.channels.push_back(ChannelSettings::makeDefault(1));
    s.hiddenQuickSources = {"ndi|A", "syphon|B"};
    s.syncAllCameras = true;
    s.reconnectDelaySeconds = 0.25;
    s.setCountersCurrent();
    SourceHotkey key;
    key.sourceID = "action:channel:1";
    key.keyCode = 18;
    key.modifiers = 0x100;
    key.hidUsagePage = 7;
    key.hidUsage = 30;
    key.deviceKey = "usb-1";
    s.hotkeys.sourceBindings.push_back(key);
    // An emptied list must come back empty and not as the four default key codes.
    s.hotkeys.toggleChannelBaseKeyCode = {};
    // Going through text and not just the json object also checks that the numbers survive
    // printing and parsing.
    const AppSettings back = AppSettings::fromJson(json::parse(s.toJson().dump()));
    EXPECT_EQ(back, s);
    EXPECT_EQ(back.channels[0].id, s.channels[0].id);
    // Reading must replace the channel that a new AppSettings starts with; appending to it would
    // give two.
    EXPECT_EQ(AppSettings::fromJson(AppSettings().toJson()).channels.size(), 1u);
}

TEST(AppSettings, OneBadChannelMakesTheWholeDocumentUnreadable) {
    json j = AppSettings().toJson();
    // Mode names are matched exactly, so a capital letter is enough to make the value unknown.
    j["channels"][0]["backgroundMode"] = "Alpha";
    EXPECT_THROW(AppSettings::fromJson(j), JsonDecodingError);
    j = AppSettings().toJson();
    j["hotkeys"]["panicKeyCode"] = -1;
    EXPECT_THROW(AppSettings::fromJson(j), JsonDecodingError);
    j = AppSettings().toJson();
    // This is an array holding a number: the list has the right type, but its element is not an
    // object.
    j["channels"] = {1};
    EXPECT_THROW(AppSettings::fromJson(j), JsonDecodingError);
}

TEST(SourceHotkey, OptionalMembersAreAbsentWhenMissingAndNeverWrittenAsNull) {
    const json minimal = {{"sourceID", "ndi|A"}, {"keyCode", 18}, {"modifiers", 0x900}};
    const SourceHotkey key = SourceHotkey::fromJson(minimal);
    // The six empty members are the optional ones. They must stay unset when absent, so that
    // writing the hotkey gives back the same three keys.
    EXPECT_EQ(key, (SourceHotkey{"ndi|A", 18, 0x900, {}, {}, {}, {}, {}, {}}));
    EXPECT_EQ(key.toJson(), minimal);
    json withNull = minimal;
    withNull["hidUsage"] = nullptr;
    withNull["channelID"] = nullptr;
    EXPECT_EQ(SourceHotkey::fromJson(withNull), key);
    // This is 2 to the power of 32, one more than 32 bits can hold. It must be refused, as cutting
    // it down would turn it into key code 0.
    withNull["keyCode"] = 4294967296;
    EXPECT_THROW(SourceHotkey::fromJson(withNull), JsonDecodingError);
}

// Migrations ---------------------------------------------------------------------------

namespace {
// The five arguments share one type, so the compiler won't catch a swapped pair. The values 1, 1,
// 6, 4, 2 are current; a test lowers just the counter whose step it wants to run.
AppSettings withCounters(int64_t sharp, int64_t lowLatency, int64_t bestDefaults, int64_t matteTuning,
                         int64_t outputs) {
    AppSettings s;
    s.sharpVersion = sharp;
    s.lowLatencyVersion = lowLatency;
    s.bestDefaultsVersion = bestDefaults;
    s.matteTuningVersion = matteTuning;
    s.outputsVersion = outputs;
    return s;
}
}  // namespace

// The odd channel values would be changed by the low latency and matte tuning steps, so equality
// shows that neither ran. Counters above the current values are not lowered either.
TEST(AppSettings, CurrentCountersRunNothingAndHigherCountersAreLeftAlone) {
    for (AppSettings s : {withCounters(1, 1, 6, 4, 2), withCounters(5, 9, 7, 40, 3)}) {
        s.channels[0].lowLatency = false;
        s.channels[0].threshold = 0.9f;
        const AppSettings before = s;
        EXPECT_FALSE(s.migrateMatteTuning());
        EXPECT_EQ(s, before);
    }
}

// The step turns a transition of 0.3 into 0.2 and a feather of 0.8 into 0.5. 0.3004 is off by
// 0.0004 and snaps, while 0.301 is off by 0.001 and stays as the user set it. The call returns
// true even then, because the counter moves.
TEST(AppSettings, SharpStepSnapsOnlyValuesWithinHalfAThousandth) {
    const struct {
        float transition, transitionOut, feather, featherOut;
    } rows[] = {
        {0.3004f, 0.2f, 0.8f, 0.5f},
        {0.301f, 0.301f, 0.8006f, 0.8006f},
        {0.2996f, 0.2f, 0.7996f, 0.5f},
    };
    for (const auto& r : rows) {
        AppSettings s = withCounters(0, 1, 6, 4, 2);
        s.channels[0].transitionWidth = r.transition;
        s.channels[0].featherSigma = r.feather;
        EXPECT_TRUE(s.migrateMatteTuning());
        EXPECT_EQ(s.channels[0].transitionWidth, r.transitionOut) << r.transition;
        EXPECT_EQ(s.channels[0].featherSigma, r.featherOut) << r.feather;
        EXPECT_EQ(s.sharpVersion, 1);
    }
    // With the matte tuning step pending too, the reset wins: feather ends at the default.
    AppSettings s = withCounters(0, 1, 6, 0, 2);
    s.channels[0].featherSigma = 0.8f;
    // The sharp step alone would give 0.5, so 0.6 shows that the tuning reset runs after it.
    s.migrateMatteTuning();
    EXPECT_EQ(s.channels[0].featherSigma, 0.6f);
}

TEST(AppSettings, LowLatencyAndOutputsSteps) {
    // Two steps are pending in the same call: low latency is switched on, and both extra outputs
    // are switched off.
    AppSettings s = withCounters(1, 0, 6, 4, 1);
    s.channels[0].lowLatency = false;
    s.channels[0].cameraShareEnabled = true;
    s.channels[0].rawOutputEnabled = true;
    EXPECT_TRUE(s.migrateMatteTuning());
    EXPECT_TRUE(s.channels[0].lowLatency);
    EXPECT_FALSE(s.channels[0].cameraShareEnabled);
    EXPECT_FALSE(s.channels[0].rawOutputEnabled);
    EXPECT_EQ(s.lowLatencyVersion, 1);
    EXPECT_EQ(s.outputsVersion, 2);
}

// A lower counter runs more stages, and a negative one counts as 0. Each row ends with the same
// engine, whether it began with a custom model, another builtin or none. Background learning is
// cleared in the row that starts at 2 but kept in those that start at 4 and 5.
TEST(AppSettings, BestDefaultsStagesRunFromTheStoredCounter) {
    const SourceDescriptor camera{SourceKind::avfoundation, "cam", "Cam"};
    const SourceDescriptor ndi{SourceKind::ndi, "n", "n"};
    const struct {
        int64_t stored;
        std::optional<SourceDescriptor> source;
        std::optional<std::string> engine;
        bool ledZoneEnabledOut;
        double ledZoneBottomOut;
        float motionHardenOut;
        bool learningOut;
        std::optional<std::string> engineOut;
    } rows[] = {
        // Stage 0 forces the LED zone on and stage 1 turns it off again.
        {0, std::nullopt, "builtin:rvm-vision", false, 0.6, 1.0f, false, "builtin:apple-background"},
        {-3, std::nullopt, "builtin:rvm-vision", false, 0.6, 1.0f, false, "builtin:apple-background"},
        // From 2 the zone keeps its stored values.
        {2, ndi, "MyMatAnyoneModel", true, 0.9, 0.3f, false, "builtin:apple-background"},
        {4, camera, "builtin:rvm-vision", true, 0.9, 0.3f, true, "builtin:apple-background"},
        {5, camera, std::nullopt, true, 0.9, 0.3f, true, "builtin:apple-background"},
        {5, ndi, "builtin:rvm-vision", true, 0.9, 0.3f, true, "builtin:apple-background"},
    };
    for (const auto& r : rows) {
        AppSettings s = withCounters(1, 1, r.stored, 4, 2);
        // This reference is read again after the migration, so the steps must edit the channel in
        // place and not rebuild the vector.
        ChannelSettings& c = s.channels[0];
        c.source = r.source;
        c.modelFileName = r.engine;
        // The values set here differ from those the stages write, so a stage that ran can be told
        // from one that was skipped.
        c.ledZoneEnabled = true;
        c.ledZoneBottom = 0.9;
        c.motionHarden = 0.3f;
        c.backgroundLearning = true;
        c.personScale = "large";
        EXPECT_TRUE(s.migrateMatteTuning());
        EXPECT_EQ(c.ledZoneEnabled, r.ledZoneEnabledOut) << r.stored;
        EXPECT_EQ(c.ledZoneBottom, r.ledZoneBottomOut) << r.stored;
        EXPECT_EQ(c.motionHarden, r.motionHardenOut) << r.stored;
        EXPECT_EQ(c.backgroundLearning, r.learningOut) << r.stored;
        EXPECT_EQ(c.modelFileName, r.engineOut) << r.stored;
        // Only the rows that start at 0 or below reset the scale; from 2 upwards the user's choice
        // stays.
        EXPECT_EQ(c.personScale, r.stored <= 0 ? "auto" : "large") << r.stored;
        EXPECT_EQ(s.bestDefaultsVersion, 6);
    }
}

TEST(AppSettings, MatteTuningStepResetsEveryChannel) {
    // One step behind is enough for the full reset. The low latency counter is current, so
    // lowLatency must stay false: the tuning reset does not touch it.
    AppSettings s = withCounters(1, 1, 6, 3, 2);
    s.channels.push_back(ChannelSettings::makeDefault(1));
    for (ChannelSettings& c : s.channels) {
        c.threshold = 0.7f;
        c.quality = QualityPreset::performance;
        c.lowLatency = false;
    }
    EXPECT_TRUE(s.migrateMatteTuning());
    for (const ChannelSettings& c : s.channels) {
        EXPECT_EQ(c.threshold, 0.33f);
        EXPECT_EQ(c.quality, QualityPreset::quality);
        EXPECT_FALSE(c.lowLatency);
    }
}

// With no channels to change, the moved counters alone must make the result true, or the caller
// would not learn that there is something to save.
TEST(AppSettings, MigrationWithoutChannelsStillReportsAndSetsCounters) {
    AppSettings s;
    s.channels.clear();
    EXPECT_TRUE(s.migrateMatteTuning());
    AppSettings current;
    current.channels.clear();
    current.setCountersCurrent();
    EXPECT_EQ(s, current);
}

TEST(AppSettings, NormalizeForLaunchForcesLaunchValues) {
    AppSettings s;
    s.setCountersCurrent();
    s.syncAllCameras = true;
    s.hiddenQuickSources = {"ndi|A"};
    ChannelSettings& c = s.channels[0];
    c.matteEnabled = false;
    c.threshold = 0.8f;
    c.quality = QualityPreset::balanced;
    c.guidedRadius = 2;
    c.antiFlicker = false;
    c.backgroundLearning = true;
    c.lowLatency = false;
    c.outputFrameRate = 30;
    c.solidMask = false;
    c.junkFilter = false;
    c.keepAttached = false;
    c.motionHarden = 0.5f;
    c.backgroundMode = BackgroundMode::maskOnly;
    c.modelFileName = "builtin:rvm-vision";
    c.ndiEnabled = true;

    // The copy is taken before the call, so the counters, the camera sync and the hidden sources
    // are expected to stay as they are.
    AppSettings expected = s;
    ChannelSettings& e = expected.channels[0];
    // Start from a default channel and put back what must survive. The id has to be copied because
    // a new channel gets a random one; the names, the engine and the NDI switch are the user's
    // own.
    e = ChannelSettings();
    e.id = c.id;
    e.name = c.name;
    e.syphonName = c.syphonName;
    e.ndiName = c.ndiName;
    e.modelFileName = "builtin:rvm-vision";
    e.ndiEnabled = true;

    EXPECT_TRUE(s.normalizeForLaunch());
    EXPECT_EQ(s, expected);
    EXPECT_FALSE(s.normalizeForLaunch()) << "a normal document stays unchanged";
}

TEST(AppSettings, NormalizeKeepsModesOtherThanTheMaskView) {
    // Apart from the mode these are default settings, so a change can only come from the mask
    // view, which turns into alpha.
    for (BackgroundMode mode : allBackgroundModes) {
        AppSettings s;
        s.channels[0].backgroundMode = mode;
        const bool changed = s.normalizeForLaunch();
        const BackgroundMode expected = mode == BackgroundMode::maskOnly ? BackgroundMode::alpha : mode;
        EXPECT_EQ(s.channels[0].backgroundMode, expected) << rawValue(mode);
        EXPECT_EQ(changed, mode == BackgroundMode::maskOnly) << rawValue(mode);
    }
}
