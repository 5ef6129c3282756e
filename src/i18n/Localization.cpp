/*
 * Holds the current language in an atomic and answers lookups by passing a snapshot of it to
 * translate(), with the key as fallback. The constructor seeds it, and setLanguage() swaps it,
 * saves a changed value, then notifies observers. Counted lookups use the shared instance, so they
 * ignore the language of separately built ones.
 */
#include "i18n/Localization.h"

#include <vector>

#include "base/UserDefaults.h"
#include "i18n/CountedText.h"
#include "i18n/TranslationTable.h"

namespace veltrin {

Localization& Localization::shared() {
    // Never destroyed: worker threads may still look texts up while the process exits.
    static Localization* instance = new Localization(UserDefaults::shared(), AppLanguage::systemDefault());
    return *instance;
}

Localization::Localization(UserDefaults& defaults, AppLanguage systemDefault)
    : m_defaults(defaults), m_language(AppLanguage::Value(systemDefault)) {
    // An unrecognised stored code leaves systemDefault in force and is not overwritten here.
    if (auto stored = defaults.string(languageDefaultsKey)) {
        if (auto language = AppLanguage::fromRawValue(*stored)) {
            m_language.store(AppLanguage::Value(*language), std::memory_order_release);
        }
    }
}

std::string Localization::string(std::string_view key) const {
    return std::string(translate(translationTables(), key, language()).value_or(key));
}

std::string lookedUpCount(std::string_view key, uint64_t count) {
    // Read once, so the plural category and the text come from the same language during a
    // concurrent change.
    const AppLanguage language = Localization::shared().language();
    return std::string(translate(translationTables(), key, language, pluralCategory(language, count)).value_or(key));
}

void Localization::setLanguage(AppLanguage language) {
    // Swapped before callAll, so observers that look texts up already get the new language.
    const AppLanguage old = AppLanguage::Value(m_language.exchange(AppLanguage::Value(language)));
    if (old != language) m_defaults.set(languageDefaultsKey, std::string(language.rawValue()));

    m_observers.callAll(language);
}

Localization::ObserverId Localization::addObserver(std::function<void(AppLanguage)> callback) {
    return m_observers.add(std::move(callback));
}

void Localization::removeObserver(ObserverId id) {
    m_observers.remove(id);
}

}  // namespace veltrin
