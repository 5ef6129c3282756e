// The menu bar on the offscreen platform over a real application state on manual queues, with
// dialogs answered by a fake: the items, enabled states and keys of every menu for 0, 1, 2 and
// 8 channels, the desktop key rule, names shown as written, and each action (preset prompt,
// reset, copy to all, output modes, keying for all, panic, shared delay, documents, the
// diagnostics report and its copy).
#include "ui/AppCommands.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <cerrno>

#include "base/FileIO.h"
#include "base/Paths.h"
#include "base/UserDefaults.h"
#include "channel/AppState.h"
#include "channel/StatsStore.h"
#include "i18n/Localization.h"
#include "matte/PersonSegmenters.h"
#include "pipeline/SyncClock.h"
#include "settings/SettingsStore.h"
#include "settings/ShowDocument.h"
#include "support/TempDir.h"
#include "ui/CommandDialogs.h"
#include "UiStateSupport.h"

namespace veltrin::ui {
namespace {

namespace fs = std::filesystem;

// Answers every dialog at once with a prepared value instead of blocking in a modal loop. A test
// sets the answer first, triggers a menu item, then reads what would have been shown from the
// recorded prompts, alerts and opened paths.
class FakeDialogs : public CommandDialogs {
public:
    std::optional<QString> askText(const TextPrompt& prompt) override {
        prompts.push_back(prompt);
        return answer;
    }
    bool alert(const TwoButtonAlert& alert) override {
        alerts.push_back(alert);
        return acceptAlert;
    }
    bool openPath(const fs::path& path) override {
        opened.push_back(path);
        return true;
    }
    // Both panels return the same place and drop their request, so a test that saves and then
    // opens sets showPlace again in between.
    std::optional<fs::path> runSavePanel(const ShowSavePanelRequest&) override { return showPlace; }
    std::optional<fs::path> runOpenPanel(const ShowOpenPanelRequest&) override { return showPlace; }

    std::vector<TextPrompt> prompts;
    // Empty stands for a cancelled prompt; a string is what the user typed, passed on untrimmed.
    std::optional<QString> answer;
    std::vector<TwoButtonAlert> alerts;
    // Starts as false, so an alert counts as declined unless the test says otherwise.
    bool acceptAlert = false;
    std::vector<fs::path> opened;
    std::optional<fs::path> showPlace;
};

/// One row per item: the title, then "  key" when it has one, " [off]" when disabled, " [x]"
/// when checked, " >" for a submenu; "--" for a separator.
std::vector<std::string> rows(const QMenu* menu) {
    std::vector<std::string> result;
    for (const QAction* action : menu->actions()) {
        // A separator still takes a row, so row numbers match the positions in actions().
        if (action->isSeparator()) {
            result.push_back("--");
            continue;
        }
        std::string row = action->text().toStdString();
        // Portable text keeps key names the same on every platform and in every language, so
        // "Ctrl+Alt+Shift+Esc" can be compared literally.
        if (!action->shortcut().isEmpty()) row += "  " + action->shortcut().toString(QKeySequence::PortableText).toStdString();
        // The marks are appended in a fixed order, so a disabled submenu reads "Áp preset >
        // [off]", and the expected lists must use the same order.
        if (action->menu()) row += " >";
        if (!action->isEnabled()) row += " [off]";
        if (action->isChecked()) row += " [x]";
        result.push_back(row);
    }
    return result;
}

// A test prepares the state, calls open() to build the menus from it, then drives them with
// trigger() and reads results back through onState(). Changes made before open() need no
// notification; later direct edits that the menus must show call changed.callAll().
class AppCommandsTest : public ::testing::Test, protected test::ManualStateRig {
protected:
    void SetUp() override {
        // The environment is only filled in here and handed over in open(), so a test can still
        // prepare what the hooks return.
        environment.dialogs = dialogs;
        // Reads the member at call time, so a list assigned after SetUp is the one reported.
        environment.activeSources = [this] { return active; };
        environment.stats = &stats;
        environment.showHotkeys = [this] { ++hotkeySheets; };
        environment.quit = [this] { ++quits; };
        // A first start's document holds one channel; the tests count from none.
        mainQueue->sync([&] {
            state->settings.channels.clear();
            // Cleared together with the channels, or the selection would still name a channel that
            // is gone and the items for a selected channel could not be tested as disabled.
            state->selectedChannelID.reset();
        });
    }
    // The commands go first because they were built with a raw pointer to the window and a
    // reference to the state. The language and the shared clock are process-wide, so they are put
    // back for the next test, which looks up Vietnamese titles.
    void TearDown() override {
        commands.reset();
        window.reset();
        state.reset();
        Localization::shared().setLanguage(AppLanguage::vietnamese);
        SyncClock::shared().setShared(false);
    }

    // Kept apart from SetUp so that a test can build the menus over a state it has already filled.
    // Settling lets queued work finish before the first look at the menus.
    void open() {
        window = std::make_unique<QWidget>();
        commands = std::make_unique<AppCommands>(state, environment, window.get());
        settle();
    }

    // Each added channel becomes the selected one, so after addChannels(2) the selection is index
    // 1. The tests for reset and output modes rely on this.
    void addChannels(size_t count) {
        onState([count](AppState& s) {
            for (size_t i = 0; i < count; ++i) s.addChannel();
        });
    }

