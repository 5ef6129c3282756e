/*
 * Checks how stored JSON is laid over defaults and then decoded into typed settings. The merge
 * runs first and fills in missing keys, which lets the strict readers accept short or older
 * documents; a wrong type passes through the merge untouched and is refused by the reader
 * afterwards. Entries of the channel list are merged onto a channel template, so each may be
 * incomplete, and ids are made distinct. Failure is an empty result with a reason in the error
 * string.
 */
#include "settings/SettingsMerge.h"

#include <gtest/gtest.h>

#include <set>

using namespace veltrin;
using nlohmann::json;

// The saved value goes first and the base second. In the third row the saved
// {"o":{"y":{"more":1}}} adds one key two levels down, while "deep" and "x" survive from the base.
TEST(SettingsMerge, MergeRules) {
    const json base = {{"a", 1}, {"o", {{"x", 1}, {"y", {{"deep", true}}}}}, {"list", {1, 2}}, {"n", "text"}};
    const struct {
        json saved;
        json expected;
    } rows[] = {
        // Missing keys keep the base; present non-objects win.
        {json::object(), base},
        {{{"a", 2}}, {{"a", 2}, {"o", {{"x", 1}, {"y", {{"deep", true}}}}}, {"list", {1, 2}}, {"n", "text"}}},
        // Objects merge at every depth.
        {{{"o", {{"y", {{"more", 1}}}}}},
         {{"a", 1}, {"o", {{"x", 1}, {"y", {{"deep", true}, {"more", 1}}}}}, {"list", {1, 2}}, {"n", "text"}}},
        // Arrays and nulls replace whole; unknown keys are carried.
        {{{"list", {9}}, {"n", nullptr}, {"extra", 1}},
         {{"a", 1}, {"o", {{"x", 1}, {"y", {{"deep", true}}}}}, {"list", {9}}, {"n", nullptr}, {"extra", 1}}},
        // A saved non-object replaces an object default.
        {{{"o", 5}}, {{"a", 1}, {"o", 5}, {"list", {1, 2}}, {"n", "text"}}},
        // Not an object at the top: the saved side unchanged.
        {json::array({1}), json::array({1})},
    };
    for (const auto& r : rows) EXPECT_EQ(SettingsMerge::merge(r.saved, base), r.expected) << r.saved.dump();
}

// A plain array replaces the base whole, which would leave its elements incomplete. A template
// registered under a top-level key is used as the base for each object in that array instead:
// {"v":{"b":3}} becomes k 1 and v {a 1, b 3}.
TEST(SettingsMerge, TemplateArraysMergeEachElementOntoTheTemplate) {
    // The same key appears again one level down, to show that the template is tied to the top
    // level and not to the name alone.
    const json base = {{"items", json::array()}, {"nested", {{"items", json::array()}}}};
    const SettingsMerge::Templates templates{{"items", {{"k", 1}, {"v", {{"a", 1}, {"b", 2}}}}}};
    const json merged = SettingsMerge::merge(
        {{"items", {{{"v", {{"b", 3}}}}, {{"k", 2}}, 7}}, {"nested", {{"items", {{{"v", 0}}}}}}}, base, templates);
    EXPECT_EQ(merged["items"][0], (json{{"k", 1}, {"v", {{"a", 1}, {"b", 3}}}}));
    EXPECT_EQ(merged["items"][1], (json{{"k", 2}, {"v", {{"a", 1}, {"b", 2}}}}));
    EXPECT_EQ(merged["items"][2], 7) << "a non-object element stays as it was, for the reader to reject";
    EXPECT_EQ(merged["nested"]["items"], (json{{{"v", 0}}})) << "deeper arrays are not templated";
}

// The last two channels carry one id in different letter case, so duplicates are found on the
// parsed value and not on the text. The first holder keeps the id, and the later one gets a new
// one.
TEST(SettingsMerge, ChannelsWithoutOrSharingAnIdEachGetAFreshOne) {
    const std::string kept = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    const std::string text = R"({"channels":[{"name":"A"},{"name":"B"},{"id":")" + kept + R"("},{"id":")" +
                             std::string("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d") + R"("}]})";
    const std::optional<AppSettings> s = SettingsMerge::decodeAppSettings(text);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->channels.size(), 4u);
    EXPECT_EQ(s->channels[0].name, "A");
    EXPECT_EQ(s->channels[0].threshold, 0.33f) << "missing keys take the channel defaults";
    EXPECT_EQ(s->channels[2].id.string(), kept);
    std::set<Uuid> ids;
    for (const ChannelSettings& c : s->channels) ids.insert(c.id);
    EXPECT_EQ(ids.size(), 4u);
}

