#pragma once
// The translation data file (data/translations.json) as the build and its checks read it.
//
// The file is a JSON array of entries, grouped by table in search order:
//   {"table": "extraTable3", "key": "Tối đa %@ kênh.", "note": "optional, for translators",
//    "en": "Maximum %@ channels.", "zh": "…", "ja": "…", "ko": "…", "fr": "…", "de": "…",
//    "es": "…", "pt": "…", "ru": "…", "th": "…"}
// An entry whose text holds a count may add "forms" (see Form). An empty or absent language text means "not written yet": the lookup falls through to the
// next table, then to the key. There is never a "vi" text: Vietnamese is the key itself.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/AppLanguage.h"

namespace veltrin::translations {

inline constexpr size_t languageCount = AppLanguage::count - 1;

/// The translated languages' codes, in the order of AppLanguage without Vietnamese.
constexpr std::array<std::string_view, languageCount> languageCodes() {
    std::array<std::string_view, languageCount> codes{};
    for (size_t i = 0; i < languageCount; ++i) codes[i] = AppLanguage::allCases()[i + 1].rawValue();
    return codes;
}

struct TableSpec {
    std::string_view name;
    size_t size;      ///< entries the table holds at most
    size_t lookedUp;  ///< entries the program looks up: the table holds at least these
};

/// Every table, in search order.
inline constexpr std::array<TableSpec, 13> tableSpecs = {{
    {"table", 97, 81},
    {"extraTable1", 60, 38},
    {"extraTable2", 60, 43},
    {"extraTable3", 60, 47},
    {"extraTable4", 46, 40},
    {"extraTable5", 29, 23},
    {"extraTable6", 64, 26},
    {"extraTable7", 3, 1},
    {"extraTable8", 9, 6},
    {"extraTable9", 24, 19},
    {"extraTable10", 6, 5},
    {"extraTable13", 4, 3},
    {"extraTable14", 10, 10},
}};

/// A counted form of one language's text: "forms": {"en": {"one": "…"}, "ru": {"few": "…"}}.
/// The plain text is the "other" form; a language has forms only for the categories its
/// nouns take (see allowedForms).
struct Form {
    size_t language;
    std::string category;
    std::string text;
};

struct Entry {
    std::string table;
    std::string key;
    std::array<std::string, languageCount> texts;  ///< empty: not written yet
    std::vector<Form> forms;
};

/// The categories besides "other" that a language's counted texts may have.
std::vector<std::string_view> allowedForms(std::string_view languageCode);

struct Data {
    bool readable = false;            ///< the file is a JSON array
    std::vector<Entry> entries;       ///< in file order; only those with a table and a key
    std::vector<std::string> faults;  ///< what is wrong with the file's form
};

/// Reads the file's text. A file that is not a JSON array of objects gives no entries and one
/// fault; an entry with a wrong field is reported and, where its table and key are readable,
/// still kept so that later checks see it.
Data parse(std::string_view json);

struct Report {
    std::vector<std::string> faults;      ///< rules broken: the data must be mended
    std::vector<std::string> incomplete;  ///< entries still lacking some of their ten texts
};

/// Checks the entries: placeholders, line feeds and surrounding spaces of every text against
/// its key, one key per table, table sizes.
Report validate(const std::vector<Entry>& entries);

/// The format placeholders of `text` in order: "%@", "%d", "%ld", "%f", "%.Nf", "%%".
/// A "%" followed by anything else is plain text.
std::vector<std::string> placeholders(std::string_view text);

/// `text` quoted for messages, with line feeds written as \n.
std::string quoteText(std::string_view text);

}  // namespace veltrin::translations
