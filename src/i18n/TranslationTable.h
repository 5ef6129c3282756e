#pragma once
// The translation tables as compiled into the program. The source is data/translations.json;
// the build turns it into constant arrays (no parsing, no construction at run time), so the
// tables are immutable and safe to read from any thread.

#include <algorithm>
#include <array>
#include <cstddef>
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

struct TranslationEntry {
    std::string_view key;  ///< the exact Vietnamese text callers pass
    std::array<std::string_view, translatedLanguageCount> texts;  ///< empty: no text yet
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
inline std::optional<std::string_view> translate(std::span<const TranslationTable> tables,
                                                 std::string_view key, AppLanguage language) {
    const std::optional<size_t> index = translationIndex(language);
    if (!index) return std::nullopt;
    for (const TranslationTable& table : tables) {
        const TranslationEntry* entry = table.find(key);
        if (entry && !entry->texts[*index].empty()) return entry->texts[*index];
    }
    return std::nullopt;
}

}  // namespace veltrin
