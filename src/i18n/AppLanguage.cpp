/*
 * Derives a starting interface language from environment variables. The no-argument form supplies
 * getenv to the other overload, which passes only the first non-empty entry to
 * fromPreferredLanguage; later entries are not tried, even if that one is unknown.
 */
#include "i18n/AppLanguage.h"

#include <cctype>
#include <cstdlib>

namespace veltrin {

AppLanguage AppLanguage::systemDefault() {
    return systemDefault([](const char* name) { return std::getenv(name); });
}

AppLanguage AppLanguage::systemDefault(const std::function<const char*(const char*)>& variable) {
    // gettext's order of precedence; LANGUAGE alone may list several languages.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = variable(name);
        if (!value) continue;
        std::string_view list = value;
        while (!list.empty()) {
            const size_t colon = list.find(':');
            std::string_view entry = list.substr(0, colon);
            // An empty entry is skipped: ":de" gives German, and ":" alone moves on to the next
            // variable.
            if (!entry.empty()) return fromPreferredLanguage(entry);
            if (colon == std::string_view::npos) break;
            list.remove_prefix(colon + 1);
        }
    }
    return fromPreferredLanguage(std::nullopt);
}

AppLanguage AppLanguage::fromPreferredLanguage(std::optional<std::string_view> first) {
    if (!first || first->empty()) return vietnamese;
    // substr clamps, so "C" stays one letter, matches no code and becomes English.
    std::string code(first->substr(0, 2));
    for (char& c : code) c = char(std::tolower(static_cast<unsigned char>(c)));
    return fromRawValue(code).value_or(english);
}

}  // namespace veltrin
