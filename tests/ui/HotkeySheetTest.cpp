// The hotkey sheet over a real application state on a manual queue, with the keyboard
// monitor's learn handler captured: the rows per channel key, the recording text, a learned
// key bound to its action, Escape, and the token disarmed by hiding and by destruction.
#include "ui/HotkeySheet.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <map>

#include <QApplication>
#include <QPushButton>

#include "base/SerialQueue.h"
#include "channel/AppState.h"
#include "i18n/Localization.h"
#include "support/TempDir.h"
#include "UiStateSupport.h"

namespace veltrin::ui {
namespace {

class HotkeySheetTest : public ::testing::Test {
protected:
    std::unique_ptr<HotkeySheet> open() {
        HotkeySheet::Environment environment;
        environment.learn = [this](HotkeySheet::LearnHandler handler) {
            learned = std::move(handler);
            return ++tickets;
        };
        environment.stopLearning = [this](uint64_t ticket) { withdrawn.push_back(ticket); };
        auto sheet = std::make_unique<HotkeySheet>(state, std::move(environment));
        sheet->show();
        return sheet;
    }
    void settle() {
        for (int i = 0; i < 5; ++i) {
            while (mainQueue->runUntilIdle() + workQueue->runUntilIdle() > 0) {}
            QCoreApplication::processEvents();
        }
    }
    /// A key pressed on some keyboard, delivered on the state's queue as the monitor does.
    void press(std::optional<HIDKeyMonitor::KeyEvent> key) {
        auto handler = learned;
        mainQueue->sync([&] { handler(key); });
        settle();
    }
    std::optional<std::string> bound(const std::string& action) {
        std::optional<std::string> label;
        mainQueue->sync([&] { label = state->hotkeyLabel(action, std::numeric_limits<int>::max()); });
        return label;
    }

    veltrin::test::PathsRedirect paths;
    std::shared_ptr<SerialQueue> mainQueue = std::make_shared<SerialQueue>("test.main", nullptr, SerialQueue::Threading::manual);
    std::shared_ptr<SerialQueue> workQueue = std::make_shared<SerialQueue>("test.work", nullptr, SerialQueue::Threading::manual);
    std::shared_ptr<AppState> state = test::makeTestState(mainQueue, workQueue);
    HotkeySheet::LearnHandler learned;
    uint64_t tickets = 0;
    std::vector<uint64_t> withdrawn;  ///< tickets whose request was withdrawn
    const HIDKeyMonitor::KeyEvent f5{7, 0x3E, 0, "usb-1", "Pad"};
};

TEST_F(HotkeySheetTest, HasARowPerChannelWithAKeyBetweenToggleAllAndPanic) {
    mainQueue->sync([&] {
        while (state->settings.channels.size() < 6) state->addChannel();
        state->settings.channels[0].name = "<b>A</b>";
    });
    settle();
    auto sheet = open();
    const std::vector<std::string> expected{"action:toggleAll", "action:channel:0", "action:channel:1",
                                            "action:channel:2", "action:channel:3", "action:panic"};
    EXPECT_EQ(sheet->actions(), expected) << "channels beyond the four per-channel keys have no row";

    // Each row is titled: the looked-up format filled with the channel's name as typed.
    std::map<QString, const QLabel*> titles;
    for (const QLabel* label : sheet->findChildren<QLabel*>()) titles[label->text()] = label;
    for (const char* title : {"Bật/tắt tách nền tất cả kênh", "Bật/tắt <b>A</b>", "Bật/tắt Camera 4",
                              "Dừng khẩn cấp mọi output"})
        EXPECT_EQ(titles.count(QString::fromUtf8(title)), 1u) << title;
    ASSERT_TRUE(titles.count(QStringLiteral("Bật/tắt <b>A</b>")));
    EXPECT_EQ(titles[QStringLiteral("Bật/tắt <b>A</b>")]->textFormat(), Qt::PlainText);
}

TEST_F(HotkeySheetTest, BindsTheLearnedKeyAndEscapeBindsNothing) {
    auto sheet = open();
    const QString before = sheet->keyCell("action:panic")->text();
    sheet->keyCell("action:panic")->click();
    EXPECT_EQ(sheet->keyCell("action:panic")->text().toStdString(), Localization::shared().string("bấm phím…"));
    EXPECT_EQ(sheet->keyCell("action:toggleAll")->text().toStdString() == Localization::shared().string("bấm phím…"), false);
    press(std::nullopt);
    EXPECT_EQ(sheet->keyCell("action:panic")->text(), before);
    EXPECT_FALSE(bound("action:panic"));

    sheet->keyCell("action:panic")->click();
    press(f5);
    ASSERT_TRUE(bound("action:panic"));
    EXPECT_TRUE(sheet->keyCell("action:panic")->text().startsWith(QString::fromStdString(*bound("action:panic")) + "  ·  "));
}

TEST_F(HotkeySheetTest, HidingOrDestroyingTheSheetDisarmsTheRecording) {
    auto sheet = open();
    sheet->keyCell("action:panic")->click();
    sheet->hide();
    EXPECT_EQ(withdrawn, std::vector<uint64_t>{tickets}) << "the monitor would swallow the next show key";
    press(f5);
    EXPECT_FALSE(bound("action:panic")) << "a key typed after the sheet closed is never bound";
    EXPECT_FALSE(sheet->recordingAction());

    sheet->show();
    sheet->keyCell("action:toggleAll")->click();
    sheet.reset();
    EXPECT_EQ(withdrawn, (std::vector<uint64_t>{1, 2}));
    press(f5);
    EXPECT_FALSE(bound("action:toggleAll"));

    // A recording that ended with its key withdraws nothing: the monitor already let go.
    sheet = open();
    sheet->keyCell("action:panic")->click();
    press(f5);
    sheet.reset();
    EXPECT_EQ(withdrawn.size(), 2u);
}

}  // namespace
}  // namespace veltrin::ui
