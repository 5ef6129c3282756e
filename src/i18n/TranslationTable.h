#pragma once
// The translation tables as compiled into the program. The source is data/translations.json;
// the build turns it into constant arrays (no parsing, no construction at run time), so the
// tables are immutable and safe to read from any thread.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "i18n/AppLanguage.h"

namespace veltrin {

/// Texts are held for every language but Vietnamese, whose text is the key itself.
inline constexpr size_t translatedLanguageCount = AppLanguage::count - 1;

/// Index of `language` in TranslationEntry::texts; Vietnamese has none.
constexpr std::optional<size_t> translationIndex(AppLanguage language) {
    if (language == AppLanguage::vietnamese) return std::nullopt;
    return size_t(AppLanguage::Value(language)) - 1;
}

/// Which form of a counted noun a number takes in a language (the Unicode plural categories
/// the ten languages use; "other" is the entry's plain text).
enum class PluralCategory : uint8_t { one, few, many, other };

/// The category of `count` in `language`: English, German, Spanish and Portuguese say "one"
/// for 1 only, French for 0 and 1; Russian has one (21, 101 …), few (2–4, 22–24 …) and many;
/// Vietnamese, Chinese, Japanese, Korean and Thai do not inflect a noun for its number.
constexpr PluralCategory pluralCategory(AppLanguage language, uint64_t count) {
    switch (AppLanguage::Value(language)) {
        case AppLanguage::english:
        case AppLanguage::german:
        case AppLanguage::spanish:
        case AppLanguage::portuguese:
            return count == 1 ? PluralCategory::one : PluralCategory::other;
        case AppLanguage::french:
            return count <= 1 ? PluralCategory::one : PluralCategory::other;
        case AppLanguage::russian: {
            const uint64_t last = count % 10, lastTwo = count % 100;
            if (last == 1 && lastTwo != 11) return PluralCategory::one;
            if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14)) return PluralCategory::few;
            return PluralCategory::many;
        }
        default:
            return PluralCategory::other;
    }
}

/// One counted form of an entry's text in one language.
struct PluralText {
    size_t language;  ///< index into TranslationEntry::texts
    PluralCategory category;
    std::string_view text;
};

struct TranslationEntry {
    std::string_view key;  ///< the exact Vietnamese text callers pass
    std::array<std::string_view, translatedLanguageCount> texts;  ///< empty: no text yet
    /// The forms a count puts a text in, where they differ from the plain text (the "other" form).
    std::span<const PluralText> forms = {};
};

struct TranslationTable {
    std::string_view name;
    std::span<const TranslationEntry> entries;  ///< sorted by key, byte order; keys unique

    const TranslationEntry* find(std::string_view key) const {
        auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                   [](const TranslationEntry& e, std::string_view k) { return e.key < k; });
        return it != entries.end() && it->key == key ? &*it : nullptr;
    }
};

/// Every table in search order: the main table, then the further tables.
std::span<const TranslationTable> translationTables();

/// The text of the first table whose entry for `key` has one in `language`; nothing in
/// Vietnamese or when no table has one.
/// `category` narrows the answer to that counted form where the entry has one.
inline std::optional<std::string_view> translate(std::span<const TranslationTable> tables,
                                                 std::string_view key, AppLanguage language,
                                                 PluralCategory category = PluralCategory::other) {
    const std::optional<size_t> index = translationIndex(language);
    if (!index) return std::nullopt;
    for (const TranslationTable& table : tables) {
        const TranslationEntry* entry = table.find(key);
        if (!entry || entry->texts[*index].empty()) continue;
        for (const PluralText& form : entry->forms)
            if (form.language == *index && form.category == category) return form.text;
        return entry->texts[*index];
    }
    return std::nullopt;
}

}  // namespace veltrin
