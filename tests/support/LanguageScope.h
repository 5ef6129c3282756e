#pragma once
// Shows every looked-up text in one language for a scope. The choice is stored in a settings
// folder of the scope's own, so nothing reaches the user's defaults; the language before it
// comes back at the end.

#include "i18n/Localization.h"
#include "support/TempDir.h"

namespace veltrin::test {

class LanguageScope {
public:
    explicit LanguageScope(AppLanguage language) : m_previous(Localization::shared().language()) {
        Localization::shared().setLanguage(language);
    }
    ~LanguageScope() { Localization::shared().setLanguage(m_previous); }
    LanguageScope(const LanguageScope&) = delete;
    LanguageScope& operator=(const LanguageScope&) = delete;

private:
    PathsRedirect m_paths;  // first member: in place before the choice is stored, gone after
    AppLanguage m_previous;
};

}  // namespace veltrin::test