    // The key is the Vietnamese title, translated before the comparison, so the same key finds the
    // menu after a language switch. Returns null when no menu has that title.
    QMenu* menu(const char* key) const {
        const QString title = QString::fromStdString(Localization::shared().string(key));
        for (QAction* action : commands->menuBar()->actions())
            if (action->menu() && action->text() == title) return action->menu();
        return nullptr;
    }

    // The menu is found by key but the item by its exact text, with no translation, which suits
    // text that is already final. Null means that the menu or the item is absent.
    QAction* item(const char* menuKey, const QString& title) const {
        QMenu* found = menu(menuKey);
        if (!found) return nullptr;
        for (QAction* action : found->actions())
            if (action->text() == title) return action;
        return nullptr;
    }
    // A string literal matches const char* exactly, so it picks this overload and is translated; a
    // QString goes to the one above.
    QAction* item(const char* menuKey, const char* key) const {
        return item(menuKey, QString::fromStdString(Localization::shared().string(key)));
    }

    // The assertion leaves only this helper: a missing item is recorded as a failure and the
    // calling test carries on. Settling afterwards lets the action's work on the queues finish
    // before the test reads its effects.
    void trigger(const char* menuKey, const char* key) {
        QAction* action = item(menuKey, key);
        ASSERT_NE(action, nullptr) << key;
        action->trigger();
        settle();
    }

    std::optional<std::string> toast() { return onState([](AppState& s) { return s.toast; }); }
    // Returns a copy, so lists taken before and after an action can be compared without one
    // changing under the other.
    std::vector<ChannelSettings> channels() { return onState([](AppState& s) { return s.settings.channels; }); }

