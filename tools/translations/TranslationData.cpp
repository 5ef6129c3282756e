/*
 * Reads translation entries from JSON and checks them against their keys, which are the Vietnamese
 * texts. parse turns array elements into entries and notes what it had to leave out; validate
 * works on the entries alone and passes each text that is present to checkText. Both collect their
 * findings as messages and carry on, so a single run can list many faults. A file whose root is
 * not a JSON array yields no entries and leaves readable unset.
 */
#include "TranslationData.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

namespace veltrin::translations {
namespace {

using nlohmann::json;

// Only these two count as spacing; a tab is treated like any other character.
constexpr std::string_view spacing = " \n";

// Returns a view into the argument, which must outlive it. Text made of spacing alone is returned
// whole.
std::string_view leadingSpacing(std::string_view text) {
    const size_t end = text.find_first_not_of(spacing);
    return text.substr(0, end == std::string_view::npos ? text.size() : end);
}

// For "Tên: \n" this is the space and the line feed. Without spacing at the end, last + 1 equals
// the size and the view is empty.
std::string_view trailingSpacing(std::string_view text) {
    const size_t last = text.find_last_not_of(spacing);
    return text.substr(last == std::string_view::npos ? 0 : last + 1);
}

std::string spacingName(std::string_view run) {
    return run.empty() ? "nothing" : quoteText(run);
}

std::string entryName(const Entry& entry) { return entry.table + " " + quoteText(entry.key); }

// The result is the position in languageCodes, which also serves as the index into an entry's
// texts.
std::optional<size_t> languageIndex(std::string_view code) {
    const auto codes = languageCodes();
    const auto it = std::find(codes.begin(), codes.end(), code);
    if (it == codes.end()) return std::nullopt;
    return size_t(it - codes.begin());
}

bool knownTable(std::string_view name) {
    return std::any_of(tableSpecs.begin(), tableSpecs.end(),
                       [&](const TableSpec& spec) { return spec.name == name; });
}

std::string joined(const std::vector<std::string>& parts) {
    std::string result;
    for (const auto& part : parts) result += (result.empty() ? "" : " ") + part;
    return result;
}

// One text against its key; appends what is wrong to `faults`.
void checkText(const Entry& entry, std::string_view code, std::string_view text,
               std::vector<std::string>& faults) {
    const std::string where = entryName(entry) + " " + std::string(code);
    const auto keyPlaceholders = placeholders(entry.key);
    const auto textPlaceholders = placeholders(text);
    // The lists are compared in order, so "%d %@" does not match a key with "%@ %d" although both
    // hold the same two placeholders.
    if (keyPlaceholders != textPlaceholders) {
        faults.push_back(where + ": placeholders [" + joined(textPlaceholders) + "], the key has [" +
                         joined(keyPlaceholders) + "]");
    }
    // Counts line feeds anywhere in the text; the checks below look only at its two ends.
    const auto lineFeeds = [](std::string_view s) { return std::count(s.begin(), s.end(), '\n'); };
    if (lineFeeds(text) != lineFeeds(entry.key)) {
        faults.push_back(where + ": " + std::to_string(lineFeeds(text)) + " line feeds, the key has " +
                         std::to_string(lineFeeds(entry.key)));
    }
    if (leadingSpacing(text) != leadingSpacing(entry.key)) {
        faults.push_back(where + ": starts with " + spacingName(leadingSpacing(text)) + ", the key with " +
                         spacingName(leadingSpacing(entry.key)));
    }
    // A key ending in a space is a fragment joined to the next; Chinese and Japanese join
    // without the space.
    std::string_view expected = trailingSpacing(entry.key);
    // Exactly one space is dropped: a key ending in one space expects none in Chinese, while one
    // ending in a space and a line feed is left as it is. Comparing the bare code is enough, as
    // neither language has counted forms, whose code would carry a category.
    if ((code == "zh" || code == "ja") && expected.ends_with(' ')) expected.remove_suffix(1);
    if (trailingSpacing(text) != expected) {
        faults.push_back(where + ": ends with " + spacingName(trailingSpacing(text)) + ", it must end with " +
                         spacingName(expected));
    }
}

}  // namespace

// An unknown code, or a language without counted forms, gives an empty list, which makes parse
// refuse any category under it.
std::vector<std::string_view> allowedForms(std::string_view languageCode) {
    if (languageCode == "ru") return {"one", "few", "many"};
    if (languageCode == "en" || languageCode == "fr" || languageCode == "de" || languageCode == "es" ||
        languageCode == "pt")
        return {"one"};
    return {};
}

// Escapes line feeds only, to keep a message on one line. Quotes and backslashes stay unchanged,
// so the result is not fit for use as a C++ literal.
std::string quoteText(std::string_view text) {
    std::string result = "\"";
    for (char c : text) {
        if (c == '\n') {
            result += "\\n";
        } else {
            result += c;
        }
    }
    return result + "\"";
}

// Lists the placeholders from left to right and keeps repeated ones, since checkText compares both
// order and number.
std::vector<std::string> placeholders(std::string_view text) {
    std::vector<std::string> found;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 >= text.size()) continue;
        size_t end = i + 1;  // one past the placeholder
        const char next = text[end];
        // %% is listed too and taken as a pair, so "%%d" yields "%%" and not "%d".
        if (next == '%' || next == '@' || next == 'd' || next == 'f') {
            end += 1;
        } else if (next == 'l' && end + 1 < text.size() && text[end + 1] == 'd') {
            end += 2;
        } else if (next == '.') {
            // For "%.1f" digits starts at index 2 and stops at 3, the f, so end becomes 4 and the
            // whole text is taken. "%.f" has no digit and is passed over.
            size_t digits = end + 1;
            while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
            if (digits == end + 1 || digits >= text.size() || text[digits] != 'f') continue;
            end = digits + 1;
        } else {
            continue;
        }
        found.emplace_back(text.substr(i, end - i));
        // Set to the last character of the placeholder, because the loop adds one more.
        i = end - 1;
    }
    return found;
}

