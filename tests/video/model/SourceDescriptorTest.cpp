/*
 * Pins down how a source is identified, compared, stored and labelled. The key from id uses the
 * kind and the identifier alone, while equality also takes in the display name, so two unequal
 * values can share a key. The JSON tests send each kind through toJson and fromJson, then spoil
 * one field at a time and expect an exception.
 */
#include "video/model/SourceDescriptor.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "i18n/Localization.h"
#include "video/model/JsonObjectReader.h"

using namespace veltrin;
using nlohmann::json;

TEST(SourceDescriptor, KeyJoinsKindWordAndIdentifierUnescaped) {
    EXPECT_EQ((SourceDescriptor{SourceKind::ndi, "STUDIO (Cam 1)", "STUDIO (Cam 1)"}.id()), "ndi|STUDIO (Cam 1)");
    // The identifier may contain the separator itself, so only the first | ends the kind word.
    EXPECT_EQ((SourceDescriptor{SourceKind::media, "/a|b.mov", "a|b.mov"}.id()), "media|/a|b.mov");
    EXPECT_EQ((SourceDescriptor{SourceKind::avfoundation, "0x1234", "Cam"}.id()), "avfoundation|0x1234");
}

TEST(SourceDescriptor, DisplayNameSeparatesValuesButNotKeys) {
    const SourceDescriptor a{SourceKind::syphon, "UUID-1", "App — Main"};
    const SourceDescriptor b{SourceKind::syphon, "UUID-1", "App — Other"};
    EXPECT_NE(a, b);
    EXPECT_EQ(a.id(), b.id());
    // The repeated a collapses into one element, but b stays beside it although its key is the
    // same.
    std::unordered_set<SourceDescriptor> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
}

TEST(SourceDescriptor, JsonRoundTripsEveryKind) {
    for (SourceKind kind : allSourceKinds) {
        const SourceDescriptor original{kind, "id-" + std::string(rawValue(kind)), "Tên hiển thị"};
        const json encoded = original.toJson();
        // Exactly three fields: one more in the stored form has to be allowed for here.
        EXPECT_EQ(encoded.size(), 3u);
        EXPECT_EQ(encoded["kind"], std::string(rawValue(kind)));
        EXPECT_EQ(SourceDescriptor::fromJson(encoded), original);
    }
}

TEST(SourceDescriptor, ReaderRejectsMissingNullWrongTypeAndUnknownKind) {
    const json good = {{"kind", "ndi"}, {"identifier", "A"}, {"displayName", "A"}};
    // A default json() is a null that is present in the object, a different case from a key that
    // is absent.
    const struct {
        const char* key;
        std::optional<json> value;  // nothing: the key is removed
    } cases[] = {
        {"kind", "NDI"},        {"kind", "camera"},           {"kind", json()},
        {"kind", 1},            {"identifier", json()},       {"identifier", 7},
        {"displayName", false}, {"displayName", std::nullopt}, {"identifier", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so the exception can only come from the one field
        // changed.
        json broken = good;
        if (c.value) broken[c.key] = *c.value; else broken.erase(c.key);
        EXPECT_THROW(SourceDescriptor::fromJson(broken, "source"), JsonDecodingError) << broken.dump();
    }
    EXPECT_THROW(SourceDescriptor::fromJson(json::array()), JsonDecodingError);
}

TEST(SourceKind, WordsAreExactAndLabelsFixedOrLookedUp) {
    EXPECT_EQ(sourceKindFromRawValue("avfoundation"), SourceKind::avfoundation);
    EXPECT_EQ(sourceKindFromRawValue("screen"), SourceKind::screen);
    EXPECT_FALSE(sourceKindFromRawValue("Syphon"));
    EXPECT_FALSE(sourceKindFromRawValue(""));
    EXPECT_EQ(label(SourceKind::avfoundation), "Camera / Capture");
    EXPECT_EQ(label(SourceKind::ndi), "NDI");
    // This label depends on the language in use, so it is compared with a lookup and not with
    // fixed text.
    EXPECT_EQ(label(SourceKind::syphon), Localization::shared().string("Chia sẻ khung hình (PipeWire)"));
    EXPECT_FALSE(label(SourceKind::media).empty());
    EXPECT_FALSE(label(SourceKind::screen).empty());
}
