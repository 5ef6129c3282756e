/*
 * Checks that the listed Texts constants are keys of the translation tables, each in the table
 * named beside it, and that two of the messages contain the download address. A constant reworded
 * without its table entry is no longer found and fails here.
 */
#include "i18n/Texts.h"

#include <gtest/gtest.h>

#include "i18n/TranslationTable.h"

using namespace veltrin;

// Each wording fixed in Texts is the key of its entry, in the table that holds it.
TEST(Texts, EveryConstantIsTheKeyOfItsEntry) {
    // The second value is the name the table itself carries. An entry that moves to another table
    // needs its name changed here too, even though a search over all tables would still find the
    // key.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {Texts::saturation, "table"},     {Texts::colorSection, "table"},   {Texts::virtualCamera, "table"},
        {Texts::balanced, "table"},       {Texts::performance, "table"},    {Texts::beautySection, "table"},
        {Texts::solidColor, "table"},     {Texts::tint, "table"},           {Texts::device, "table"},
        {Texts::automatic, "table"},      {Texts::shadows, "table"},        {Texts::reset, "table"},
        {Texts::stabilitySection, "table"}, {Texts::notAssigned, "extraTable3"}, {Texts::off, "extraTable4"},
        {Texts::nvidiaRtx, "extraTable6"}, {Texts::blue, "extraTable6"},    {Texts::ndiMissing, "extraTable2"},
        {Texts::ndiAndSyphonMissing, "extraTable3"}, {Texts::ndiNotFound, "extraTable3"},
        {Texts::frameSharingNotFound, "extraTable3"}, {Texts::ndiInitializeFailed, "extraTable6"},
        {Texts::missingFunction, "extraTable6"}, {Texts::oldFrameSharingBackend, "extraTable6"},
        {Texts::preloaded, "extraTable6"},
    };
    const auto tables = translationTables();
    for (const auto& [key, tableName] : cases) {
        const auto table = std::find_if(tables.begin(), tables.end(),
                                        [&](const TranslationTable& t) { return t.name == tableName; });
        // Stops the test on an unknown table name, because the next statement dereferences the
        // iterator.
        ASSERT_NE(table, tables.end());
        EXPECT_NE(table->find(key), nullptr) << key << " in " << tableName;
    }
    EXPECT_NE(Texts::ndiMissing.find(Texts::ndiDownloadAddress), std::string_view::npos);
    EXPECT_NE(Texts::ndiAndSyphonMissing.find(Texts::ndiDownloadAddress), std::string_view::npos);
}