Data parse(std::string_view text) {
    Data data;
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception& error) {
        data.faults.push_back(std::string("not valid JSON: ") + error.what());
        return data;
    }
    if (!root.is_array()) {
        data.faults.push_back("the file must hold a JSON array of entries");
        return data;
    }
    // Set before the entries are read: faults inside them do not make the file unreadable.
    data.readable = true;
    for (size_t n = 0; n < root.size(); ++n) {
        const json& item = root[n];
        const std::string where = "entry " + std::to_string(n + 1);
        if (!item.is_object()) {
            data.faults.push_back(where + ": not a JSON object");
            continue;
        }
        Entry entry;
        const auto table = item.find("table");
        const auto key = item.find("key");
        // The order of the tests matters: the iterator may be dereferenced only when the field
        // exists, and get throws if the value is not a string.
        if (table == item.end() || !table->is_string() || !knownTable(table->get<std::string>())) {
            data.faults.push_back(where + ": \"table\" must name one of the tables");
            continue;
        }
        if (key == item.end() || !key->is_string() || key->get<std::string>().empty()) {
            data.faults.push_back(where + ": \"key\" must be a non-empty text");
            continue;
        }
        entry.table = table->get<std::string>();
        entry.key = key->get<std::string>();
        for (const auto& [field, value] : item.items()) {
            if (field == "table" || field == "key") continue;
            const std::string fieldWhere = where + " (" + entryName(entry) + ") field \"" + field + "\"";
            if (field == "forms") {
                if (!value.is_object()) {
                    data.faults.push_back(fieldWhere + ": must map language codes to their forms");
                    continue;
                }
                for (const auto& [code, forms] : value.items()) {
                    // Looked up before the code is checked, which does no harm because an unknown
                    // code simply has no allowed forms.
                    const auto index = languageIndex(code);
                    const auto allowed = allowedForms(code);
                    if (!index || !forms.is_object()) {
                        data.faults.push_back(fieldWhere + " \"" + code + "\": not a language code with its forms");
                        continue;
                    }
                    for (const auto& [category, text] : forms.items()) {
                        if (std::find(allowed.begin(), allowed.end(), category) == allowed.end() || !text.is_string()) {
                            data.faults.push_back(fieldWhere + " \"" + code + "\" \"" + category +
                                                  "\": not a form of this language's nouns");
                            continue;
                        }
                        entry.forms.push_back({*index, category, text.get<std::string>()});
                    }
                }
            } else if (field == "vi") {
                // Comes before the type check, so a vi field is refused whatever its value.
                data.faults.push_back(fieldWhere + ": no Vietnamese text, the key is the Vietnamese");
            } else if (!value.is_string()) {
                data.faults.push_back(fieldWhere + ": must be a text");
            } else if (field == "note") {
                // A note must be text like the other fields but is not kept in the entry.
                continue;
            } else if (auto index = languageIndex(field)) {
                // An empty text is accepted here; validate later counts it as missing.
                entry.texts[*index] = value.get<std::string>();
            } else {
                data.faults.push_back(fieldWhere + ": not a language code");
            }
        }
        // Faulty fields are left out one by one, and the entry is still kept with the rest. Only a
        // bad table or key drops it altogether.
        data.entries.push_back(std::move(entry));
    }
    return data;
}

Report validate(const std::vector<Entry>& entries) {
    Report report;
    std::map<std::string, std::set<std::string>> keysByTable;
    for (const Entry& entry : entries) {
        // A repeated key is reported, yet its texts are checked all the same.
        if (!keysByTable[entry.table].insert(entry.key).second) {
            report.faults.push_back(entryName(entry) + ": the key occurs twice in the table");
        }
        std::vector<std::string> missing;
        for (size_t i = 0; i < languageCount; ++i) {
            const std::string_view code = languageCodes()[i];
            if (entry.texts[i].empty()) {
                // Missing languages go to incomplete and not to faults, so callers can treat
                // unfinished translations differently from wrong ones.
                missing.emplace_back(code);
            } else {
                checkText(entry, code, entry.texts[i], report.faults);
            }
        }
        for (const Form& form : entry.forms)
            checkText(entry, std::string(languageCodes()[form.language]) + " " + form.category, form.text, report.faults);
        if (!missing.empty()) report.incomplete.push_back(entryName(entry) + ": no " + joined(missing));
    }
    for (const TableSpec& spec : tableSpecs) {
        // Indexing creates an empty set for a table without entries, so it counts as 0. Repeated
        // keys count once.
        const size_t count = keysByTable[std::string(spec.name)].size();
        // Both limits are inclusive: with lookedUp 3 and size 5, counts from 3 to 5 pass, while 2
        // and 6 are faults.
        if (count < spec.lookedUp || count > spec.size) {
            report.faults.push_back(std::string(spec.name) + " holds " + std::to_string(count) +
                                    " keys; it must hold at least " + std::to_string(spec.lookedUp) +
                                    " and at most " + std::to_string(spec.size));
        }
    }
    return report;
}

}  // namespace veltrin::translations
