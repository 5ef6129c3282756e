/*
 * Pins down how the benchmark turns text into numbers and LED zones and writes them back. Tables
 * pair an input with its exact result, and nullopt marks text that must be refused.
 */
#include "testmodes/BenchText.h"

#include <cmath>

#include <gtest/gtest.h>

#include "testmodes/MatteBenchOptions.h"

using namespace veltrin;

// A sign is accepted, but a space, a fraction or a second sign refuses the whole text. So does a
// number beyond int64_t, which is not clamped.
TEST(BenchText, NumbersAreTheWholeTextOrNothing) {
    struct IntCase { const char* text; std::optional<int64_t> value; };
    for (const IntCase& c : {IntCase{"30", 30}, {"+7", 7}, {"-3", -3}, {"0", 0}, {"", std::nullopt},
                             {" 3", std::nullopt}, {"3 ", std::nullopt}, {"3.0", std::nullopt}, {"+-3", std::nullopt},
                             {"x", std::nullopt}, {"99999999999999999999", std::nullopt}}) {
        EXPECT_EQ(parseDecimalInteger(c.text), c.value) << c.text;
    }
    struct FloatCase { const char* text; std::optional<float> value; };
    for (const FloatCase& c : {FloatCase{"0.5", 0.5f}, {"+2", 2.0f}, {"-1e1", -10.0f}, {"255", 255.0f},
                               {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1,5", std::nullopt},
                               {"zero", std::nullopt}}) {
        EXPECT_EQ(parseWholeFloat(c.text), c.value) << c.text;
    }
    // "inf" is read as a number, so a caller that needs a finite value checks the range itself.
    // value_or(0) turns a refusal into a finite 0, which fails here.
    EXPECT_TRUE(std::isinf(parseWholeFloat("inf").value_or(0)));
}

// Whole values keep ".0", and a third needs eight digits to read back as the same float.
TEST(BenchText, FloatsAreWrittenInTheirShortestFormThatReadsBack) {
    struct Case { float value; const char* text; };
    for (const Case& c : {Case{0.1f, "0.1"}, {0.95f, "0.95"}, {1.0f, "1.0"}, {0.0f, "0.0"}, {-2.0f, "-2.0"},
                          {1e-5f, "1e-05"}, {1.0f / 3.0f, "0.33333334"}}) {
        EXPECT_EQ(shortestFloatText(c.value), c.text);
    }
}

TEST(MatteBenchOptions, LEDZoneNeedsExactlyFourReadablePieces) {
    using Zone = PhantomFilter::Zone;
    // Blank and unreadable pieces are dropped before the count: "0.1,0.2,abc,0.9,0.95" leaves four
    // and is a zone, while five readable numbers are refused.
    struct Case { const char* text; std::optional<Zone> zone; };
    const Case cases[] = {
        {"0.1,0.2,0.9,0.95", Zone{0.1f, 0.2f, 0.9f, 0.95f}},
        {" 0.1 ,\t0.2, 0.9 ,0.95\n", Zone{0.1f, 0.2f, 0.9f, 0.95f}},
        {",0.1,,0.2,0.9,0.95,", Zone{0.1f, 0.2f, 0.9f, 0.95f}},
        {"0.1,0.2,abc,0.9,0.95", Zone{0.1f, 0.2f, 0.9f, 0.95f}},
        {"0.1,0.2,0.9", std::nullopt},
        {"0.1,0.2,0.9,0.95,1", std::nullopt},
        {"0.1;0.2;0.9;0.95", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(MatteBench::parseLEDZone(c.text), c.zone) << c.text;
    EXPECT_EQ(MatteBench::ledZoneText(Zone{0.1f, 0.0f, 1.0f, 0.95f}), "0.1,0.0,1.0,0.95");
    EXPECT_EQ(MatteBench::ledZoneText(std::nullopt), "tắt");
}