    // Shared with the environment, so answers set here reach the dialogs that the commands use.
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::vector<SharedSourceRegistry::ActiveSource> active;
    // The environment holds its address, so it has to outlive the commands; TearDown destroys
    // those while this member still exists.
    StatsStore stats;
    AppCommands::Environment environment;
    int hotkeySheets = 0;
    int quits = 0;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<AppCommands> commands;
};

// Letters such as N and B keep their modifiers, but Ctrl+Alt with Escape, Delete, T, a function
// key or an arrow gains Shift. Escape with Ctrl alone is unchanged, and a combination that already
// has Shift does not change further.
TEST(AppCommandsKeys, MapMacShortcutsAndStayOffTheDesktopsOwnKeys) {
    const auto ctrl = Qt::ControlModifier, alt = Qt::AltModifier, shift = Qt::ShiftModifier, meta = Qt::MetaModifier;
    // The expected text follows Qt's own modifier order, which is why ctrl with meta reads
    // "Meta+Ctrl+F".
    const struct {
        Qt::KeyboardModifiers mac;
        Qt::Key key;
        const char* expected;
    } cases[] = {
        {ctrl, Qt::Key_N, "Ctrl+N"},
        {ctrl | alt, Qt::Key_B, "Ctrl+Alt+B"},
        {ctrl | alt, Qt::Key_Escape, "Ctrl+Alt+Shift+Esc"},
        {ctrl | alt, Qt::Key_Delete, "Ctrl+Alt+Shift+Del"},
        {ctrl | alt, Qt::Key_T, "Ctrl+Alt+Shift+T"},
        {ctrl | alt, Qt::Key_F1, "Ctrl+Alt+Shift+F1"},
        {ctrl | alt, Qt::Key_F12, "Ctrl+Alt+Shift+F12"},
        {ctrl | alt, Qt::Key_Left, "Ctrl+Alt+Shift+Left"},
        {ctrl | alt, Qt::Key_Down, "Ctrl+Alt+Shift+Down"},
        {ctrl | alt | shift, Qt::Key_Escape, "Ctrl+Alt+Shift+Esc"},
        {ctrl, Qt::Key_Escape, "Ctrl+Esc"},
        {ctrl | meta, Qt::Key_F, "Meta+Ctrl+F"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppCommands::shortcut(c.mac, c.key).toString(QKeySequence::PortableText).toStdString(), c.expected);
}

TEST_F(AppCommandsTest, MenusWithoutChannels) {
    open();
    std::vector<std::string> titles;
    for (QAction* action : commands->menuBar()->actions()) titles.push_back(action->text().toStdString());
    EXPECT_EQ(titles, (std::vector<std::string>{"Tệp", "Sửa", "Hiển thị", "Kênh", "Cửa sổ", "Trợ giúp"}));

    // Without a channel, closing, saving a preset and applying one are off, while adding a camera
    // and the document items stay usable.
    EXPECT_EQ(rows(menu("Tệp")), (std::vector<std::string>{"Thêm camera  Ctrl+N",
                                                            "Đóng camera đang chọn  Ctrl+Shift+W [off]",
                                                            "--",
                                                            "Mọi camera cùng độ trễ",
                                                            "--",
                                                            "Lưu preset cho camera đang chọn…  Ctrl+Alt+S [off]",
                                                            "Áp preset > [off]",
                                                            "--",
                                                            "Lưu  Ctrl+S",
                                                            "Lưu thành…  Ctrl+Shift+S",
                                                            "Mở…  Ctrl+O",
                                                            "--",
                                                            "Mở thư mục cấu hình",
                                                            "Mở thư mục model",
                                                            "--",
                                                            "Thoát  Ctrl+Q"}));
    // An empty preset list still gives the submenu one disabled row that says so, instead of an
    // empty popup.
    EXPECT_EQ(rows(item("Tệp", "Áp preset")->menu()), (std::vector<std::string>{"Chưa có preset nào [off]"}));
    // The first row is a separator, so positions in this menu do not start at the first command.
    EXPECT_EQ(rows(menu("Sửa")), (std::vector<std::string>{"--", "Đặt lại tham số camera đang chọn [off]",
                                                           "Sao chép tham số sang tất cả camera [off]",
                                                           "Quét lại nguồn vào  Ctrl+R"}));
    // These items stay enabled with no channel; triggering an output mode without a selection
    // simply changes nothing.
    EXPECT_EQ(rows(menu("Hiển thị")),
              (std::vector<std::string>{"Xem mask  Ctrl+Shift+M", "Xem ảnh gốc  Ctrl+Shift+G",
                                        "Xem nền trong suốt  Ctrl+Shift+A", "--", "--", "Toàn màn hình  F11", "--"}));
    // With no channels, these five rows are all that is left. Other tests count on it: the menu
    // has one row per channel plus 5.
    EXPECT_EQ(rows(menu("Kênh")), (std::vector<std::string>{"--", "Tắt tách nền tất cả  Ctrl+Alt+B",
                                                            "Dừng khẩn cấp mọi output  Ctrl+Alt+Shift+Esc", "--",
                                                            "Kết nối lại camera ảo"}));
    EXPECT_EQ(rows(menu("Cửa sổ")), (std::vector<std::string>{"Hiện bảng phím tắt  Ctrl+,"}));
    EXPECT_EQ(rows(menu("Trợ giúp")),
              (std::vector<std::string>{"Hướng dẫn Veltrin (README)", "Hướng dẫn build (BUILD.md)", "--",
                                        "Chẩn đoán hệ thống…", "Mở log chẩn đoán (diag.log)", "--"}));
}

TEST_F(AppCommandsTest, MenusFollowTheChannelCountAndTheSelection) {
    open();
    // The counts are totals, not increments. Eight is the limit at which adding is disabled, and
    // copying needs a second channel to copy to.
    const struct {
        size_t channels;
        bool canAdd;
        bool canCopy;
    } cases[] = {{1, true, false}, {2, true, true}, {8, false, true}};
    size_t have = 0;
    for (const auto& c : cases) {
        // Adds only the difference, so the three rounds add 1, 1 and 6 channels.
        addChannels(c.channels - have);
        have = c.channels;
        SCOPED_TRACE(c.channels);
        // Adding selects the new channel.
        EXPECT_EQ(item("Tệp", "Thêm camera")->isEnabled(), c.canAdd);
        for (const char* key : {"Đóng camera đang chọn", "Lưu preset cho camera đang chọn…", "Áp preset"})
            EXPECT_TRUE(item("Tệp", key)->isEnabled()) << key;
        EXPECT_TRUE(item("Sửa", "Đặt lại tham số camera đang chọn")->isEnabled());
        EXPECT_EQ(item("Sửa", "Sao chép tham số sang tất cả camera")->isEnabled(), c.canCopy);

        // Builds rows such as "2. Camera 2  Ctrl+2": the number, the default name and the key all
        // follow the channel's position.
        std::vector<std::string> expected;
        for (size_t i = 1; i <= c.channels; ++i)
            expected.push_back(std::to_string(i) + ". Camera " + std::to_string(i) + "  Ctrl+" + std::to_string(i));
        auto shown = rows(menu("Kênh"));
        // Cuts off the fixed rows below the channels. A menu that is too short would be padded
        // with empty rows and fail the comparison.
        shown.resize(c.channels);
        EXPECT_EQ(shown, expected);
        EXPECT_EQ(rows(menu("Kênh")).size(), c.channels + 5);
    }

    // Assigning the field tells nobody, so the change is announced by hand to make the menus
    // refresh.
    onState([](AppState& s) {
        s.selectedChannelID.reset();
        s.changed.callAll();
    });
    for (const char* key : {"Đóng camera đang chọn", "Lưu preset cho camera đang chọn…", "Áp preset"})
        EXPECT_FALSE(item("Tệp", key)->isEnabled()) << key;
    EXPECT_FALSE(item("Sửa", "Đặt lại tham số camera đang chọn")->isEnabled());
    // Eight channels are present, so this shows that copying needs a selected source as well as a
    // second channel.
    EXPECT_FALSE(item("Sửa", "Sao chép tham số sang tất cả camera")->isEnabled());
    for (QAction* action : menu("Hiển thị")->actions()) EXPECT_TRUE(action->isEnabled());

    // Choosing a channel item selects it; removing one enables "Thêm camera" again.
    menu("Kênh")->actions()[2]->trigger();
    // The action was triggered directly and not through trigger(), so the queues have to be
    // settled here.
    settle();
    const auto list = channels();
    // Position 2 in the menu is the third channel. The comparison is by id because the selection
    // is stored as an id.
    EXPECT_EQ(onState([](AppState& s) { return s.selectedChannelID; }), list[2].id);
    trigger("Tệp", "Đóng camera đang chọn");
    // Closing takes the count from 8 to 7, back under the limit.
    EXPECT_EQ(channels().size(), 7u);
    EXPECT_TRUE(item("Tệp", "Thêm camera")->isEnabled());
}

// User text such as channel and preset names must survive a language switch unchanged, while the
// application's own titles must not.
TEST_F(AppCommandsTest, NamesShowAsWrittenAndTitlesFollowTheLanguage) {
    addChannels(1);
    onState([](AppState& s) {
        s.settings.channels[0].name = "Rock & <b>Roll</b>";
        s.presets = {"A&B", "Đêm nhạc"};
        s.changed.callAll();
    });
    open();
    // Qt reads a single ampersand in menu text as a mnemonic mark and hides it, so "&" has to be
    // doubled to be displayed. The tags stay as they are.
    EXPECT_EQ(menu("Kênh")->actions()[0]->text(), QStringLiteral("1. Rock && <b>Roll</b>"));
    EXPECT_EQ(rows(item("Tệp", "Áp preset")->menu()), (std::vector<std::string>{"A&&B", "Đêm nhạc"}));

    Localization::shared().setLanguage(AppLanguage::english);
    settle();
    // The lookup now searches for the English title, so finding the menu already shows that it was
    // renamed.
    ASSERT_NE(menu("Tệp"), nullptr);
    EXPECT_EQ(menu("Tệp")->title(), QStringLiteral("File"));
    ASSERT_NE(item("Kênh", "Dừng khẩn cấp mọi output"), nullptr);
    // Checks only that the text is no longer the Vietnamese key, so rewording the English
    // translation does not break the test.
    EXPECT_NE(item("Kênh", "Dừng khẩn cấp mọi output")->text(), QStringLiteral("Dừng khẩn cấp mọi output"));
    EXPECT_NE(item("Tệp", "Thêm camera")->text(), QStringLiteral("Thêm camera"));
    EXPECT_EQ(menu("Kênh")->actions()[0]->text(), QStringLiteral("1. Rock && <b>Roll</b>"));
    EXPECT_EQ(rows(item("Tệp", "Áp preset")->menu())[1], "Đêm nhạc");
}

TEST_F(AppCommandsTest, PresetPromptTrimsTheNameAndCancelSavesNothing) {
    addChannels(1);
    onState([](AppState& s) {
        s.settings.channels[0].name = "Sân khấu";
        // The value that the saved preset has to bring back at the end of the test.
        s.settings.channels[0].threshold = 0.5f;
    });
    open();
    // The cases run in order on one state. Cancelling and a name of nothing but white space both
    // leave the list empty, so the last case starts from no presets and ends with the trimmed name
    // alone.
    const struct {
        std::optional<QString> answer;
        std::vector<std::string> presets;
    } cases[] = {
        {std::nullopt, {}},
        {QStringLiteral(" \t\n "), {}},
        {QStringLiteral("  Đêm nhạc \n"), {"Đêm nhạc"}},
    };
    for (const auto& c : cases) {
        dialogs->answer = c.answer;
        trigger("Tệp", "Lưu preset cho camera đang chọn…");
        EXPECT_EQ(onState([](AppState& s) { return s.presets; }), c.presets);
    }
    // Every round prompted, including the two that saved nothing.
    ASSERT_EQ(dialogs->prompts.size(), 3u);
    EXPECT_EQ(dialogs->prompts[0].title, QStringLiteral("Lưu preset"));
    EXPECT_EQ(dialogs->prompts[0].message, QStringLiteral("Đặt tên cho bộ tham số của Sân khấu."));
    // The channel's name is offered as the initial text, so accepting at once names the preset
    // after the channel.
    EXPECT_EQ(dialogs->prompts[0].initialText, QStringLiteral("Sân khấu"));
    EXPECT_EQ(dialogs->prompts[0].acceptButton, QStringLiteral("Lưu"));
    EXPECT_EQ(dialogs->prompts[0].cancelButton, QStringLiteral("Huỷ"));
    EXPECT_EQ(toast(), "Đã lưu preset \"Đêm nhạc\".");

    // The new preset appears in the submenu and applies to the selected channel.
    onState([](AppState& s) { s.settings.channels[0].threshold = 0.1f; });
    // value(0) gives null for an empty list, which the assertion reports. The text check below
    // then tells the new preset from the disabled placeholder row that stands there when there are
    // no presets.
    QAction* preset = item("Tệp", "Áp preset")->menu()->actions().value(0);
    ASSERT_NE(preset, nullptr);
    EXPECT_EQ(preset->text(), QStringLiteral("Đêm nhạc"));
    preset->trigger();
    settle();
    // Saved as 0.5, changed to 0.1, and 0.5 again: the value can only have come from the preset.
    EXPECT_FLOAT_EQ(channels()[0].threshold, 0.5f);
}

TEST_F(AppCommandsTest, ResetKeepsIdentityAndToastsTheName) {
    addChannels(2);
    // Taken before the edits, so it holds the defaults that the reset must restore, along with the
    // id, source and output name that it must keep. Index 1 is the channel added last and
    // therefore the selected one.
    const auto before = channels()[1];
    // Mixes tuning values, which must be reset, with the name and the NDI switch, which must
    // survive.
    onState([](AppState& s) {
        auto& c = s.settings.channels[1];
        c.threshold = 0.9f;
        c.guidedRadius = 9;
        c.colorGrade.enabled = true;
        c.colorGrade.exposure = 1.5f;
        c.colorGrade.whitePoint = 0.5f;
        c.name = "Trống";
        c.ndiEnabled = true;
    });
    open();
    trigger("Sửa", "Đặt lại tham số camera đang chọn");
    const auto after = channels()[1];
    // A default-constructed grade also has its enabled flag off, so this covers the switch and
    // both changed values.
    EXPECT_EQ(after.colorGrade, ColorGrade{});
    EXPECT_FLOAT_EQ(after.threshold, before.threshold);
    EXPECT_EQ(after.guidedRadius, 3);
    EXPECT_EQ(after.name, "Trống");
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(after.source, before.source);
    EXPECT_TRUE(after.ndiEnabled);
    EXPECT_EQ(after.syphonName, before.syphonName);
    EXPECT_EQ(toast(), "Đã đặt lại Trống.");
    EXPECT_TRUE(onState([](AppState& s) { return s.hasPendingSave(); })) << "saved with the next delayed save";
}

TEST_F(AppCommandsTest, CopyToAllCarriesTheTuningAndCountsTheOthers) {
    addChannels(3);
    onState([](AppState& s) {
        // Adding three channels left the last one selected; the copy should start from the first.
        s.selectedChannelID = s.settings.channels[0].id;
        auto& from = s.settings.channels[0];
        from.threshold = 0.7f;
        from.spillRadius = 11;
        from.backgroundMode = BackgroundMode::green;
        from.modelFileName = "rvm1080.onnx";
        from.ledZoneEnabled = true;
        from.colorGrade.enabled = true;
        s.changed.callAll();
    });
    open();
    // Taken after the source was tuned, so it records what the other two channels held just before
    // the copy.
    const auto before = channels();
    trigger("Sửa", "Sao chép tham số sang tất cả camera");
    const auto after = channels();
    // Starts at 1 because channel 0 is the source.
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_FLOAT_EQ(after[i].threshold, 0.7f);
        EXPECT_FLOAT_EQ(after[i].spillRadius, 11);
        EXPECT_EQ(after[i].backgroundMode, BackgroundMode::green);
        EXPECT_EQ(after[i].modelFileName, "rvm1080.onnx");
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].syphonName, before[i].syphonName);
        EXPECT_EQ(after[i].ledZoneEnabled, false) << "the LED zone stays the channel's";
        // The source had its grade enabled, so equality with the earlier value shows that colour
        // grading is not copied.
        EXPECT_EQ(after[i].colorGrade, before[i].colorGrade);
    }
    // The message counts targets without the source: three channels give 2.
    EXPECT_EQ(toast(), "Đã chép tham số sang 2 camera.");

