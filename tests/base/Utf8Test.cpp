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

TEST(Utf8, CutsOnlyBetweenCharacters) {
    const std::string text = "a\xC3\xA9\xF0\x9F\x8E\xA5";  // a, é (2 bytes), U+1F3A5 (4 bytes)
    const size_t expected[] = {0, 1, 1, 3, 3, 3, 3, 7, 7};
    for (size_t limit = 0; limit < 9; ++limit) EXPECT_EQ(utf8PrefixLength(text, limit), expected[limit]) << limit;
}

// Names arrive from senders on the network, typed fields and documents edited by hand: what
// the interface shows and the documents keep is one line of whole characters.
TEST(Utf8, CleanNamesKeepOneLineOfWholeCharactersWithinTheLimit) {
    const struct {
        std::string text;
        size_t limit;
        std::string clean;
    } rows[] = {
        {"Kênh 1 — Kép", 255, "Kênh 1 — Kép"},
        {"Cam\tA\nB\r\n", 255, "Cam A B  "},
        {"\x1B[31mRED\x1B[0m", 255, "[31mRED[0m"},
        {std::string("a\0b\x7F" "c", 5), 255, "abc"},
        {"x\xC2\x85y", 255, "xy"},                    // U+0085, a C1 control
        {"Caf\xE9 bar", 255, "Caf\xEF\xBF\xBD bar"},  // a Latin-1 byte
        {"ab\xE1\x80", 255, "ab"},                    // the last character cut short
        {"ab\xC3\xA9", 3, "ab"},                      // the limit falls inside é
        {std::string(300, 'n'), 255, std::string(255, 'n')},
        {"", 255, ""},
    };
    for (const auto& row : rows) {
        const std::string clean = cleanName(row.text, row.limit);
        EXPECT_EQ(clean, row.clean) << testing::PrintToString(row.text);
        EXPECT_TRUE(isValidUtf8(clean));
    }
}
