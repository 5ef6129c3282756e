#pragma once
// The translation service. Every user-visible text is written in Vietnamese and looked up by
// that exact text (the key): in Vietnamese the key comes back unchanged; in another language
// the first table (main table, then the further tables in order) holding a text for the key
// in that language answers; a key no table translates comes back unchanged. Log lines are
// never looked up.
//
// Callers look a text up first and then fill its placeholders (formatText in base/TextFormat.h);
// composite messages look up each fragment and join the results.
//
// Threading: string() and language() may be called from any thread and take no lock.
// setLanguage() is called on the main thread; observers run on that thread, after the change.
// A text looked up before a change keeps the old language.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/CallbackList.h"
#include "i18n/AppLanguage.h"

namespace veltrin {

class UserDefaults;

class Localization {
public:
    /// User default holding the raw value of the chosen language; absent until the user picks one.
    static constexpr const char* languageDefaultsKey = "veltrin.language";

    /// The one service, created on first use on UserDefaults::shared() and the locale's language.
    static Localization& shared();

    /// A service of its own (tests): starts in the language stored in `defaults`, else in
    /// `systemDefault`, and writes the user's choices there. `defaults` must outlive it.
    Localization(UserDefaults& defaults, AppLanguage systemDefault);
    Localization(const Localization&) = delete;
    Localization& operator=(const Localization&) = delete;

    /// The text for `key` in the current language. [[thread_safe]]
    std::string string(std::string_view key) const;

    /// [[thread_safe]]
    AppLanguage language() const { return AppLanguage::Value(m_language.load(std::memory_order_acquire)); }
    /// Stores a different language under languageDefaultsKey (the same one writes nothing) and
    /// then tells every observer, in either case. Main thread.
    void setLanguage(AppLanguage language);

    using ObserverId = uint64_t;
    /// `callback` receives the language after every setLanguage().
    ObserverId addObserver(std::function<void(AppLanguage)> callback);
    void removeObserver(ObserverId id);

private:
    UserDefaults& m_defaults;
    std::atomic<uint8_t> m_language;

    CallbackList<AppLanguage> m_observers;
};

/// The text for `key` in the current language: the one way the core and the window look up a
/// text, and the call the translation check scans for.
inline std::string lookedUp(std::string_view key) { return Localization::shared().string(key); }

}  // namespace veltrin
