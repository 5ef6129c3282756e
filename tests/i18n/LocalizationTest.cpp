/*
 * Checks how a text is found in the translation tables, how counts choose a plural form, and how
 * the current language is stored and announced. The table rules run on small tables built here,
 * while the other lookups use the program's own tables, where the Vietnamese text is normally the
 * key. Tests that store a language do so in a temporary defaults file, and reading that file
 * through a fresh object shows what really reached the disk. The plural test changes the shared
 * localization and therefore puts its language back at the end.
 */
#include "i18n/Localization.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/UserDefaults.h"
#include "i18n/CountedText.h"
#include "i18n/TranslationTable.h"
#include "support/TempDir.h"

using namespace veltrin;

namespace {

// A user-defaults file of its own; file.storedLanguage() reads it back as a fresh store would.
struct DefaultsFile {
    // Declared before defaults, which needs the folder to build its path.
    test::TempDir dir;
    UserDefaults defaults{dir.path() / "defaults.json"};

    std::optional<std::string> storedLanguage() const {
        // A new object is opened for each call, so a value held only in the memory of defaults
        // would not be seen.
        return UserDefaults(dir.path() / "defaults.json").string(Localization::languageDefaultsKey);
    }
};

// Gives a row with a text for one language and empty views for the others; the lookup treats an
// empty view as no text. The views do not own their characters, so the text passed in must outlive
// the row, as the literals used here do.
std::array<std::string_view, translatedLanguageCount> textsIn(AppLanguage language, std::string_view text) {
    std::array<std::string_view, translatedLanguageCount> texts{};
    // The index is used without a check, so the language must have a column in the tables. The
    // callers pass only English, German and French.
    texts[*translationIndex(language)] = text;
    return texts;
}

}  // namespace