TEST(SettingsMerge, DecodeTakesDefaultsForMissingKeysAndIgnoresExtras) {
    std::string error;
    const auto empty = SettingsMerge::decodeAppSettings("{}", &error);
    ASSERT_TRUE(empty) << error;
    AppSettings expected;
    // The default channel gets a new id whenever it is created, so the decoded one is copied
    // before comparing everything else.
    expected.channels[0].id = empty->channels[0].id;
    EXPECT_EQ(*empty, expected);

    // A present but empty list is a stored value and wins over the default list with its one
    // channel. The unknown key does not disturb the decoding.
    const auto noChannels = SettingsMerge::decodeAppSettings(R"({"channels":[],"future":{"x":1}})");
    ASSERT_TRUE(noChannels);
    EXPECT_TRUE(noChannels->channels.empty());

    const auto partial = SettingsMerge::decodeAppSettings(
        R"({"channels":[{"name":"Sân khấu","modelFileName":null,"colorGrade":{"tint":0.5}}],
            "hotkeys":{"sourceBindings":[{"sourceID":"action:panic","keyCode":53,"modifiers":0}]}})");
    ASSERT_TRUE(partial);
    const ChannelSettings& c = partial->channels[0];
    EXPECT_EQ(c.name, "Sân khấu");
    EXPECT_FALSE(c.modelFileName) << "a stored null wins over the default";
    EXPECT_FALSE(c.toJson().contains("modelFileName"));
    EXPECT_EQ(c.colorGrade.tint, 0.5f);
    EXPECT_EQ(c.colorGrade.contrast, 1.0f);
    EXPECT_EQ(partial->hotkeys.panicKeyCode, 53u);
    ASSERT_EQ(partial->hotkeys.sourceBindings.size(), 1u);
    // An optional key missing from a binding reads as empty, so bindings need no template for it.
    EXPECT_FALSE(partial->hotkeys.sourceBindings[0].hidUsage);
}

// The cases cover empty and malformed text, valid JSON whose top level is no object, and wrong
// types at several depths. Each must give a reason along with the empty result.
TEST(SettingsMerge, DecodeFailsOnBadTypesAndBadText) {
    const char* broken[] = {
        "",
        "not json",
        "42",
        R"("text")",
        "[]",
        R"({"channels":[1]})",
        R"({"channels":[{"threshold":"0.3"}]})",
        R"({"channels":[{"backgroundMode":"Alpha"}]})",
        R"({"channels":[{"id":"nope"}]})",
        R"({"channels":[{"name":null}]})",
        R"({"channels":{}})",
        R"({"hotkeys":{"toggleChannelBaseKeyCode":[18,-1]}})",
        R"({"sharpVersion":1.5})",
        R"({"hiddenQuickSources":null})",
    };
    for (const char* text : broken) {
        std::string error;
        EXPECT_FALSE(SettingsMerge::decodeAppSettings(text, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    std::string error;
    // The first channel is an empty object, which is valid because the template completes it. The
    // reported path must therefore carry index 1, the channel that is really at fault.
    SettingsMerge::decodeAppSettings(R"({"channels":[{},{"threshold":"0.3"}]})", &error);
    EXPECT_NE(error.find("channels[1].threshold"), std::string::npos) << error;
}

// The brackets are balanced, so the text is well-formed JSON and depth is the only ground for
// refusing it. Handling 100000 levels by recursion could exhaust the stack before an error is
// returned.
TEST(SettingsMerge, DeeplyNestedDocumentFailsInsteadOfOverflowing) {
    const std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    std::string error;
    EXPECT_FALSE(SettingsMerge::decodeAppSettings(deep, &error));
    EXPECT_NE(error.find("nested"), std::string::npos);
}

// The general decode takes the defaults as an argument and works for a single channel as well. The
// preset's own id and name survive, since saved values win over those of the defaults.
TEST(SettingsMerge, DecodesAChannelPresetWithoutTemplates) {
    ChannelSettings preset = ChannelSettings::makeDefault(3);
    preset.threshold = 0.5f;
    const ChannelSettings defaults;
    const auto read = SettingsMerge::decode(preset.toJson().dump(), defaults);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, preset);
    // The defaults supply the other members, so the unknown word alone causes the failure.
    EXPECT_FALSE(SettingsMerge::decode(R"({"quality":"Best"})", defaults));
}
