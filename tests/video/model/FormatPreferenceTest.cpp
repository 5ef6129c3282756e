/*
 * Pins the JSON form and the equality of the video format values: what is written, what is left
 * out and which input is refused. A FormatPreference may lack any member, whereas a SourceFormat
 * without its frameRates does not decode.
 */
#include "video/model/FormatPreference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

#include "base/SystemLog.h"
#include "video/model/ActiveFormat.h"
#include "video/model/JsonObjectReader.h"
#include "video/model/SourceFormat.h"

using namespace veltrin;
using nlohmann::json;

TEST(FormatPreference, AutomaticIsTheEmptyObjectAndAbsentMembersAreLeftOut) {
    EXPECT_TRUE(FormatPreference().isAutomatic());
    EXPECT_EQ(FormatPreference().toJson(), json::object());
    FormatPreference p;
    p.width = 1920;
    p.frameRate = 29.97;
    EXPECT_EQ(p.toJson(), (json{{"width", 1920}, {"frameRate", 29.97}}));
    EXPECT_EQ(FormatPreference::fromJson(p.toJson()), p);
    p.fourCC = "420v";
    p.height = 1080;
    EXPECT_EQ(FormatPreference::fromJson(p.toJson()), p);
}

TEST(FormatPreference, NullReadsAsAbsentAndWrongTypesFail) {
    // The unknown member "other" is ignored rather than refused.
    const FormatPreference read =
        FormatPreference::fromJson({{"width", nullptr}, {"height", 720}, {"fourCC", nullptr}, {"other", 1}});
    EXPECT_FALSE(read.width);
    EXPECT_EQ(read.height, 720);
    EXPECT_FALSE(read.fourCC);
    // Nothing is coerced: 1.5 is not cut to 1, and true is not taken as a height of 1.
    for (const json& bad : {json{{"width", "1920"}}, json{{"width", 1.5}}, json{{"fourCC", 42}},
                            json{{"frameRate", "30"}}, json{{"height", true}}}) {
        EXPECT_THROW(FormatPreference::fromJson(bad), JsonDecodingError) << bad.dump();
    }
}

TEST(FormatPreference, NonFiniteRateIsLeftOutNeverNull) {
    std::vector<std::string> lines;
    SystemLog::setSinkForTesting([&](const std::string& line) { lines.push_back(line); });
    FormatPreference p;
    // JSON has no NaN, and the library would write it as null, so the member is dropped and one
    // log line names it.
    p.frameRate = std::nan("");
    EXPECT_EQ(p.toJson(), json::object());
    // The sink refers to the local vector, so it is removed before the assertions: a failing
    // ASSERT returns at once and would leave it dangling.
    SystemLog::setSinkForTesting({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("frameRate"), std::string::npos);
}

TEST(FormatPreference, EqualityAndHashCoverEveryMember) {
    FormatPreference a;
    a.fourCC = "2vuy";
    FormatPreference b = a;
    EXPECT_EQ(a, b);
    b.frameRate = 50;
    EXPECT_NE(a, b);
    // The second a must hash and compare equal to the first, which leaves two elements. b differs
    // from a in its rate alone.
    std::unordered_set<FormatPreference> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
}

TEST(SourceFormat, IdAndJsonRoundTrip) {
    const SourceFormat format{1920, 1080, "420v", {60, 59.94, 30}};
    EXPECT_EQ(format.id(), "1920x1080|420v");
    EXPECT_EQ(SourceFormat::fromJson(format.toJson()), format);
    json missing = format.toJson();
    missing.erase("frameRates");
    EXPECT_THROW(SourceFormat::fromJson(missing), JsonDecodingError);
    // Same size, code and rates, with only the order of the rates reversed.
    EXPECT_NE(format, (SourceFormat{1920, 1080, "420v", {30, 59.94, 60}})) << "rates compare in order";
}

TEST(ActiveFormat, DefaultIsTheEmptyMatchedFormat) {
    const ActiveFormat empty;
    EXPECT_EQ(empty, (ActiveFormat{0, 0, "", 0.0, true}));
    // The last member alone is enough to make two formats unequal.
    EXPECT_NE(empty, (ActiveFormat{0, 0, "", 0.0, false}));
}
