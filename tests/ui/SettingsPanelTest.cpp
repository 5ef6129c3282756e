// The settings panel as the application makes it: every block filled and writing through the
// channel's binding, the services of the matte block wired, and a language change that makes
// the blocks again in the new language.
#include "ui/SettingsPanel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

#include "FakeChannelBinding.h"
#include "UiStateSupport.h"
#include "i18n/Localization.h"
#include "ui/BackgroundBlock.h"
#include "ui/ColourBlock.h"
#include "ui/EffectToggle.h"
#include "ui/MatteBlock.h"

namespace veltrin::ui {
namespace {

SettingsPanel::Services testServices() {
    SettingsPanel::Services services;
    services.performanceWarning = [] { return std::optional<std::string>(); };
    services.rvmFallbackName = [] { return std::optional<std::string>("Selfie Segmentation"); };
    services.fileDialog = [](QWidget*, const std::string&) { return std::nullopt; };
    return services;
}

template <class Block>
Block* filled(EffectPanel& panel, EffectPanel::Block which) {
    return panel.block(which)->findChild<Block*>();
}

void click(EffectToggle* toggle) { QTest::mouseClick(toggle->switchButton(), Qt::LeftButton); }

TEST(SettingsPanel, FillsTheBlocksAndWiresTheMatteServices) {
    auto binding = std::make_shared<test::FakeChannelBinding>();
    binding->channel.source = SourceDescriptor{SourceKind::ndi, "HOST (A)", "HOST (A)"};
    binding->channel.backgroundLearning = true;
    std::unique_ptr<EffectPanel> panel(SettingsPanel::make(binding, nullptr, testServices()));
    panel->show();

    auto* matte = filled<MatteBlock>(*panel, EffectPanel::Block::matte);
    ASSERT_TRUE(matte);
    ASSERT_TRUE(filled<ColourBlock>(*panel, EffectPanel::Block::colour));
    ASSERT_TRUE(filled<BackgroundBlock>(*panel, EffectPanel::Block::background));
    EXPECT_TRUE(matte->rvmNotice()->isVisible());
    EXPECT_TRUE(matte->rvmNoticeLabel()->text().contains(QStringLiteral("Selfie Segmentation")));
    EXPECT_TRUE(matte->plateRow()->isVisible());

    matte->captureButton()->click();
    EXPECT_EQ(binding->captures, std::vector<std::string>{"ndi|HOST (A)"});
    EXPECT_EQ(binding->toasts, std::vector<std::string>{"Đã chụp nền."});

    // A change from elsewhere reaches every block.
    binding->channel.backgroundLearning = false;
    binding->channel.colorGrade.enabled = true;
    binding->changed.callAll();
    EXPECT_FALSE(matte->plateRow()->isVisible());
    EXPECT_TRUE(filled<ColourBlock>(*panel, EffectPanel::Block::colour)->gradeSwitch()->isOn());
}

TEST(SettingsPanel, EditsInTwoBlocksBeforeTheStateReportsBackBothLand) {
    // The application's binding reports changes later, on the GUI thread's next turn: the
    // second block must not write over the first block's edit with the channel it showed.
    auto mainQueue = std::make_shared<SerialQueue>("test.main", nullptr, SerialQueue::Threading::manual);
    auto workQueue = std::make_shared<SerialQueue>("test.work", nullptr, SerialQueue::Threading::manual);
    auto state = test::makeTestState(mainQueue, workQueue);
    const Uuid id = state->settings.channels.at(0).id;
    {
        std::unique_ptr<EffectPanel> panel(
            SettingsPanel::make(AppStateChannelBinding::make(state, id), nullptr, testServices()));
        panel->show();
        click(filled<ColourBlock>(*panel, EffectPanel::Block::colour)->gradeSwitch());
        click(filled<MatteBlock>(*panel, EffectPanel::Block::matte)->learningSwitch());
        mainQueue->runUntilIdle();
        EXPECT_TRUE(state->settings.channels[0].colorGrade.enabled);
        EXPECT_TRUE(state->settings.channels[0].backgroundLearning);
    }
    state->cancelPendingSave();
    QCoreApplication::processEvents();
}

TEST(SettingsPanel, ALanguageChangeMakesTheBlocksAgainInThatLanguage) {
    auto binding = std::make_shared<test::FakeChannelBinding>();
    std::unique_ptr<EffectPanel> panel(SettingsPanel::make(binding, nullptr, testServices()));
    Localization::shared().setLanguage(AppLanguage::english);
    auto* matte = filled<MatteBlock>(*panel, EffectPanel::Block::matte);
    const QString english = QString::fromStdString(Localization::shared().string("Bật tách nền"));
    const QString shown = matte ? matte->matteSwitch()->label()->text() : QString();
    const int colourRows = panel->blockRows(EffectPanel::Block::colour)->count();
    Localization::shared().setLanguage(AppLanguage::vietnamese);
    ASSERT_TRUE(matte);
    EXPECT_NE(english, QStringLiteral("Bật tách nền"));
    EXPECT_EQ(shown, english);
    EXPECT_EQ(colourRows, 1) << "the old block is gone";
}

}  // namespace
}  // namespace veltrin::ui
