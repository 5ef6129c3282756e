/*
 * Checks, mostly through tables of cases, how device formats become readable codes, grouped lists,
 * a best match for a stored preference, and display text. Device rows are built by device() from
 * four-letter codes, and expected texts go through the same localisation lookup as the code under
 * test, so they do not depend on the language in use. Rates that are not finite or not positive,
 * and sizes that overflow, run through several tables because preferences come from stored JSON.
 */
#include "video/SourceCapabilities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <linux/videodev2.h>

#include "base/TextFormat.h"
#include "i18n/Localization.h"

using namespace veltrin;
using namespace veltrin::SourceCapabilities;

namespace {

// Looks the key up at run time, so expected strings follow the current language instead of fixing
// one.
std::string capabilitiesTr(std::string_view key) { return Localization::shared().string(key); }

// Lets a row spell the code as text while the DeviceFormat holds the packed number.
DeviceFormat device(int32_t width, int32_t height, std::string_view code, std::vector<FrameRateRange> ranges) {
    return {fourCCCode(code), width, height, std::move(ranges)};
}

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(SourceCapabilities, FourCCStringReadsLettersMostSignificantFirst) {
    // The bytes 34 32 30 76 are the characters 4, 2, 0 and v, with the highest byte first.
    EXPECT_EQ(fourCCString(0x34323076), "420v");
    EXPECT_EQ(fourCCString(fourCCCode("dmb1")), "dmb1");
    // Bytes that are not printable characters make the whole code fall back to its decimal value.
    EXPECT_EQ(fourCCString(0x80000001u), "2147483649");
    EXPECT_EQ(fourCCString(fourCCCode("ab")), "ab");
    // Surrounding blanks are trimmed after unpacking, so a code made only of blanks becomes an
    // empty string.
    EXPECT_EQ(fourCCString(fourCCCode(" \tx ")), "x");
    EXPECT_EQ(fourCCString(fourCCCode("    ")), "");
}

TEST(SourceCapabilities, V4L2CodesMapOntoTheCaptureWordsAndBack) {
    // V4L2 packs the first letter into the lowest byte, the reverse of the order fourCCString
    // reads, so even an unmapped code has to be reordered to keep its letters.
    const struct {
        uint32_t v4l2;
        std::string word;
    } rows[] = {
        {V4L2_PIX_FMT_YUYV, "yuvs"}, {V4L2_PIX_FMT_UYVY, "2vuy"},
        {V4L2_PIX_FMT_NV12, "420v"}, {V4L2_PIX_FMT_MJPEG, "dmb1"},
        {V4L2_PIX_FMT_RGB24, "RGB3"},  // unmapped formats keep their own letters
    };
    for (const auto& row : rows) {
        EXPECT_EQ(fourCCString(captureCodeForV4L2(row.v4l2)), row.word);
        // The reverse mapping has to restore the original code, including for the unmapped format.
        EXPECT_EQ(v4l2CodeForCapture(captureCodeForV4L2(row.v4l2)), row.v4l2) << row.word;
    }
}

TEST(SourceCapabilities, FormatsGroupBySizeAndCodeWithCommonRatesAndTheRoundedMaximum) {
    // Each expected list holds the common rates within the range plus its maximum rounded to two
    // decimals. So 59.9401 becomes 59.94, which is listed once, and 7.504 becomes 7.5, the only
    // entry because neither 5 nor 10 lies in the range.
    const struct {
        std::string name;
        std::vector<DeviceFormat> devices;
        // Order matters, as vectors compare element by element. 1920×1080 has 2,073,600 pixels and
        // comes before 640×480 with 307,200; at equal size 60 comes before 30, and the two formats
        // at 30 keep their device order.
        std::vector<SourceFormat> expected;
    } rows[] = {
        {"no formats", {}, {}},
        {"1 to 30",
         {device(640, 480, "yuvs", {{1, 30}})},
         {{640, 480, "yuvs", {30, 29.97, 25, 24, 23.98, 20, 15, 10, 5}}}},
        {"exactly 29.97", {device(640, 480, "yuvs", {{29.97, 29.97}})}, {{640, 480, "yuvs", {29.97}}}},
        {"rounded maximum already common",
         {device(640, 480, "yuvs", {{59.9401, 59.9401}})},
         {{640, 480, "yuvs", {59.94}}}},
        {"odd maximum rounded to two decimals",
         {device(640, 480, "yuvs", {{7.5, 7.504}})},
         {{640, 480, "yuvs", {7.5}}}},
        {"same size and code merge",
         {device(1280, 720, "420v", {{1, 30}}), device(1280, 720, "420v", {{1, 60}})},
         {{1280, 720, "420v", {60, 59.94, 50, 48, 30, 29.97, 25, 24, 23.98, 20, 15, 10, 5}}}},
        {"no ranges still makes a row", {device(320, 240, "BGRA", {})}, {{320, 240, "BGRA", {}}}},
        {"non-finite ranges are ignored",
         {device(320, 240, "BGRA", {{notANumber, 30}, {1, inf}, {-inf, notANumber}})},
         {{320, 240, "BGRA", {}}}},
        {"more pixels first, then the higher rate, ties in device order",
         {device(640, 480, "yuvs", {{30, 30}}), device(1920, 1080, "dmb1", {{30, 30}}),
          device(1920, 1080, "420v", {{60, 60}}), device(1920, 1080, "yuvs", {{30, 30}})},
         {{1920, 1080, "420v", {60}},
          {1920, 1080, "dmb1", {30}},
          {1920, 1080, "yuvs", {30}},
          {640, 480, "yuvs", {30}}}},
    };
    for (const auto& row : rows) EXPECT_EQ(formats(row.devices), row.expected) << row.name;
}

TEST(SourceCapabilities, BestMatchScoresSizeCodeAndRate) {
    const std::vector<DeviceFormat> hdAndFull{device(1280, 720, "420v", {{1, 60}}),
                                              device(1920, 1080, "420v", {{1, 60}})};
    // Largest first, so picking index 1 shows that the limit was applied: 3840×2160 is 8,294,400
    // pixels, above the full HD limit.
    const std::vector<DeviceFormat> threeSizes{device(3840, 2160, "420v", {{1, 60}}),
                                               device(1920, 1080, "420v", {{1, 60}}),
                                               device(1280, 720, "420v", {{1, 60}})};
    // Same size and rates, so only the requested code or the device order can decide between them.
    const std::vector<DeviceFormat> twoCodes{device(1920, 1080, "yuvs", {{1, 30}}),
                                             device(1920, 1080, "dmb1", {{1, 30}})};
    // Equal to the pixel count of 1920×1080, and that size is still accepted, so the limit is
    // inclusive.
    const int64_t fullHd = 1920 * 1080;
    // A requested size bypasses the pixel limit: 1280×720 is chosen with a limit of 1, and so is
    // 1920×1080 as the nearest size to 1900×1000. The rate is clamped to the device range, so 240
    // in 1–60 gives 60, and 5 in 15–30 gives 15.
    const struct {
        std::string name;
        std::vector<DeviceFormat> devices;
        FormatPreference preference;
        int64_t maxPixels;
        // Empty means that no match is expected; the rate in such a row is not checked.
        std::optional<size_t> index;
        double rate;
    } rows[] = {
        {"no formats", {}, {}, fullHd, std::nullopt, 0},
        {"no rates at all", {device(640, 480, "yuvs", {})}, {}, fullHd, std::nullopt, 0},
        {"exact size wins and ignores the pixel limit", hdAndFull, {1280, 720, {}, {}}, 1, 0, 60},
        {"rate alone: the largest size under the limit", threeSizes, {{}, {}, {}, 30.0}, fullHd, 1, 30},
        {"automatic takes the largest allowed size at up to 60", threeSizes, {}, fullHd, 1, 60},
        {"nothing fits under the limit", threeSizes, {}, 1000, std::nullopt, 0},
        {"a rate above the range is pulled down", hdAndFull, {1280, 720, {}, 240.0}, fullHd, 0, 60},
        {"a rate below the range is pulled up", {device(640, 480, "yuvs", {{15, 30}})}, {{}, {}, {}, 5.0}, fullHd,
         0, 15},
        {"the code bonus picks the asked code", twoCodes, {{}, {}, "dmb1", {}}, fullHd, 1, 30},
        {"equal totals: the earlier format wins", twoCodes, {}, fullHd, 0, 30},
        {"nearest size when none is exact", threeSizes, {1900, 1000, {}, {}}, 1, 1, 60},
        // Hostile stored preferences: clamped sides, absent rates.
        {"overflowing size", hdAndFull, {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), {}, {}},
         fullHd, 1, 60},
        {"negative size", hdAndFull, {-5, std::numeric_limits<int64_t>::min(), {}, {}}, fullHd, 0, 60},
        {"NaN rate counts as absent", hdAndFull, {{}, {}, {}, notANumber}, fullHd, 1, 60},
        {"infinite rate counts as absent", hdAndFull, {{}, {}, {}, inf}, fullHd, 1, 60},
        {"zero rate counts as absent", hdAndFull, {{}, {}, {}, 0.0}, fullHd, 1, 60},
        {"negative rate counts as absent", hdAndFull, {{}, {}, {}, -30.0}, fullHd, 1, 60},
        {"a device range that is not finite is ignored",
         {device(1920, 1080, "420v", {{notANumber, inf}}), device(1280, 720, "420v", {{1, 30}})}, {}, fullHd, 1, 30},
    };
    for (const auto& row : rows) {
        const auto match = bestMatch(row.devices, row.preference, row.maxPixels);
        // Has to stop the test on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(match.has_value(), row.index.has_value()) << row.name;
        if (!match) continue;
        EXPECT_EQ(match->index, *row.index) << row.name;
        // NaN is not equal to itself, so a row whose expected device has a NaN range could not
        // pass this comparison.
        EXPECT_EQ(match->format, row.devices[*row.index]) << row.name;
        EXPECT_DOUBLE_EQ(match->rate, row.rate) << row.name;
    }
}

