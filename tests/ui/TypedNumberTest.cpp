/*
 * Feeds typed text to the decimal and the integer parser and compares optional results, where an
 * empty one means the text was refused as a whole, never read in part.
 */
#include "ui/TypedNumber.h"

#include <gtest/gtest.h>

#include <cmath>

namespace veltrin::ui {
namespace {

TEST(TypedNumber, DecimalsTakeACommaAndNothingAroundTheNumber) {
    struct Row {
        const char* text;
        std::optional<double> expected;
    };
    // "0,75" reads as 0.75, but a second comma is refused. "1e400" is too large for a double and
    // refused, while a typed "inf" is accepted, so a result can be infinite.
    const Row rows[] = {
        {"0.75", 0.75},  {"0,75", 0.75}, {"5", 5},         {"-1.5", -1.5},      {"+0.5", 0.5},
        {".5", 0.5},     {"1e-2", 0.01}, {" 0.5", {}},     {"0.5 ", {}},        {"abc", {}},
        {"", {}},        {"0.5x", {}},   {"1,2,3", {}},    {"nan", {}},         {"0x10", {}},
        {"+-1", {}},     {"1e400", {}},  {"--1", {}},
    };
    for (const Row& row : rows) EXPECT_EQ(parseTypedDecimal(row.text), row.expected) << '"' << row.text << '"';
    const auto infinite = parseTypedDecimal("inf");
    ASSERT_TRUE(infinite);
    EXPECT_TRUE(std::isinf(*infinite));
}

TEST(TypedNumber, IntegersIgnoreBlanksAroundAndRefuseWhatDoesNotFit) {
    struct Row {
        const char* text;
        std::optional<int64_t> expected;
    };
    // The limits are exact: 9223372036854775807 fits and one more does not, while the negative
    // side reaches one further.
    const Row rows[] = {
        {"3", 3},       {" 3 ", 3},      {"\t-7\t", -7},     {"+4", 4},          {"", {}},
        {"   ", {}},    {"3.0", {}},     {"1 2", {}},        {"x", {}},          {"+-1", {}},
        {"9223372036854775807", INT64_MAX},  {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", {}},  {"0x10", {}},
    };
    for (const Row& row : rows) EXPECT_EQ(parseTypedInteger(row.text), row.expected) << '"' << row.text << '"';
}

}  // namespace
}  // namespace veltrin::ui
