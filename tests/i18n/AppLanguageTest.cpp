/*
 * Checks the list of interface languages against a table written out by hand, and then the ways a
 * language is chosen. An exact code gives a language or nothing, while a preferred-language tag is
 * matched loosely and falls back to a default. The system default builds on the same kind of tag,
 * taken from locale variables that the tests supply through a function in place of the real
 * environment.
 */
#include "i18n/AppLanguage.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_set>

using namespace veltrin;

namespace {

// The flag emoji of a two-letter region, built from its regional-indicator symbols.
std::string flagOf(std::string_view region) {
    std::string flag;
    for (char letter : region) {
        // Region letters must be capitals from A to Z. For V the offset is 21, giving 0x1F1FB,
        // which the four lines below write in UTF-8 as F0 9F 87 BB.
        const unsigned codePoint = 0x1F1E6 + unsigned(letter - 'A');
        flag += char(0xF0 | (codePoint >> 18));
        flag += char(0x80 | ((codePoint >> 12) & 0x3F));
        flag += char(0x80 | ((codePoint >> 6) & 0x3F));
        flag += char(0x80 | (codePoint & 0x3F));
    }
    return flag;
}

}  // namespace

TEST(AppLanguage, CasesInMenuOrderWithCodeFlagAndName) {
    struct Row {
        AppLanguage language;
        std::string_view raw;
        std::string_view region;
        std::string_view nativeName;
    };
    // The order of the rows is part of the check. The region is separate from the language code,
    // as with en and US, zh and CN, or pt and BR.
    const Row rows[] = {
        {AppLanguage::vietnamese, "vi", "VN", "Tiếng Việt"}, {AppLanguage::english, "en", "US", "English"},
        {AppLanguage::chinese, "zh", "CN", "中文"},          {AppLanguage::japanese, "ja", "JP", "日本語"},
        {AppLanguage::korean, "ko", "KR", "한국어"},          {AppLanguage::french, "fr", "FR", "Français"},
        {AppLanguage::german, "de", "DE", "Deutsch"},        {AppLanguage::spanish, "es", "ES", "Español"},
        {AppLanguage::portuguese, "pt", "BR", "Português"},  {AppLanguage::russian, "ru", "RU", "Русский"},
        {AppLanguage::thai, "th", "TH", "ภาษาไทย"},
    };
    const auto all = AppLanguage::allCases();
    // Must stop the test on a mismatch, because the loop uses the same index for both lists.
    ASSERT_EQ(all.size(), std::size(rows));
    for (size_t i = 0; i < all.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(std::string(row.raw));
        EXPECT_EQ(all[i], row.language);
        EXPECT_EQ(row.language.rawValue(), row.raw);
        EXPECT_EQ(row.language.id(), row.raw);
        EXPECT_EQ(row.language.flag(), flagOf(row.region));
        EXPECT_EQ(row.language.nativeName(), row.nativeName);
        EXPECT_EQ(AppLanguage::fromRawValue(row.raw), row.language);
    }
}

TEST(AppLanguage, RawValueIsExactAndIdentifiesTheLanguage) {
    // No case folding, trimming or cutting at a separator happens here, unlike in
    // fromPreferredLanguage below.
    for (std::string_view raw : {"", "xx", "VI", "en-US", "pt_BR", " en"}) {
        EXPECT_FALSE(AppLanguage::fromRawValue(raw)) << raw;
    }
    std::unordered_set<AppLanguage> seen;
    for (AppLanguage language : AppLanguage::allCases()) EXPECT_TRUE(seen.insert(language).second);
    EXPECT_TRUE(seen.count(AppLanguage::fromRawValue("th").value()));
}

TEST(AppLanguage, FirstPreferredLanguageMapsByItsFirstTwoLetters) {
    // Two different fallbacks are at work: an empty or absent tag gives Vietnamese, while a tag
    // that is present but unknown, such as nb-NO, C.UTF-8 or the single letter j, gives English.
    // Case does not matter, so FR_ca is French.
    const std::pair<std::optional<std::string_view>, AppLanguage> cases[] = {
        {"pt-BR", AppLanguage::portuguese}, {"zh-Hans-VN", AppLanguage::chinese},
        {"zh-Hans", AppLanguage::chinese},  {"nb-NO", AppLanguage::english},
        {"FR_ca", AppLanguage::french},     {"vi_VN.UTF-8", AppLanguage::vietnamese},
        {"C.UTF-8", AppLanguage::english},  {"j", AppLanguage::english},
        {"", AppLanguage::vietnamese},      {std::nullopt, AppLanguage::vietnamese},
    };
    for (const auto& [first, expected] : cases) {
        EXPECT_EQ(AppLanguage::fromPreferredLanguage(first), expected) << first.value_or("(none)");
    }
}

TEST(AppLanguage, SystemDefaultReadsTheLocaleVariablesInGettextOrder) {
    using Variables = std::map<std::string, std::string>;
    // LANGUAGE wins over LC_ALL, then come LC_MESSAGES and LANG. LANGUAGE is a list split at
    // colons whose empty entries are skipped, so ":ja_JP" gives Japanese and ":" alone counts as
    // unset. Empty values also pass the choice on.
    const std::pair<Variables, AppLanguage> cases[] = {
        {{}, AppLanguage::vietnamese},
        {{{"LANG", "de_DE.UTF-8"}}, AppLanguage::german},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "ko_KR.UTF-8"}}, AppLanguage::korean},
        {{{"LANG", "de_DE"}, {"LC_MESSAGES", "ko_KR"}, {"LC_ALL", "ru_RU"}}, AppLanguage::russian},
        {{{"LANGUAGE", "pt_BR:pt:en"}, {"LC_ALL", "ru_RU"}}, AppLanguage::portuguese},
        {{{"LANGUAGE", ":ja_JP"}, {"LANG", "de_DE"}}, AppLanguage::japanese},
        {{{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LANG", "th_TH.UTF-8"}}, AppLanguage::thai},
        {{{"LANGUAGE", ":"}, {"LANG", "es_ES"}}, AppLanguage::spanish},
        {{{"LANG", "nb_NO.UTF-8"}}, AppLanguage::english},
    };
    for (const auto& [variables, expected] : cases) {
        // Behaves like getenv, with null for a variable that is not set. The pointers stay valid
        // because the map outlives the call.
        const auto read = [&](const char* name) -> const char* {
            auto it = variables.find(name);
            return it == variables.end() ? nullptr : it->second.c_str();
        };
        std::string described;
        for (const auto& [name, value] : variables) described += name + "=" + value + " ";
        EXPECT_EQ(AppLanguage::systemDefault(read), expected) << described;
    }
}