    trigger("Tệp", "Đóng camera đang chọn");
    // The source was just closed, leaving two channels. Selecting explicitly keeps the test
    // independent of which channel is selected after a close, and the next message must then count
    // 1.
    onState([](AppState& s) { s.selectedChannelID = s.settings.channels[0].id; });
    trigger("Sửa", "Sao chép tham số sang tất cả camera");
    EXPECT_EQ(toast(), "Đã chép tham số sang 1 camera.");
}

TEST_F(AppCommandsTest, OutputModesActOnTheSelectedChannelOnly) {
    addChannels(2);
    open();
    // Alpha comes last on purpose: it returns the channel to the mode the other one has, so the
    // final part can expect alpha everywhere.
    const struct {
        const char* item;
        BackgroundMode mode;
    } cases[] = {{"Xem mask", BackgroundMode::maskOnly},
                 {"Xem ảnh gốc", BackgroundMode::passthrough},
                 {"Xem nền trong suốt", BackgroundMode::alpha}};
    for (const auto& c : cases) {
        trigger("Hiển thị", c.item);
        EXPECT_EQ(channels()[1].backgroundMode, c.mode) << c.item;
        // The channel that is not selected must stay at its initial mode through every round.
        EXPECT_EQ(channels()[0].backgroundMode, BackgroundMode::alpha);
    }
    onState([](AppState& s) {
        s.selectedChannelID.reset();
        // Clears earlier messages, so an empty toast at the end shows that this trigger produced
        // none.
        s.toast.reset();
    });
    trigger("Hiển thị", "Xem mask");
    for (const auto& c : channels()) EXPECT_EQ(c.backgroundMode, BackgroundMode::alpha);
    EXPECT_EQ(toast(), std::nullopt);
}

