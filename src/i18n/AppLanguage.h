#pragma once
// The interface languages, in the order of the language menu. The raw value is the
// two-letter code stored under "veltrin.language"; it is the language's identity, its
// equality, hash and encoding.
//
// Everything but systemDefault() is constexpr and needs no linking, so the build-time table
// generator shares the one list of codes with the program.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

class AppLanguage {
public:
    enum Value : uint8_t {
        vietnamese,
        english,
        chinese,
        japanese,
        korean,
        french,
        german,
        spanish,
        portuguese,
        russian,
        thai,
    };
    static constexpr size_t count = 11;

    constexpr AppLanguage(Value value) : m_value(value) {}
    constexpr operator Value() const { return m_value; }

    /// Every language in menu order.
    static constexpr std::array<AppLanguage, count> allCases() {
        return {vietnamese, english, chinese, japanese, korean, french,
                german,     spanish, portuguese, russian, thai};
    }

    static constexpr std::optional<AppLanguage> fromRawValue(std::string_view raw) {
        for (AppLanguage language : allCases()) {
            if (language.rawValue() == raw) return language;
        }
        return std::nullopt;
    }

    constexpr std::string_view rawValue() const { return info().rawValue; }
    constexpr std::string_view id() const { return rawValue(); }
    /// Two regional-indicator symbols (Brazil's flag for Portuguese, the United States' for English).
    constexpr std::string_view flag() const { return info().flag; }
    /// The language's name in that language.
    constexpr std::string_view nativeName() const { return info().nativeName; }

    /// The language the user's locale suggests: the first entry of LANGUAGE (a colon-separated
    /// list), else LC_ALL, else LC_MESSAGES, else LANG, mapped by fromPreferredLanguage.
    static AppLanguage systemDefault();
    /// Same, reading the variables through `variable` (tests). A null or empty value is unset.
    static AppLanguage systemDefault(const std::function<const char*(const char*)>& variable);
    /// The first preferred language ("pt_BR.UTF-8", "zh-Hans-VN") mapped to a case by its first
    /// two letters, lower-cased; no preference gives Vietnamese, an unknown language English.
    static AppLanguage fromPreferredLanguage(std::optional<std::string_view> first);

private:
    struct Info {
        std::string_view rawValue;
        std::string_view flag;
        std::string_view nativeName;
    };
    constexpr Info info() const {
        constexpr std::array<Info, count> infos = {{
            {"vi", "🇻🇳", "Tiếng Việt"},
            {"en", "🇺🇸", "English"},
            {"zh", "🇨🇳", "中文"},
            {"ja", "🇯🇵", "日本語"},
            {"ko", "🇰🇷", "한국어"},
            {"fr", "🇫🇷", "Français"},
            {"de", "🇩🇪", "Deutsch"},
            {"es", "🇪🇸", "Español"},
            {"pt", "🇧🇷", "Português"},
            {"ru", "🇷🇺", "Русский"},
            {"th", "🇹🇭", "ภาษาไทย"},
        }};
        return infos[m_value < count ? m_value : 0];
    }

    Value m_value;
};

}  // namespace veltrin

template <>
struct std::hash<veltrin::AppLanguage> {
    size_t operator()(veltrin::AppLanguage language) const noexcept {
        return std::hash<std::string_view>()(language.rawValue());
    }
};
