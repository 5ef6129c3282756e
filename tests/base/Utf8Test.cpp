#include "base/Utf8.h"

#include <gtest/gtest.h>

#include <string>

using namespace veltrin;

TEST(Utf8, AcceptsWellFormedTextAndRefusesEveryMalformedSequence) {
    const struct {
        std::string text;
        bool valid;
    } rows[] = {
        {"", true},
        {"Veltrin 1", true},
        {"Kênh 1 — Kép", true},
        {"\xF0\x9F\x8E\xA5", true},      // U+1F3A5, four bytes
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF, the last code point
        {"\x80", false},                 // stray continuation byte
        {"\xC3", false},                 // truncated two-byte sequence
        {"\xE1\x80", false},             // truncated three-byte sequence
        {"\xC0\xAF", false},             // overlong "/"
        {"\xE0\x80\xAF", false},         // overlong "/" in three bytes
        {"\xED\xA0\x80", false},         // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", false},     // above U+10FFFF
        {"\xFF", false},
        {std::string("a\0b", 3), true},  // NUL is a character like any other
    };
    for (const auto& row : rows) EXPECT_EQ(isValidUtf8(row.text), row.valid) << testing::PrintToString(row.text);
}