TEST_F(AppCommandsTest, AllChannelSwitchesFlipAndRetitle) {
    addChannels(2);
    // Starts with one channel on and one off. The item still offers to switch all off, so its
    // title follows the global switch and not the single channels.
    onState([](AppState& s) { s.settings.channels[1].matteEnabled = false; });
    open();
    trigger("Kênh", "Tắt tách nền tất cả");
    for (const auto& c : channels()) EXPECT_FALSE(c.matteEnabled);
    // The lookup is by title, so finding the item under its new text is the check that it was
    // renamed.
    EXPECT_NE(item("Kênh", "Bật tách nền tất cả"), nullptr);
    EXPECT_TRUE(onState([](AppState& s) { return s.hasPendingSave(); }));
    trigger("Kênh", "Bật tách nền tất cả");
    // The second channel was off before the first switch and is on now: switching all on does not
    // bring back individual values.
    for (const auto& c : channels()) EXPECT_TRUE(c.matteEnabled);

    trigger("Kênh", "Dừng khẩn cấp mọi output");
    EXPECT_TRUE(onState([](AppState& s) { return s.outputsPaused; }));
    EXPECT_EQ(toast(), "ĐÃ DỪNG TOÀN BỘ OUTPUT");
    // Looked up under the title it has while outputs are paused.
    QAction* resume = item("Kênh", "Chạy lại output");
    ASSERT_NE(resume, nullptr);
    // The key must not change with the title, so the same press stops and resumes. The expected
    // value goes through shortcut(), which adds Shift for Escape.
    EXPECT_EQ(resume->shortcut(), AppCommands::shortcut(Qt::ControlModifier | Qt::AltModifier, Qt::Key_Escape));
    resume->trigger();
    settle();
    EXPECT_FALSE(onState([](AppState& s) { return s.outputsPaused; }));
    EXPECT_EQ(toast(), "Đã chạy lại");
}

