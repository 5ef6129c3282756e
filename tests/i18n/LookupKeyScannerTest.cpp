/*
 * Checks findLookupKeys, which takes C++ source text and returns the string literals handed to the
 * translation lookups, with the line of each call. Small snippets first pin down which calls count
 * and how a literal is decoded, then how lines are counted. The last test turns the scanner on the
 * program's own src folder and looks up what it finds in the tables from translationTables(), so
 * the scanner's rules decide which keys get checked there.
 */
#include "LookupKeyScanner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "TranslationData.h"
#include "base/FileIO.h"
#include "i18n/TranslationTable.h"

using namespace veltrin;
using namespace veltrin::translations;

namespace {

// Drops the line numbers, so the cases compare keys alone, in the order they stand in the source
// and with repeats kept.
std::vector<std::string> keysIn(std::string_view source) {
    std::vector<std::string> keys;
    for (const auto& found : findLookupKeys(source)) keys.push_back(found.key);
    return keys;
}

}  // namespace

TEST(LookupKeyScanner, DecodesLiteralsAsTheProgramPassesThem) {
    const std::pair<std::string_view, std::vector<std::string>> cases[] = {
        {R"(Localization::shared().string("Lưu"))", {"Lưu"}},
        {R"(veltrin::Localization::shared().string("\nKênh:\n"))", {"\nKênh:\n"}},
        {R"(Localization::shared().string("Bấm \"Cài plugin\" \\ ok"))", {"Bấm \"Cài plugin\" \\ ok"}},
        {R"(Localization::shared().string("\x41\101\u00e0\t"))", {"AAà\t"}},
        {"Localization::shared()\n    .string(\n        \"Dòng một \"\n        \"dòng hai\")", {"Dòng một dòng hai"}},
        {"Localization :: shared ( ) /* c */ . string ( // c\n \"a\" )", {"a"}},
        {R"--(Localization::shared().string(R"(thô "x" \n)"))--", {"thô \"x\" \\n"}},
        {R"(Localization::shared().string("sv"sv))", {"sv"}},
        {R"(Localization::shared().string(""))", {""}},
        {"const Localization& texts = Localization::shared();\nreturn texts.string(\"Nền xanh\");", {"Nền xanh"}},
        {"auto& l = veltrin::Localization::shared(); l.string(\"a\"); other.string(\"b\");", {"a"}},
        // The window's helpers, a format's key before its values included.
        {R"(translated("Lưu"); lookedUp("Mở…"); ui::translated("Đặt lại về %@", {text}))", {"Lưu", "Mở…", "Đặt lại về %@"}},
        {R"(a.translated("x"); p->lookedUp("y"); translated(key); lookedUp("a" + b))", {}},
        // Not literal keys: left to the callers' own tests.
        {R"(Localization::shared().string(Texts::saturation))", {}},
        {R"(Localization::shared().string(key))", {}},
        {R"(Localization::shared().string("a" + suffix))", {}},
        {R"(Localization::shared().string(u8"a"))", {}},
        {R"(other.string("a"))", {}},
        // Text that only looks like a call.
        {R"(// Localization::shared().string("in a comment"))", {}},
        {R"(/* Localization::shared().string("in a block") */)", {}},
        {R"--(log("Localization::shared().string(\"in a literal\")"))--", {}},
        {R"(char q = '"'; Localization::shared().string("after a quote char"))", {"after a quote char"}},
        {R"(int n = 1'000; Localization::shared().string("after a separator"))", {"after a separator"}},
    };
    for (const auto& [source, expected] : cases) EXPECT_EQ(keysIn(source), expected) << source;
}

TEST(LookupKeyScanner, ReportsTheLineOfEachCall) {
    const auto found = findLookupKeys("/* one\n two */\nauto a = Localization::shared().string(\"A\\\n\");\n"
                                      "auto b = R\"(\n\n)\";\nLocalization::shared().string(\"B\");\n");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].line, 3);
    EXPECT_EQ(found[0].key, "A");
    EXPECT_EQ(found[1].line, 8);
}

// A mistyped key would show Vietnamese in every language: every literal the program looks up
// must be a key of some table.
TEST(LookupKeyScanner, EveryKeyTheSourcesLookUpIsInATable) {
    namespace fs = std::filesystem;
    const fs::path sources = fs::path(VELTRIN_SOURCE_DIR) / "src";
    std::vector<std::string> unknown;
    size_t scanned = 0;
    for (const auto& item : fs::recursive_directory_iterator(sources)) {
        const std::string extension = item.path().extension().string();
        if (!item.is_regular_file() || (extension != ".cpp" && extension != ".h" && extension != ".hpp")) continue;
        const auto text = readFile(item.path());
        if (!text) continue;
        for (const auto& found : findLookupKeys(*text)) {
            ++scanned;
            const auto tables = translationTables();
            // One table is enough: this check does not ask which table holds the key.
            const bool known = std::any_of(tables.begin(), tables.end(),
                                           [&](const TranslationTable& t) { return t.find(found.key) != nullptr; });
            if (!known) {
                // Unknown keys are gathered instead of failing one by one, so a single run names
                // them all as path:line: key.
                unknown.push_back(fs::relative(item.path(), VELTRIN_SOURCE_DIR).string() + ":" +
                                  std::to_string(found.line) + ": " + quoteText(found.key));
            }
        }
    }
    std::string list;
    for (const auto& line : unknown) list += "  " + line + "\n";
    EXPECT_TRUE(unknown.empty()) << "keys that no table holds:\n" << list;
    // Counts calls, not distinct keys, so a literal looked up in two places adds two.
    std::cout << scanned << " looked-up literals checked\n";
}
