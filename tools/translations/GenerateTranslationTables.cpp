// Turns data/translations.json into the C++ source of the program's translation tables.
//
//   veltrin_translation_tables_generator <translations.json> <output.cpp>
//
// Fails (exit 1, output removed) only when the file cannot be read as an array of entries.
// Faults within entries are printed as warnings and the build goes on: the data's checks in
// ctest fail on them, while everybody else's build keeps working.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "TranslationData.h"

namespace fs = std::filesystem;
using namespace veltrin::translations;

namespace {

// Every byte outside printable ASCII as a three-digit octal escape: the generated file
// needs no source character set, and no escape can swallow the character after it.
std::string literal(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string generate(const std::vector<Entry>& entries) {
    std::map<std::string, std::map<std::string, const Entry*>> tables;  // sorted by key, byte order
    for (const Entry& entry : entries) {
        if (!tables[entry.table].emplace(entry.key, &entry).second) {
            std::cerr << "warning: " << entry.table << " " << quoteText(entry.key)
                      << " occurs twice; the first one is kept\n";
        }
    }
    std::ostringstream out;
    out << "// Generated from data/translations.json. Do not edit.\n"
           "#include \"i18n/TranslationTable.h\"\n\n"
           "namespace veltrin {\nnamespace {\n\n";
    for (size_t t = 0; t < tableSpecs.size(); ++t) {
        const auto& table = tables[std::string(tableSpecs[t].name)];
        if (table.empty()) continue;
        // The counted forms of the table's entries, one array per entry that has any.
        size_t formsIndex = 0;
        for (const auto& [key, entry] : table) {
            ++formsIndex;
            if (entry->forms.empty()) continue;
            out << "constexpr PluralText forms" << t << "_" << formsIndex << "[] = {\n";
            for (const Form& form : entry->forms)
                out << "    {" << form.language << ", PluralCategory::" << form.category << ", " << literal(form.text) << "},\n";
            out << "};\n";
        }
        out << "constexpr TranslationEntry table" << t << "[] = {\n";
        formsIndex = 0;
        for (const auto& [key, entry] : table) {
            ++formsIndex;
            out << "    {" << literal(key) << ",\n     {{";
            for (size_t i = 0; i < languageCount; ++i) out << (i ? ", " : "") << literal(entry->texts[i]);
            out << "}}";
            if (!entry->forms.empty()) out << ", forms" << t << "_" << formsIndex;
            out << "},\n";
        }
        out << "};\n\n";
    }
    out << "constexpr TranslationTable tables[] = {\n";
    for (size_t t = 0; t < tableSpecs.size(); ++t) {
        out << "    {" << literal(tableSpecs[t].name) << ", "
            << (tables[std::string(tableSpecs[t].name)].empty() ? "{}" : "table" + std::to_string(t)) << "},\n";
    }
    out << "};\n\n}  // namespace\n\n"
           "std::span<const TranslationTable> translationTables() { return tables; }\n\n"
           "}  // namespace veltrin\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " <translations.json> <output.cpp>\n";
        return 2;
    }
    const fs::path input = argv[1];
    const fs::path output = argv[2];
    std::ifstream in(input, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    if (!in) {
        std::cerr << input.string() << ": cannot be read\n";
        return 1;
    }
    const Data data = parse(text.str());
    for (const auto& fault : data.faults) std::cerr << input.string() << ": warning: " << fault << "\n";
    if (!data.readable) {
        std::error_code ec;
        fs::remove(output, ec);
        return 1;
    }

    // Written beside the target and renamed, so an interrupted build never leaves half a file.
    const fs::path temporary = output.string() + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << generate(data.entries);
        if (!file) {
            std::cerr << temporary.string() << ": cannot be written\n";
            return 1;
        }
    }
    std::error_code ec;
    fs::rename(temporary, output, ec);
    if (ec) {
        std::cerr << output.string() << ": " << ec.message() << "\n";
        return 1;
    }
    return 0;
}