TEST_F(AppCommandsTest, SharedDelaySwitchesAtOnceAndIsSaved) {
    open();
    trigger("Tệp", "Mọi camera cùng độ trễ");
    // The clock has changed as soon as the action ran, without waiting for the delayed save.
    EXPECT_TRUE(SyncClock::shared().isShared());
    EXPECT_TRUE(item("Tệp", "Mọi camera cùng độ trễ")->isChecked());
    ASSERT_TRUE(onState([](AppState& s) { return s.hasPendingSave(); })) << "saved like every other edit";
    // Forces the delayed save out now, so that the file can be loaded on the next line.
    onState([](AppState& s) { s.flushPendingSave(); });
    EXPECT_TRUE(SettingsStore::load().syncAllCameras);
}

TEST_F(AppCommandsTest, ShowsAreSavedAndOpenedThroughThePanels) {
    addChannels(2);
    onState([](AppState& s) { s.settings.channels[1].name = "Ban nhạc"; });
    open();
    veltrin::test::TempDir shows;
    // Given without an extension: saving adds ".veltrin" and makes a folder of that name with
    // settings.json inside.
    dialogs->showPlace = shows.path() / "Đêm diễn";
    trigger("Tệp", "Lưu thành…");
    EXPECT_TRUE(fs::is_regular_file(shows.path() / "Đêm diễn.veltrin" / "settings.json"));
    EXPECT_EQ(toast(), "Đã lưu Đêm diễn.veltrin");

    // Makes the running state differ from the saved one, so opening the show visibly brings the
    // second channel back.
    trigger("Tệp", "Đóng camera đang chọn");
    ASSERT_EQ(channels().size(), 1u);
    // Opening needs the name as it exists on disk, with the extension that saving added.
    dialogs->showPlace = shows.path() / "Đêm diễn.veltrin";
    trigger("Tệp", "Mở…");
    ASSERT_EQ(channels().size(), 2u);
    EXPECT_EQ(channels()[1].name, "Ban nhạc");
    EXPECT_EQ(rows(menu("Kênh"))[1], "2. Ban nhạc  Ctrl+2");
    // The current document is static and not part of the fixture's state, so it is cleared here or
    // later tests would start with this show as theirs.
    ShowDocument::resetCurrentURLForTesting();
}

TEST_F(AppCommandsTest, WindowItemsReachTheirHooks) {
    open();
    trigger("Cửa sổ", "Hiện bảng phím tắt");
    trigger("Tệp", "Thoát");
    EXPECT_EQ(hotkeySheets, 1);
    EXPECT_EQ(quits, 1);
    trigger("Hiển thị", "Toàn màn hình");
    EXPECT_TRUE(window->isFullScreen());
    // The same item leaves full screen again, so it must look at the window's current state.
    trigger("Hiển thị", "Toàn màn hình");
    EXPECT_FALSE(window->isFullScreen());
}

TEST_F(AppCommandsTest, QuittingWithSettingsThatCannotBeWrittenSaysSoAndAsks) {
    open();
    bool diskFull = true;
    // Replaces the writer for the whole process. The lambda refers to diskFull, so changing that
    // local later changes how the writer behaves.
    SettingsStore::setFileWriterForTesting([&](const fs::path& path, std::string_view data, std::string* error) {
        // The comma expression sets errno and returns false. ENOSPC is what the alert below turns
        // into its text about a full disk.
        if (diskFull) return errno = ENOSPC, false;
        return writeFileAtomically(path, data, error);
    });
    mainQueue->sync([&] { state->addChannel(); });  // its save fails
    dialogs->acceptAlert = false;
    trigger("Tệp", "Thoát");
    EXPECT_EQ(quits, 0) << "declined: the application stays";
    ASSERT_EQ(dialogs->alerts.size(), 1u);
    EXPECT_EQ(dialogs->alerts[0].title, QStringLiteral("Cấu hình chưa được lưu"));
    EXPECT_EQ(dialogs->alerts[0].message.toStdString(),
              "Không lưu được cấu hình: ổ đĩa đã hết chỗ trống. Nếu thoát bây giờ, các thay đổi mới nhất sẽ mất.");
    EXPECT_EQ(dialogs->alerts[0].acceptButton, QStringLiteral("Thoát"));
    EXPECT_TRUE(dialogs->alerts[0].cancelIsDefault) << "Return must not quit without the changes";

    // Space freed: quitting writes the newest document and asks nothing.
    diskFull = false;
    // The writer works again, so the pending changes are saved on the way out: quits goes from 0
    // to 1 and the alert count stays at 1.
    trigger("Tệp", "Thoát");
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(dialogs->alerts.size(), 1u);
    EXPECT_TRUE(commands->confirmQuit()) << "the window's close after the menu's quit asks nothing more";
    // Removes the replacement before the local that it refers to goes out of scope.
    SettingsStore::setFileWriterForTesting({});
    // Reads the file itself, so the check covers what was really written and not what is held in
    // memory.
    const auto saved = readFile(SettingsStore::directory() / SettingsStore::settingsFileName);
    ASSERT_TRUE(saved);
    // This local hides the fixture's channels() method for the rest of the test.
    size_t channels = 0;
    mainQueue->sync([&] { channels = state->settings.channels.size(); });
    EXPECT_EQ(AppSettings::fromJson(nlohmann::json::parse(*saved)).channels.size(), channels);
}

