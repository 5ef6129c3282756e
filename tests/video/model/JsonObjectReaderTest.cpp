/*
 * Checks the typed reads of JSON object members: numbers must fit the requested type, booleans and
 * strings are never converted, and a failed read throws JsonDecodingError. The error's path is
 * built from the prefix given to the reader plus the key, and for arrays the element's index.
 */
#include "video/model/JsonObjectReader.h"

#include <gtest/gtest.h>

#include <cfloat>

using namespace veltrin;
using nlohmann::json;

namespace {
json parse(const char* text) { return json::parse(text); }
}  // namespace

TEST(JsonObjectReader, WholeNumbersMustBeIntegralAndFitTheirWidth) {
    // The parser stores 2.0 and 1e3 as floating point, yet they pass because their value is whole.
    // 4294967296 is 2^32, one past uint32. 9223372036854775808 is 2^63, one past int64, and 9.3e18
    // is whole but also above that limit.
    const struct {
        const char* number;
        bool int64Ok;
        bool uint32Ok;
    } cases[] = {
        {"0", true, true},
        {"-1", true, false},
        {"4294967295", true, true},
        {"4294967296", true, false},
        {"2.0", true, true},
        {"1e3", true, true},
        {"2.5", false, false},
        {"9223372036854775807", true, false},
        {"9223372036854775808", false, false},
        {"-9223372036854775808", true, false},
        {"9.3e18", false, false},
        {"18446744073709551615", false, false},
    };
    for (const auto& c : cases) {
        // The number is spliced in as text so that the parser itself picks signed, unsigned or
        // floating-point storage.
        const json object = parse((std::string("{\"n\":") + c.number + "}").c_str());
        const JsonObjectReader reader(object);
        if (c.int64Ok) EXPECT_NO_THROW(reader.integer("n")) << c.number;
        else EXPECT_THROW(reader.integer("n"), JsonDecodingError) << c.number;
        if (c.uint32Ok) EXPECT_NO_THROW(reader.uint32("n")) << c.number;
        else EXPECT_THROW(reader.uint32("n"), JsonDecodingError) << c.number;
    }
    const json thousand = parse(R"({"n":1e3})");
    EXPECT_EQ(JsonObjectReader(thousand).integer("n"), 1000);
}

TEST(JsonObjectReader, FloatsMustBeNumbersWithinFloatRange) {
    // 1e39 lies above the largest float, about 3.4e38, but fits a double, so only the float32 read
    // refuses it.
    const json object = parse(R"({"ok":0.33,"int":2,"huge":1e39,"text":"0.3","flag":true,"null":null})");
    const JsonObjectReader reader(object, "channels[0]");
    EXPECT_EQ(reader.float32("ok"), 0.33f);
    EXPECT_EQ(reader.float32("int"), 2.0f);
    EXPECT_EQ(reader.float64("huge"), 1e39);
    for (const char* key : {"huge", "text", "flag", "null", "missing"}) {
        EXPECT_THROW(reader.float32(key), JsonDecodingError) << key;
    }
    // The loop above already showed that this read throws, so only the error's content is checked
    // here.
    try {
        reader.float32("text");
    } catch (const JsonDecodingError& error) {
        EXPECT_EQ(error.path(), "channels[0].text");
        EXPECT_NE(std::string(error.what()).find("a string"), std::string::npos);
    }
}

TEST(JsonObjectReader, BooleansAndStringsDoNotConvert) {
    const json object = parse(R"({"one":1,"word":"true","flag":false})");
    const JsonObjectReader reader(object);
    EXPECT_THROW(reader.boolean("one"), JsonDecodingError);
    EXPECT_THROW(reader.boolean("word"), JsonDecodingError);
    EXPECT_THROW(reader.string("flag"), JsonDecodingError);
    EXPECT_FALSE(reader.boolean("flag"));
}

TEST(JsonObjectReader, OptionalMembersTakeAbsentAndNullAsAbsent) {
    const json object = parse(R"({"a":null,"b":"x","c":5})");
    const JsonObjectReader reader(object);
    EXPECT_FALSE(reader.optionalString("a"));
    EXPECT_FALSE(reader.optionalString("zzz"));
    EXPECT_EQ(reader.optionalString("b"), "x");
    // Optional covers a missing or null member only; a present value of the wrong type still
    // throws.
    EXPECT_THROW(reader.optionalString("c"), JsonDecodingError);
}

TEST(JsonObjectReader, ArrayElementsAreCheckedWithTheirIndex) {
    const json object = parse(R"({"color":[0,0.5,"1"],"keys":[18,19]})");
    const JsonObjectReader reader(object, "doc");
    try {
        reader.float32Array("color");
        // Without this, a read that did not throw would skip the catch block and the test would
        // pass.
        FAIL();
    } catch (const JsonDecodingError& error) {
        // Indexes count from zero, so the string "1", the third element, is reported as [2].
        EXPECT_EQ(error.path(), "doc.color[2]");
    }
    EXPECT_EQ(reader.uint32Array("keys"), (std::vector<uint32_t>{18, 19}));
    EXPECT_THROW(reader.array("missing"), JsonDecodingError);
    const json array = json::array();
    // The braces matter: with parentheses this statement would declare a new variable named array
    // instead of building a reader from the existing one.
    EXPECT_THROW(JsonObjectReader{array}, JsonDecodingError);
}
