/*
 * Runs the plugin block against three callbacks, for reading the status, installing and revealing,
 * so no real folder is touched. The block reads the status when it is shown, when the check button
 * is clicked and again after an install; between those moments it keeps what it last read. The
 * tests set the answer first, then trigger a read and look at the labels, colours, buttons and
 * call counters.
 */
#include "ui/PluginBlock.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "ui/Theme.h"

namespace veltrin::ui {
namespace {

using Status = ResolumePluginInstaller::Status;

// The callbacks capture this and return the fields' current content, so a test can change an
// answer between two clicks. The block is declared last so that everything its callbacks use is
// constructed before it and destroyed after it.
struct PluginBlockTest : testing::Test {
    Status installed;
    ResolumePluginInstaller::InstallResult result;
    int reads = 0, installs = 0, reveals = 0;
    PluginBlock block{PluginBlock::Installer{[this] {
                                                 ++reads;
                                                 return installed;
                                             },
                                             [this] {
                                                 ++installs;
                                                 return result;
                                             },
                                             [this] { ++reveals; }}};
};

TEST_F(PluginBlockTest, TheStatusRowTellsCarriedInstalledAndMissingApart) {
    // The colour and the install button answer different questions: installing stays possible when
    // the plugin is already installed, and is disabled just in the row whose last flag is false.
    const struct {
        const char* name;
        Status status;
        QColor colour;
        QString text, tooltip;
        bool installable;
    } rows[] = {
        {"installed twice", {{"~/Documents/Resolume/Extra Effects", "~/Documents/Resolume Arena/Extra Effects"}, false, true},
         Theme::good(), QStringLiteral("Đã cài plugin"),
         QStringLiteral("Đã cài vào: ~/Documents/Resolume/Extra Effects, ~/Documents/Resolume Arena/Extra Effects"), true},
        {"carried, installed nowhere", {{}, true, true}, Theme::warn(),
         QStringLiteral("Chưa cài plugin vào Resolume. Bấm \"Cài plugin vào Resolume\"."), QString(), true},
        {"not carried", {{}, false, false}, Theme::bad(),
         QStringLiteral("App này không mang theo plugin — bản build này thiếu plugins/VeltrinAdjust.so. Chụp phần "
                        "\"Plugin cho Resolume\" trong Terminal gửi để được sửa."),
         QString(), false},
    };
    for (const auto& row : rows) {
        // Changing the answer alone has no effect on the block; the click makes it read again.
        installed = row.status;
        block.checkButton()->click();
        EXPECT_EQ(block.statusColour(), row.colour) << row.name;
        EXPECT_EQ(block.statusLabel()->text(), row.text) << row.name;
        const QString tooltip = block.statusRow()->toolTip();  // shown as plain text
        // An expected empty text is tested separately, because contains with an empty string is
        // true for any tooltip.
        EXPECT_TRUE(row.tooltip.isEmpty() ? tooltip.isEmpty() : tooltip.contains(row.tooltip)) << row.name;
        EXPECT_EQ(block.installButton()->isEnabled(), row.installable) << row.name;
        EXPECT_TRUE(block.checkButton()->isEnabled());
        EXPECT_TRUE(block.openButton()->isEnabled());
    }
    block.openButton()->click();
    EXPECT_EQ(reveals, 1);
    EXPECT_TRUE(block.installButton()->toolTip().contains(QStringLiteral("khởi động).\n• Tab Sources")));
}

TEST_F(PluginBlockTest, ComingOnScreenReadsTheStatusAndAnInstallSaysWhatItDidThenReadsAgain) {
    // Before the first read the block shows the same colour as for a plugin that is not carried.
    // The count of 1 after show proves that construction did not read.
    EXPECT_EQ(block.statusColour(), Theme::bad());  // nothing read yet
    installed = {{}, true, true};
    block.show();
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(block.statusColour(), Theme::warn());
    EXPECT_TRUE(block.messageLabel()->isHidden());

    // The result holds the number of copied plugins and an optional error. The new status is set
    // before the click, because the block reads again within it: that is the second read, and it
    // turns the colour to good.
    result = {2, std::nullopt};
    installed = {{"~/Documents/Resolume/Extra Effects"}, false, true};
    block.installButton()->click();
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(block.messageLabel()->text(), QStringLiteral("Đã chép 2 plugin. Thoát hẳn Resolume rồi mở lại."));
    EXPECT_FALSE(block.messageLabel()->isHidden());
    EXPECT_EQ(block.statusColour(), Theme::good());

    // When there is an error, its text is shown as it is in place of the sentence with the count.
    result = {0, "/home/u/Documents/Resolume/Extra Effects: Permission denied"};
    block.installButton()->click();
    EXPECT_EQ(block.messageLabel()->text(), QStringLiteral("/home/u/Documents/Resolume/Extra Effects: Permission denied"));
    block.checkButton()->click();  // the message stays until the next install
    EXPECT_FALSE(block.messageLabel()->text().isEmpty());
}

}  // namespace
}  // namespace veltrin::ui