TEST(SourceCapabilities, RateAndFormatLabels) {
    // Rates are rounded to two decimals and lose the fraction when it is zero: 59.999 gives 60 and
    // 30.004 gives 30, while 7.5 keeps both digits as 7.50.
    const struct {
        double rate;
        std::string text;
    } rates[] = {{30, "30"}, {29.97, "29.97"}, {59.999, "60"}, {30.004, "30"}, {0, "0"}, {7.5, "7.50"}};
    for (const auto& row : rates) EXPECT_EQ(formatRate(row.rate), row.text) << row.rate;

    EXPECT_EQ(codecLabel({0, 0, "420f", {}}), "YUV 4:2:0");
    EXPECT_EQ(codecLabel({0, 0, "dmb1", {}}), "MJPEG");
    // Compared with each other and not with a fixed text, so this only requires the two codes to
    // share a label.
    EXPECT_EQ(codecLabel({0, 0, "yuvs", {}}), codecLabel({0, 0, "2vuy", {}}));
    EXPECT_EQ(codecLabel({0, 0, "RGB3", {}}), "RGB3");

    EXPECT_EQ(displayLabel({1920, 1080, "dmb1", {60, 30}}),
              formatText(capabilitiesTr("%@×%@ · %@ · tối đa %@ Hz"), {"1920", "1080", "MJPEG", "60"}));
    // A format without rates still gets a label, with 0 as its maximum.
    EXPECT_EQ(displayLabel({640, 480, "yuvs", {}}),
              formatText(capabilitiesTr("%@×%@ · %@ · tối đa %@ Hz"), {"640", "480", codecLabel({0, 0, "yuvs", {}}), "0"}));

    // A default-constructed format has nothing to show and becomes a dash.
    EXPECT_EQ(label(ActiveFormat{}), "—");
    EXPECT_EQ(label(ActiveFormat{1920, 1080, "420v", 29.97, true}),
              formatText(capabilitiesTr("%@×%@ @ %@ Hz"), {"1920", "1080", "29.97"}));
    EXPECT_EQ(label(ActiveFormat{1920, 1080, "420v", 30.004, true}),
              formatText(capabilitiesTr("%@×%@ @ %@ Hz"), {"1920", "1080", "30"}));
}