// The rules on tables of our own: main table first, a later table only where every earlier
// one has no text for that key and language.
TEST(Localization, FirstTableWithATextForTheLanguageAnswers) {
    const TranslationEntry main[] = {
        {"Chung", textsIn(AppLanguage::english, "From main")},
        {"Chỉ tiếng Anh", textsIn(AppLanguage::english, "English only")},
    };
    const TranslationEntry extra1[] = {
        {"Chung", textsIn(AppLanguage::english, "From extra")},
        {"Chỉ tiếng Anh", textsIn(AppLanguage::german, "Nur Deutsch")},
        {"Phụ", textsIn(AppLanguage::french, "Supplément")},
    };
    // Both texts come too late, because extra1 already has one for the same key and language; if
    // either shows up, the tables were searched in the wrong order.
    const TranslationEntry extra2[] = {
        {"Chỉ tiếng Anh", textsIn(AppLanguage::german, "Zu spät")},
        {"Phụ", textsIn(AppLanguage::french, "Trop tard")},
    };
    // The last table is empty, so the search also has to get through a table without entries.
    const TranslationTable tables[] = {{"table", main}, {"extraTable1", extra1}, {"extraTable2", extra2}, {"extraTable3", {}}};
    struct Case {
        std::string_view key;
        AppLanguage language;
        std::optional<std::string_view> expected;
    };
    const Case cases[] = {
        {"Chung", AppLanguage::english, "From main"},
        {"Chỉ tiếng Anh", AppLanguage::english, "English only"},
        {"Chỉ tiếng Anh", AppLanguage::german, "Nur Deutsch"},  // main has no German: next table
        {"Phụ", AppLanguage::french, "Supplément"},
        {"Phụ", AppLanguage::english, std::nullopt},
        {"Chung", AppLanguage::vietnamese, std::nullopt},
        {"chung", AppLanguage::english, std::nullopt},  // no case folding
        {"Chung ", AppLanguage::english, std::nullopt},  // no trimming
        {"", AppLanguage::english, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(translate(tables, c.key, c.language), c.expected) << c.key << " " << c.language.rawValue();
    }
}

TEST(Localization, LooksUpTheProgramsTablesInTheCurrentLanguage) {
    DefaultsFile file;
    Localization localization(file.defaults, AppLanguage::english);
    struct Case {
        AppLanguage language;
        std::string_view key;
        std::string_view expected;
    };
    // A key that no table holds comes back unchanged, as does any key in Vietnamese. Placeholders
    // such as %@ and %d are returned unfilled, and a translation may place them elsewhere in the
    // sentence, as the Russian and French rows show.
    const Case cases[] = {
        {AppLanguage::vietnamese, "Lưu", "Lưu"},
        {AppLanguage::vietnamese, "Không có trong bảng nào", "Không có trong bảng nào"},
        {AppLanguage::english, "Lưu", "Save"},
        {AppLanguage::english, "Kênh", "Channels"},
        {AppLanguage::english, "Không có trong bảng nào", "Không có trong bảng nào"},
        {AppLanguage::english, "Tối đa %@ kênh.", "Maximum %@ channels."},
        {AppLanguage::french, "Tối đa %@ kênh.", "%@ canaux maximum."},
        {AppLanguage::thai, "Tối đa %@ kênh.", "สูงสุด %@ ช่อง"},
        {AppLanguage::russian, " · trễ %.0f ms · %d luồng", " · задержка %.0f мс · потоков: %d"},
        {AppLanguage::chinese, " · trễ %.0f ms · %d luồng", " · 延迟 %.0f ms · %d 线程"},
        {AppLanguage::japanese, "Lưu", "保存"},
        {AppLanguage::german, "Tách nền: BẬT", "Freistellen: AN"},
        {AppLanguage::korean, "Huỷ", "취소"},
        {AppLanguage::german, "Feather", "Weiche Kante"},  // an English key, translated like any other
        {AppLanguage::english, "Gốc", "Gốc"},  // only " Gốc", with its space, is a key
    };
    for (const Case& c : cases) {
        localization.setLanguage(c.language);
        EXPECT_EQ(localization.string(c.key), c.expected) << c.key << " in " << c.language.rawValue();
    }
}

TEST(Localization, CountsTakeTheFormOfTheirLanguage) {
    struct Category {
        AppLanguage language;
        uint64_t count;
        PluralCategory expected;
    };
    // Russian carries the most rules: 1 and 21 take one, 2 and 24 take few, but 11, 12 and 111
    // take many despite their last digit, as do 0 and 5. French counts 0 as one where English uses
    // other, and Chinese, Vietnamese and Thai have a single form.
    const Category categories[] = {
        {AppLanguage::english, 0, PluralCategory::other},   {AppLanguage::english, 1, PluralCategory::one},
        {AppLanguage::english, 2, PluralCategory::other},   {AppLanguage::french, 0, PluralCategory::one},
        {AppLanguage::french, 1, PluralCategory::one},      {AppLanguage::french, 2, PluralCategory::other},
        {AppLanguage::german, 1, PluralCategory::one},      {AppLanguage::portuguese, 21, PluralCategory::other},
        {AppLanguage::russian, 1, PluralCategory::one},     {AppLanguage::russian, 21, PluralCategory::one},
        {AppLanguage::russian, 11, PluralCategory::many},   {AppLanguage::russian, 2, PluralCategory::few},
        {AppLanguage::russian, 24, PluralCategory::few},    {AppLanguage::russian, 12, PluralCategory::many},
        {AppLanguage::russian, 5, PluralCategory::many},    {AppLanguage::russian, 0, PluralCategory::many},
        {AppLanguage::russian, 111, PluralCategory::many},  {AppLanguage::chinese, 1, PluralCategory::other},
        {AppLanguage::vietnamese, 1, PluralCategory::other}, {AppLanguage::thai, 1, PluralCategory::other},
    };
    for (const Category& c : categories)
        EXPECT_EQ(pluralCategory(c.language, c.count), c.expected) << c.language.rawValue() << " " << c.count;

    struct Case {
        AppLanguage language;
        uint64_t count;
        std::string_view expected;
    };
    // The count selects the form but is not filled in, so both %@ are still in the result.
    const std::string_view key = "  · %@ — %@ kênh dùng chung\n";
    const Case cases[] = {
        {AppLanguage::english, 1, "  · %@ — shared by %@ channel\n"},
        {AppLanguage::english, 2, "  · %@ — shared by %@ channels\n"},
        {AppLanguage::english, 0, "  · %@ — shared by %@ channels\n"},
        {AppLanguage::french, 1, "  · %@ — partagé par %@ canal\n"},
        {AppLanguage::german, 3, "  · %@ — von %@ Kanälen genutzt\n"},
        {AppLanguage::chinese, 1, "  · %@ — %@ 个通道共用\n"},
        {AppLanguage::vietnamese, 1, key},
    };
    // lookedUpCount takes no language and follows the shared object, so its language is saved
    // here. The checks below are EXPECT and not ASSERT, so a failed one does not skip the
    // restoring line.
    const AppLanguage before = Localization::shared().language();
    for (const Case& c : cases) {
        Localization::shared().setLanguage(c.language);
        EXPECT_EQ(lookedUpCount(key, c.count), c.expected) << c.language.rawValue() << " " << c.count;
    }
    Localization::shared().setLanguage(AppLanguage::english);
    EXPECT_EQ(lookedUpCount("Lưu", 1), "Save") << "a text without forms is the same for every count";
    Localization::shared().setLanguage(before);
}

TEST(Localization, StartsInTheStoredLanguageElseTheSystemDefault) {
    DefaultsFile file;
    // No row stores Korean, so a Korean result shows that the system default was used. That
    // happens for a missing value, an unknown code, an empty string and DE, since codes are
    // compared exactly.
    const std::pair<std::optional<std::string>, AppLanguage> cases[] = {
        {std::nullopt, AppLanguage::korean},
        {"de", AppLanguage::german},
        {"vi", AppLanguage::vietnamese},
        {"xx", AppLanguage::korean},
        {"", AppLanguage::korean},
        {"DE", AppLanguage::korean},
    };
    for (const auto& [stored, expected] : cases) {
        if (stored) file.defaults.set(Localization::languageDefaultsKey, *stored);
        else file.defaults.remove(Localization::languageDefaultsKey);
        Localization localization(file.defaults, AppLanguage::korean);
        EXPECT_EQ(localization.language(), expected) << stored.value_or("(absent)");
        // An unusable value such as xx is also left in the file and not replaced by the fallback.
        EXPECT_EQ(file.storedLanguage(), stored) << "starting writes nothing";
    }
}

TEST(Localization, ChoosingALanguageStoresOnlyAChangeButAlwaysNotifies) {
    DefaultsFile file;
    Localization localization(file.defaults, AppLanguage::english);
    std::vector<AppLanguage> notified;
    // Observers are called before setLanguage returns, so the list can be checked straight after
    // it.
    const auto id = localization.addObserver([&](AppLanguage language) { notified.push_back(language); });

    localization.setLanguage(AppLanguage::english);
    EXPECT_FALSE(file.storedLanguage()) << "the language already current writes nothing";
    localization.setLanguage(AppLanguage::thai);
    EXPECT_EQ(file.storedLanguage(), "th");
    EXPECT_EQ(localization.language(), AppLanguage::thai);
    // The first entry comes from choosing English while it was already current: nothing was
    // stored, but the observer was told.
    EXPECT_EQ(notified, (std::vector<AppLanguage>{AppLanguage::english, AppLanguage::thai}));

    localization.removeObserver(id);
    localization.setLanguage(AppLanguage::vietnamese);
    EXPECT_EQ(notified.size(), 2u);
    EXPECT_EQ(file.storedLanguage(), "vi");
    // A second object on the same defaults starts in Vietnamese; the English passed in is only the
    // fallback.
    EXPECT_EQ(Localization(file.defaults, AppLanguage::english).language(), AppLanguage::vietnamese);
}

TEST(Localization, ObserverMayRemoveItselfWhileNotified) {
    DefaultsFile file;
    Localization localization(file.defaults, AppLanguage::english);
    int calls = 0;
    // Declared before the callback, which captures it by reference. Its real value is assigned
    // when addObserver returns, in time for the first notification.
    Localization::ObserverId id = 0;
    id = localization.addObserver([&](AppLanguage) {
        ++calls;
        localization.removeObserver(id);
    });
    // The observer removes itself during this call, so the list of observers changes while it is
    // being worked through. The next change must find no observer, which keeps the count at 1.
    localization.setLanguage(AppLanguage::french);
    localization.setLanguage(AppLanguage::german);
    EXPECT_EQ(calls, 1);
}