TEST_F(AppCommandsTest, DocumentsAreLookedForInTheResourcesOnly) {
    open();
    const fs::path doc = Paths::resourcesFolder() / "doc";
    ASSERT_TRUE(ensureDirectory(doc));
    // Only the README is written. BUILD.md stays absent, so the two help items take the found and
    // the missing path.
    ASSERT_TRUE(writeFileAtomically(doc / "README.md", "# Veltrin\n"));
    // A copy where a bundle's parent folders would be is never taken.
    EXPECT_EQ(AppCommands::documentPath("README.md"), doc / "README.md");

    trigger("Trợ giúp", "Hướng dẫn Veltrin (README)");
    EXPECT_EQ(dialogs->opened, (std::vector<fs::path>{doc / "README.md"}));
    trigger("Trợ giúp", "Hướng dẫn build (BUILD.md)");
    // Still one entry: a missing document is reported in a toast and is not passed to openPath().
    EXPECT_EQ(dialogs->opened.size(), 1u);
    EXPECT_EQ(toast(), "Không tìm thấy BUILD.md — xem trong thư mục project.");

    trigger("Tệp", "Mở thư mục model");
    EXPECT_TRUE(fs::is_directory(dialogs->opened.back())) << "created before it is opened";
}

TEST_F(AppCommandsTest, DiagnosticsReportReadsExactly) {
    addChannels(2);
    onState([](AppState& s) {
        s.settings.channels[0].name = "Sân khấu";
        // One source of each listed kind, so each label in the report is exercised; a syphon
        // source, for example, is listed as "PipeWire".
        s.sources = {SourceDescriptor{SourceKind::avfoundation, "usb-1", "Cam USB"},
                     SourceDescriptor{SourceKind::ndi, "HOST (A)", "HOST (A)"},
                     SourceDescriptor{SourceKind::syphon, "uuid-1", "Resolume"},
                     SourceDescriptor{SourceKind::media, "/v/a.mp4", "a.mp4"},
                     SourceDescriptor{SourceKind::screen, "0", "Màn 1"}};
        s.models = {MatteModelDescriptor{}, MatteModelDescriptor{}};
        s.models[0].fileName = "rvm1080.onnx";
        s.models[1].fileName = "veltrin.onnx";
        s.virtualCameraStatus = "Chưa kết nối";
    });
    ChannelStats figures;
    // Reported as a whole number: 29.6 becomes "30 fps".
    figures.fps = 29.6;
    figures.connected = true;
    // One output sends and one does not, so the report shows both forms; the reason for not
    // sending follows the dash.
    figures.outputs = {{OutputReport::Family::frameSharing, "Sân khấu", {OutputState::Kind::sending, {}}},
                       {OutputReport::Family::ndi, "Sân khấu Kep", OutputState::notSending("NDI không dùng được: x")}};
    // Only the first channel gets figures. The second has no statistics at all and must read "0
    // fps, mất kết nối".
    stats.model(channels()[0].id)->setStats(figures);
    // The count beside the key is printed as the number of channels sharing that source.
    active = {{"avfoundation|usb-1", 2}};
    open();

    const std::string expected =
        "Veltrin 1.0.0\n\n"
        "Nguồn tìm thấy: 5\n"
        "  · [Camera / Capture] Cam USB\n"
        "  · [NDI] HOST (A)\n"
        "  · [PipeWire] Resolume\n"
        "  · [Ảnh / Clip] a.mp4\n"
        "  · [Màn hình] Màn 1\n"
        "\nModel: rvm1080.onnx, veltrin.onnx\n"
        "Camera ảo: Chưa kết nối\n\n"
        "Nguồn đang mở: 1\n"
        "  · avfoundation|usb-1 — 2 kênh dùng chung\n"
        "\nKênh:\n"
        "  · Sân khấu — 30 fps, kết nối\n"
        "      PipeWire 'Sân khấu': Đang gửi\n"
        "      NDI 'Sân khấu Kep': Không gửi — NDI không dùng được: x\n"
        "  · Camera 2 — 0 fps, mất kết nối\n";
    // A known text, so that a declined report can be shown to leave it in place.
    QGuiApplication::clipboard()->setText(QStringLiteral("trước"));
    dialogs->acceptAlert = false;
    trigger("Trợ giúp", "Chẩn đoán hệ thống…");
    ASSERT_EQ(dialogs->alerts.size(), 1u);
    EXPECT_EQ(dialogs->alerts[0].message.toStdString(), expected);
    EXPECT_EQ(dialogs->alerts[0].title, QStringLiteral("Chẩn đoán hệ thống"));
    EXPECT_EQ(dialogs->alerts[0].acceptButton, QStringLiteral("Sao chép"));
    EXPECT_EQ(dialogs->alerts[0].cancelButton, QStringLiteral("Đóng"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("trước")) << "\"Đóng\" leaves the clipboard";
    EXPECT_EQ(stats.existingModel(channels()[1].id), nullptr) << "the report makes no statistics model";

    // Nothing in the state changed, so the second report is the same text, and accepting puts
    // exactly that on the clipboard.
    dialogs->acceptAlert = true;
    trigger("Trợ giúp", "Chẩn đoán hệ thống…");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), expected);
}

