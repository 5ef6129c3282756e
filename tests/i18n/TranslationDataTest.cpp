/*
 * Checks the translation data from the JSON text to the compiled tables. parse turns text into
 * entries and reports malformed ones, validate then applies the rules that need an entry's content
 * or a whole table, and the two fault lists are kept apart until a helper joins them. The first
 * tests feed small made-up data sets through both steps; the last two read the program's own data
 * file, first for faults, then against the tables built into the program.
 */
#include "TranslationData.h"

#include <gtest/gtest.h>

#include <iostream>

#include "base/FileIO.h"
#include "i18n/TranslationTable.h"

using namespace veltrin;
using namespace veltrin::translations;

namespace {

// Built from the source folder, so the tests find the file whatever the working directory is.
const std::filesystem::path dataFile = std::filesystem::path(VELTRIN_SOURCE_DIR) / "data" / "translations.json";

std::string allFaults(const std::vector<std::string>& faults) {
    std::string text;
    for (const auto& fault : faults) text += "  " + fault + "\n";
    return text;
}

// One entry whose ten texts are `text`, except `overrides`.
std::string entryJson(std::string_view table, std::string_view key, std::string_view text,
                      std::string_view overrides = "") {
    // The pieces are joined without escaping, so callers pass text already escaped for JSON: "\\n"
    // in a test becomes \n in the JSON and a line feed once parsed.
    std::string json = "{\"table\": \"" + std::string(table) + "\", \"key\": \"" + std::string(key) + "\"";
    for (std::string_view code : languageCodes()) {
        // Leaves out a code that the overrides set, so that no member occurs twice. The quoted
        // code is searched for anywhere in the overrides, so a code named inside "forms" also gets
        // no plain text; that makes the entry incomplete, which is not a fault.
        if (std::string(overrides).find("\"" + std::string(code) + "\"") != std::string::npos) continue;
        json += ", \"" + std::string(code) + "\": \"" + std::string(text) + "\"";
    }
    if (!overrides.empty()) json += ", " + std::string(overrides);
    return json + "}";
}

// The faults of a data set made of `entries` plus enough complete filler entries to give
// every table its smallest size, so that only the entries under test can be at fault.
std::vector<std::string> faultsOf(const std::vector<std::string>& entries) {
    // Static, so the filler is built and parsed once and then copied into each data set. Its keys
    // are numbered from 0 within a table and so never repeat there.
    static const std::vector<Entry> filler = [] {
        std::string json = "[";
        for (const TableSpec& spec : tableSpecs) {
            for (size_t i = 0; i < spec.lookedUp; ++i) {
                json += entryJson(spec.name, "filler " + std::to_string(i), "text") + ",";
            }
        }
        json.back() = ']';
        return parse(json).entries;
    }();
    std::string json = "[";
    for (const auto& entry : entries) json += entry + ",";
    // Turns the trailing comma into the closing bracket. With no entries it would overwrite the
    // opening bracket instead, so callers pass at least one.
    json.back() = ']';
    Data data = parse(json);
    // The filler joins after parsing, so a parse fault such as "entry 1" counts from the entries
    // under test.
    data.entries.insert(data.entries.end(), filler.begin(), filler.end());
    Report report = validate(data.entries);
    // Parse faults come first, then those of validate; tests that compare the whole list depend on
    // there being no others.
    data.faults.insert(data.faults.end(), report.faults.begin(), report.faults.end());
    return data.faults;
}

}  // namespace