TEST(SourceCapabilities, PreferenceSummaries) {
    const std::string size = formatText(capabilitiesTr("%@×%@"), {"1920", "1080"});
    // A size is shown only when both sides are present, so a width alone gives an empty text. A
    // code alone, or a NaN rate alone, still counts as automatic, and a negative rate is dropped
    // while the size stays.
    const struct {
        FormatPreference preference;
        std::string text;
    } rows[] = {
        {{}, capabilitiesTr("Tự động")},
        {{{}, {}, "420v", {}}, capabilitiesTr("Tự động")},
        {{{}, {}, {}, notANumber}, capabilitiesTr("Tự động")},
        {{1920, 1080, {}, 60.0}, size + " · 60 Hz"},
        {{1920, 1080, "dmb1", {}}, size},
        {{{}, {}, {}, 59.94}, "59.94 Hz"},
        {{1920, {}, {}, {}}, ""},
        {{1920, 1080, {}, -1.0}, size},
    };
    for (const auto& row : rows) EXPECT_EQ(summary(row.preference), row.text);
}

TEST(SourceCapabilities, HostileStoredPreferencesMatchAndSummariseCleanly) {
    const std::vector<DeviceFormat> devices{device(1280, 720, "420v", {{1, 60}}),
                                            device(1920, 1080, "420v", {{1, 60}})};
    // Values at the edge of 64-bit arithmetic: 3037000500 squared is just above the largest
    // int64_t, and 4294967296 squared is 2^64, which would wrap to 0. The rates are finite but
    // extreme, 5e-324 being the smallest positive double.
    const char* stored[] = {
        R"({"width": 9223372036854775807, "height": 9223372036854775807, "frameRate": 1e308})",
        R"({"width": -9223372036854775808, "height": 3037000500, "frameRate": -0.0})",
        R"({"width": 4294967296, "height": 4294967296, "fourCC": "420v", "frameRate": 5e-324})",
    };
    for (const char* text : stored) {
        const auto preference = FormatPreference::fromJson(nlohmann::json::parse(text));
        // With the largest possible limit no device is ruled out by its pixel count, so a match
        // must be found.
        const auto match = bestMatch(devices, preference, std::numeric_limits<int64_t>::max());
        ASSERT_TRUE(match) << text;
        // Both devices offer 1–60, so a rate of zero or below could not come from their range.
        EXPECT_GT(match->rate, 0) << text;
        EXPECT_FALSE(summary(preference).empty()) << text;
    }
}
