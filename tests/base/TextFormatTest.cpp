/*
 * Pins down how placeholders in a format string are filled from a braced argument list, first with
 * arguments that fit, then with missing, extra or wrongly typed ones, which must still give text
 * rather than an error.
 */
#include "base/TextFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace veltrin;

TEST(TextFormat, FillsEachPlaceholderKind) {
    // got is computed while the table is built, so the loop only compares and names the format on
    // failure.
    struct Case { std::string format; std::string expected; std::string got; };
    const Case cases[] = {
        {"Không tạo được kênh: %@", "Không tạo được kênh: Cam 1", formatText("Không tạo được kênh: %@", {"Cam 1"})},
        {"%d kênh", "8 kênh", formatText("%d kênh", {8})},
        {"%ld ms", "-3 ms", formatText("%ld ms", {-3L})},
        {"%.0f fps", "30 fps", formatText("%.0f fps", {29.97})},
        {"%.1f ms", "12.3 ms", formatText("%.1f ms", {12.34})},
        {"%d%%", "50%", formatText("%d%%", {50})},
        {"%@ → %@", "A → B", formatText("%@ → %@", {"A", "B"})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.format;
}

TEST(TextFormat, MismatchedArgumentsGiveReadableText) {
    EXPECT_EQ(formatText("%@ và %@", {"một"}), "một và %@");       // missing argument
    EXPECT_EQ(formatText("xong", {1, 2, 3}), "xong");                // extra arguments
    EXPECT_EQ(formatText("%d", {"không phải số"}), "không phải số"); // text for a number
    EXPECT_EQ(formatText("%@", {42}), "42");                         // number for a text
    EXPECT_EQ(formatText("%@", {2.5}), "2.5");
    EXPECT_EQ(formatText("%.1f", {7}), "7.0");
    // The fraction is cut off here, 3.9 to 3, whereas "%.0f" rounds 29.97 to 30.
    EXPECT_EQ(formatText("%d", {3.9}), "3");
    EXPECT_EQ(formatText("100% %s %n %", {"x"}), "100% %s %n %");   // unknown specifiers stay
    EXPECT_EQ(formatText("%.1f", {std::numeric_limits<double>::quiet_NaN()}), "nan");
    EXPECT_EQ(formatText("%d", {std::numeric_limits<double>::infinity()}), "inf");
    // 1e300 fits no built-in integer type, so it must be written as a decimal instead of being
    // cast.
    EXPECT_EQ(formatText("%d", {1e300}), formatDecimal(1e300, 0));
}