TEST_F(AppCommandsTest, DiagnosticsReportOfAnEmptySystem) {
    addChannels(1);
    open();
    // With no model files listed, the report names the fallback instead. Its title comes from the
    // same function and folder that the application uses, so the test holds whatever that folder
    // contains.
    EXPECT_EQ(onState([this](AppState& s) { return AppCommands::diagnosticsReport(s, stats, {}); }),
              "Veltrin 1.0.0\n\nNguồn tìm thấy: 0\n\nModel: không có (dùng " +
                  PersonSegmenters::title(PersonSegmenters::modelFolder()) +
                  ")\nCamera ảo: Chưa kết nối\n\n"
                  "Nguồn đang mở: 0\n\nKênh:\n  · Camera 1 — 0 fps, mất kết nối\n");
}

/// As in the application: the state on a queue with its own thread. A change published there
/// reaches the menus on the GUI thread, and an item's action runs on the state's thread.
TEST(AppCommandsThreads, FollowTheStateOnItsOwnQueue) {
    // Declared first and so destroyed last, after the state and the queues that may still use the
    // paths.
    veltrin::test::PathsRedirect paths;
    auto mainQueue = std::make_shared<SerialQueue>("test.main");
    auto state = test::makeTestState(mainQueue, std::make_shared<SerialQueue>("test.work"));
    QWidget window;
    AppCommands::Environment environment;
    environment.dialogs = std::make_shared<FakeDialogs>();
    auto commands = std::make_unique<AppCommands>(state, environment, &window);
    // Counts channel rows by subtracting the five fixed rows of this menu, and gives 0 when the
    // menu is not found.
    const auto channelItems = [&] {
        QMenu* channels = nullptr;
        for (QAction* action : commands->menuBar()->actions())
            if (action->text() == QStringLiteral("Kênh")) channels = action->menu();
        return channels ? rows(channels).size() - 5 : 0;
    };
    // A new state may already hold a channel, so the test compares with this count and not with
    // zero.
    const size_t before = channelItems();

    mainQueue->async([state] { state->addChannel(); });
    mainQueue->sync([] {});  // the change and its report to the GUI thread are made
    // The report waits in this thread's event queue, and the menu does not change until it is
    // delivered.
    QCoreApplication::processEvents();
    EXPECT_EQ(channelItems(), before + 1);

    commands->toggleAll();
    bool global = true;
    // The queue is serial, so the switch queued just before has run by the time this reads the
    // flag. Starting from true makes sure that false was really read.
    mainQueue->sync([&] { global = state->globalMatteEnabled; });
    EXPECT_FALSE(global);
    // Destroyed while the window it was given still exists.
    commands.reset();
    // Drops the save that the edits scheduled, so that it does not run after the test's paths are
    // gone. Done on the state's own queue, like the other accesses.
    mainQueue->sync([&] { state->cancelPendingSave(); });
}

/// The production dialogs show names as typed: every label of the prompt and the alert is
/// plain text. The modal is inspected and answered from a timer inside its own loop.
TEST(QtCommandDialogs, ShowNamesAsPlainText) {
    QWidget parent;
    const auto dialogs = makeQtCommandDialogs(&parent);
    bool inspected = false;
    const auto answerWith = [&](bool accept) {
        // Queued before the dialog opens, because the call that opens it blocks until it is
        // answered. accept is captured by value since the parameter is gone when the timer fires.
        QTimer::singleShot(0, [&, accept] {
            QWidget* modal = QApplication::activeModalWidget();
            ASSERT_NE(modal, nullptr);
            bool sawName = false;
            for (QLabel* label : modal->findChildren<QLabel*>()) {
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
                sawName = sawName || label->text().contains(QStringLiteral("<b>Cam</b>"));
            }
            // At least one label must contain the name, or the format check could pass on labels
            // that never show it.
            EXPECT_TRUE(sawName);
            // Tells the test that the timer really ran; the dialog's return value alone would not
            // prove that the labels were checked.
            inspected = true;
            QDialog* dialog = qobject_cast<QDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            if (accept) {
                dialog->accept();
            } else {
                dialog->reject();
            }
        });
    };
    answerWith(true);
    const auto typed = dialogs->askText({"Lưu preset", "Đặt tên cho bộ tham số của <b>Cam</b>.", "<b>Cam</b>", "Lưu", "Huỷ"});
    EXPECT_TRUE(inspected);
    // Accepting the untouched prompt returns the initial text, tags included.
    EXPECT_EQ(typed, QStringLiteral("<b>Cam</b>"));

    // Reset so that the alert's check cannot pass on the prompt's result.
    inspected = false;
    answerWith(false);
    EXPECT_FALSE(dialogs->alert({"Chẩn đoán hệ thống", "  · [NDI] <b>Cam</b>\n", "Sao chép", "Đóng"}));
    EXPECT_TRUE(inspected);
}

/// Return answers an alert with its default button: accept, unless accepting loses work.
TEST(QtCommandDialogs, ReturnAnswersWithTheDefaultButton) {
    QWidget parent;
    const auto dialogs = makeQtCommandDialogs(&parent);
    // With false, Return accepts and alert() gives true; with true, it cancels and gives false.
    // The expected result is therefore the negation.
    for (const bool cancelIsDefault : {false, true}) {
        bool pressed = false;
        QTimer::singleShot(0, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            ASSERT_NE(modal, nullptr);
            // The key goes to the dialog and not to a button, so the default button is what
            // decides the answer.
            QTest::keyClick(modal, Qt::Key_Return);
            pressed = true;
        });
        EXPECT_EQ(dialogs->alert({"Cấu hình chưa được lưu", "…", "Thoát", "Huỷ", cancelIsDefault}), !cancelIsDefault);
        EXPECT_TRUE(pressed);
    }
}

}  // namespace
}  // namespace veltrin::ui