TEST(TranslationData, PlaceholdersAreTheFormatsTextFormatFills) {
    // A percent sign counts only as part of a supported format: %s, %l without d, %.f without a
    // digit and %.2x yield nothing, nor does a lone % before a bracket or at the end. Scanning
    // goes left to right, so %%%@ is read as %% and then %@.
    const std::pair<std::string_view, std::vector<std::string>> cases[] = {
        {"Trễ %.0f ms · 0%% · %.0f%%", {"%.0f", "%%", "%.0f", "%%"}},
        {"%@×%@ @ %@ Hz", {"%@", "%@", "%@"}},
        {"RVM %ldp · %.1f · %d", {"%ld", "%.1f", "%d"}},
        {"Màn LED: cạnh trái (%)", {}},
        {"100% sure %s %l %.f %.2x", {}},
        {"%", {}},
        {"%%%@", {"%%", "%@"}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(placeholders(text), expected) << text;
}

TEST(TranslationData, CompleteWellFormedEntriesPass) {
    // Shows what the rules allow. Chinese and Japanese texts keep the key's leading space but drop
    // its trailing one, as in " và " against " 和". An extra "note" is accepted, and the Russian
    // forms may use one, few and many where the English ones use one.
    EXPECT_EQ(faultsOf({
                  entryJson("extraTable3", "Tối đa %@ kênh.", "Max %@ channels."),
                  entryJson("extraTable1", " · trễ %.0f ms · %d luồng", " · lag %.0f ms · %d threads"),
                  entryJson("extraTable3", "\\nModel: %@\\n", "\\nModel: %@\\n"),
                  entryJson("extraTable4", " và ", " and ", R"("zh": " 和", "ja": " と")"),
                  entryJson("extraTable4", "Đã cài vào: ", "Installed in: ", R"("zh": "已安装到：", "ja": "インストール先：", "note": "n")"),
                  entryJson("extraTable3", "Còn %@ kênh.", "%@ channels left.",
                            R"("forms": {"en": {"one": "%@ channel left."}, "ru": {"one": "%@ a", "few": "%@ b", "many": "%@ c"}})"),
              }),
              std::vector<std::string>{});
}

TEST(TranslationData, EveryBrokenRuleIsAFault) {
    // The fault is a fragment of the expected message, so a case can leave out the language or the
    // table it is reported for.
    struct Case {
        std::string entry;
        std::string_view fault;
    };
    // Each entry breaks one rule on purpose. Placeholders must match in order as well as in
    // number: %d before %.0f is a fault although the key holds both. Line feeds are compared at
    // the start, at the end and in the total, so "1. 2." fails against a key with one line feed in
    // its middle.
    const Case cases[] = {
        {entryJson("extraTable3", "Tối đa %@ kênh.", "Max channels."), "placeholders [], the key has [%@]"},
        {entryJson("extraTable1", "%.0f ms · %d luồng", "%d threads · %.0f ms"), "placeholders [%d %.0f]"},
        {entryJson("extraTable1", "%@: %@", "%@ : %@ %@"), "placeholders [%@ %@ %@]"},
        {entryJson("extraTable3", "\\nKênh:\\n", "Channels:\\n"), "starts with nothing, the key with \"\\n\""},
        {entryJson("extraTable3", "\\nKênh:\\n", "\\nChannels:"), "ends with nothing"},
        {entryJson("extraTable9", "1.\\n2.", "1. 2."), "0 line feeds, the key has 1"},
        {entryJson("extraTable1", " Gốc", "Original"), "starts with nothing, the key with \" \""},
        {entryJson("extraTable4", "Đã cài vào: ", "Installed in:"), "fr: ends with nothing, it must end with \" \""},
        {entryJson("extraTable4", "Đã cài vào: ", "Installed in: "), "zh: ends with \" \", it must end with nothing"},
        {entryJson("table", "Lưu", "Save", R"("vi": "Lưu")"), "no Vietnamese text"},
        {entryJson("table", "Lưu", "Save", R"("fr ": "Enregistrer")"), "not a language code"},
        {entryJson("table", "Lưu", "Save", R"("en": 1)"), "\"en\": must be a text"},
        {entryJson("extraTable11", "Lưu", "Save"), "\"table\" must name one of the tables"},
        {entryJson("table", "", "Save"), "\"key\" must be a non-empty text"},
        // Counted forms: only the categories the language's nouns take, each checked like a text.
        {entryJson("extraTable3", "Tối đa %@ kênh.", "Max %@ channels.", R"("forms": {"zh": {"one": "%@"}})"),
         "\"zh\" \"one\": not a form of this language's nouns"},
        {entryJson("extraTable3", "Tối đa %@ kênh.", "Max %@ channels.", R"("forms": {"en": {"few": "%@"}})"),
         "\"en\" \"few\": not a form"},
        {entryJson("extraTable3", "Tối đa %@ kênh.", "Max %@ channels.", R"("forms": {"en": {"one": "Max channel."}})"),
         "en one: placeholders [], the key has [%@]"},
        {entryJson("extraTable3", "Tối đa %@ kênh.", "Max %@ channels.", R"("forms": ["one"])"), "must map language codes"},
        {"[]", "entry 1: not a JSON object"},
    };
    for (const Case& c : cases) {
        // Each case gets a data set of its own, so a fault from one cannot satisfy another.
        // Further faults are tolerated, since one bad text is repeated for several languages and
        // may be reported for each.
        const auto faults = faultsOf({c.entry});
        const bool found = std::any_of(faults.begin(), faults.end(),
                                       [&](const std::string& f) { return f.find(c.fault) != std::string::npos; });
        EXPECT_TRUE(found) << c.entry << "\nexpected a fault containing: " << c.fault << "\ngot:\n" << allFaults(faults);
    }
}

TEST(TranslationData, KeyTwiceInATableAndTableSizesAreFaults) {
    // The two entries differ in their texts, so it is the key alone that clashes. The same key in
    // extraTable1 draws no fault: keys have to be unique within a table, not across them.
    const auto twice = faultsOf({entryJson("table", "Lưu", "Save"), entryJson("table", "Lưu", "Store"),
                                 entryJson("extraTable1", "Lưu", "Save")});
    EXPECT_EQ(twice, std::vector<std::string>{"table \"Lưu\": the key occurs twice in the table"});

    std::vector<std::string> overfull;
    // The filler already gives extraTable7 its minimum of 1 entry, so three more make 4, one above
    // its maximum of 3.
    for (int i = 0; i < 3; ++i) overfull.push_back(entryJson("extraTable7", "thêm " + std::to_string(i), "more"));
    EXPECT_EQ(faultsOf(overfull),
              std::vector<std::string>{"extraTable7 holds 4 keys; it must hold at least 1 and at most 3"});

    // Without entries each table is below its minimum, which gives one fault per table.
    const Report empty = validate({});
    EXPECT_EQ(empty.faults.size(), tableSpecs.size()) << allFaults(empty.faults);
}

TEST(TranslationData, MissingTextsAreListedNotFaults) {
    // Only "en" has a text; the other nine are present but empty, and an empty text counts as
    // missing. The report names the missing codes in one line per entry.
    const Data data = parse("[" + entryJson("table", "Lưu", "", R"("en": "Save")") + "]");
    const Report report = validate(data.entries);
    EXPECT_EQ(report.incomplete, std::vector<std::string>{"table \"Lưu\": no zh ja ko fr de es pt ru th"});
}

TEST(TranslationData, UnreadableFileIsOneFault) {
    // The first two inputs are not valid JSON. The other two are, but an object or a bare text at
    // the top is refused as well, because the data has to be an array. Such input gives one fault
    // for the whole file instead of one per entry.
    for (std::string_view text : {"", "{", "{\"table\": \"table\"}", "\"text\""}) {
        const Data data = parse(text);
        EXPECT_FALSE(data.readable) << text;
        EXPECT_EQ(data.faults.size(), 1u) << text;
    }
}

// The program's own data: every rule holds; entries still waiting for their translations are
// listed for the translators without failing.
TEST(TranslationData, ProgramDataKeepsEveryRule) {
    const auto text = readFile(dataFile);
    // Stops here if the file could not be read, since the optional is dereferenced next.
    ASSERT_TRUE(text) << dataFile;
    const Data data = parse(*text);
    ASSERT_TRUE(data.readable);
    const Report report = validate(data.entries);
    // Both lists are checked because validate sees just the entries that parse produced and cannot
    // know what parse rejected.
    EXPECT_TRUE(data.faults.empty()) << allFaults(data.faults);
    EXPECT_TRUE(report.faults.empty()) << allFaults(report.faults);
    if (!report.incomplete.empty()) {
        std::cout << report.incomplete.size() << " of " << data.entries.size()
                  << " entries still lack some of their ten texts:\n"
                  << allFaults(report.incomplete);
    }
}

// The generated tables hold exactly the data file's keys and texts, byte for byte.
TEST(TranslationData, CompiledTablesMatchTheDataFile) {
    const auto text = readFile(dataFile);
    ASSERT_TRUE(text);
    const Data data = parse(*text);
    const auto tables = translationTables();
    // Equal sizes make the shared index below valid for both lists, which must also be in the same
    // order.
    ASSERT_EQ(tables.size(), tableSpecs.size());
    size_t compiledEntries = 0;
    for (size_t t = 0; t < tables.size(); ++t) {
        EXPECT_EQ(tables[t].name, tableSpecs[t].name);
        compiledEntries += tables[t].entries.size();
    }
    // The totals matter because the loop below goes from the data to the tables and would not
    // notice an extra compiled entry. With unique keys and equal totals, finding every data entry
    // proves that nothing else is compiled in.
    EXPECT_EQ(compiledEntries, data.entries.size());
    for (const Entry& entry : data.entries) {
        const auto table = std::find_if(tables.begin(), tables.end(),
                                        [&](const TranslationTable& t) { return t.name == entry.table; });
        const TranslationEntry* compiled = table->find(entry.key);
        ASSERT_NE(compiled, nullptr) << entry.table << " " << entry.key;
        // Texts are matched by position, so a table with its languages in another order fails even
        // if it holds the same texts.
        for (size_t i = 0; i < languageCount; ++i) EXPECT_EQ(compiled->texts[i], entry.texts[i]) << entry.key;
        // Checked before the loop because the compiled forms are indexed with the data's count.
        ASSERT_EQ(compiled->forms.size(), entry.forms.size()) << entry.key;
        for (size_t i = 0; i < entry.forms.size(); ++i) {
            EXPECT_EQ(compiled->forms[i].language, entry.forms[i].language) << entry.key;
            EXPECT_EQ(compiled->forms[i].text, entry.forms[i].text) << entry.key;
        }
    }
}
