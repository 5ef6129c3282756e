/*
 * Takes one PresetBlock through saving, applying and deleting against a fake binding that records
 * each request. Names travel unchanged, spaces and ampersand included, and the block's list
 * follows the binding after every step.
 */
#include "ui/PresetBlock.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "FakeChannelBinding.h"

namespace veltrin::ui {
namespace {

TEST(PresetBlock, SavesUnderTheTypedNameClearsTheFieldAppliesAndDeletes) {
    auto binding = std::make_shared<test::FakeChannelBinding>();
    binding->channel = ChannelSettings::makeDefault(0);
    // Set before the block is built, because the block takes its first list during construction.
    binding->presetNames = {"Day"};
    PresetBlock block(binding);
    EXPECT_EQ(block.listed(), std::vector<std::string>{"Day"});
    EXPECT_FALSE(block.saveButton()->isEnabled());

    QTest::keyClicks(block.nameField(), "  ");
    EXPECT_TRUE(block.saveButton()->isEnabled());  // only the empty text disables it
    QTest::keyClick(block.nameField(), Qt::Key_Return);
    EXPECT_TRUE(binding->savedPresets.empty());  // Return does not save
    block.nameField()->setText(QStringLiteral(" Night & Fog "));
    block.saveButton()->click();
    ASSERT_EQ(binding->savedPresets.size(), 1u);
    EXPECT_EQ(binding->savedPresets[0].first, " Night & Fog ");
    // The preset is saved with the settings the channel has at that moment, recognised here by
    // their id.
    EXPECT_EQ(binding->savedPresets[0].second.id, binding->channel.id);
    EXPECT_TRUE(block.nameField()->text().isEmpty());
    EXPECT_FALSE(block.saveButton()->isEnabled());
    EXPECT_EQ(block.listed(), (std::vector<std::string>{"Day", " Night & Fog "}));
    // Qt reads a single ampersand in a button text as a shortcut mark, so the label doubles it.
    // Lookup, saving and deleting keep using the plain name.
    EXPECT_EQ(block.applyButton(" Night & Fog ")->text(), QStringLiteral(" Night && Fog "));

    block.applyButton("Day")->click();
    ASSERT_EQ(binding->applied.size(), 1u);
    EXPECT_EQ(binding->applied[0], std::make_pair(std::string("Day"), binding->channel.id));

    block.deleteButton("Day")->click();
    block.deleteButton(" Night & Fog ")->click();
    EXPECT_EQ(binding->deleted, (std::vector<std::string>{"Day", " Night & Fog "}));
    EXPECT_TRUE(block.listed().empty());
    // A deleted preset's button can no longer be found, so the lookup gives null.
    EXPECT_EQ(block.applyButton("Day"), nullptr);
}

}  // namespace
}  // namespace veltrin::ui
