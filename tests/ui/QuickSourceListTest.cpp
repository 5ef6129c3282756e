// The quick-switch group on a fake binding: the transition rows, the access row, the chips
// with their labels, choosing, hiding and the hidden link, and key recording in both modes
// with real key events through the application, including the recording's channel rules.

#include "ui/QuickSourceList.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include "FakeChannelBinding.h"
#include "PanelTestSupport.h"
#include "UiTestSupport.h"
#include "ui/EffectToggle.h"
#include "ui/PanelStatusRows.h"
#include "ui/ParameterSlider.h"
#include "ui/Theme.h"

namespace veltrin::ui {
namespace {

// The X modifier state bits (X.h's own names clash with Qt's and gtest's).
constexpr unsigned QuickShiftMask = 1, ControlMask = 4, Mod4Mask = 0x40;

using test::FakeChannelBinding;
using Access = HIDKeyMonitor::Access;

// The one string serves as both identifier and display name, so ndiSource(1) is "HOST (1)" twice
// over. Equal arguments give equal descriptors and ids, which lets a test call it again instead of
// keeping the object.
SourceDescriptor ndiSource(int i) {
    const std::string name = "HOST (" + std::to_string(i) + ")";
    return {SourceKind::ndi, name, name};
}

// Starts each test with three NDI sources and the channel playing the first of them. Members are
// destroyed in reverse order, so the list goes before the binding and the line edit it was used
// with.
struct QuickSourceListTest : testing::Test {
    std::shared_ptr<FakeChannelBinding> binding = std::make_shared<FakeChannelBinding>();
    QLineEdit elsewhere;  // where the user's keys land
    std::unique_ptr<QuickSourceList> list;

    void SetUp() override {
        // The binding is filled before make() because the list reads it while it is built: the
        // chips are there without a changed() signal. Later edits to the binding need that signal
        // to reach the widgets.
        binding->channel = ChannelSettings::makeDefault(0);
        binding->discovered = {ndiSource(0), ndiSource(1), ndiSource(2)};
        binding->channel.source = ndiSource(0);
        make();
    }
    void make() {
        list = std::make_unique<QuickSourceList>(binding);
        list->resize(460, 600);
        // The list is shown once here, and the tests then mostly ask isHidden(), which reads a
        // widget's own flag and does not depend on whether its parents are on screen.
        list->show();
    }
    /// A key press as the X11 platform delivers it.
    void press(unsigned long keysym, unsigned state, Qt::Key key = Qt::Key_K, const QString& text = {}) {
        // The keysym and the X state travel in the native fields, while the Qt modifiers stay
        // empty and the Qt key defaults to K. A press of XK_F5 with the default key must still be
        // recorded as F5, so the recording has to go by the native values.
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, 0, quint32(keysym), state, text);
        // sendEvent is synchronous and passes the application's event filters before the line
        // edit, so a recording has already taken or refused the key when press() returns.
        QApplication::sendEvent(&elsewhere, &event);
    }
    std::string keyText(const std::string& source) { return list->chipKeyCell(source)->text().toStdString(); }
};

TEST_F(QuickSourceListTest, FadeShowsItsTimeAndCutHidesIt) {
    // A default channel uses the cut, so the time slider starts hidden and the first click on fade
    // is a real change.
    EXPECT_TRUE(list->fadeSlider()->isHidden());
    EXPECT_TRUE(list->cutButton()->isChecked());
    list->fadeButton()->click();
    EXPECT_EQ(binding->channel.sourceTransition, SourceTransition::fade);
    EXPECT_FALSE(list->fadeSlider()->isHidden());
    const test::ControlFacts facts = test::factsOf(*list->fadeSlider());
    EXPECT_EQ(facts.title, QStringLiteral("Thời gian fade (giây)"));
    EXPECT_EQ(facts.lower, QStringLiteral("0.10"));
    EXPECT_EQ(facts.upper, QStringLiteral("5.00"));
    EXPECT_EQ(facts.reference, QStringLiteral("0.50"));
    list->cutButton()->click();
    EXPECT_TRUE(list->fadeSlider()->isHidden());
    // One write for each of the two clicks: showing or hiding the slider must not write to the
    // channel by itself.
    EXPECT_EQ(binding->writes.size(), 2u);
}

TEST_F(QuickSourceListTest, TheChosenTransitionSegmentWearsTheAccent) {
    // Renders the segment and measures which share of its pixels has the accent colour, so the
    // test judges what is painted and not a checked flag.
    const auto accentShare = [](QPushButton* segment) { return test::shareOf(test::grabbed(*segment), Theme::accent()); };
    // Fade comes first because cut is already chosen at the start; in this order both clicks
    // change the selection. The limits are shares, not exact values, since text is drawn over the
    // fill.
    for (QPushButton* chosen : {list->fadeButton(), list->cutButton()}) {
        chosen->click();
        QPushButton* other = chosen == list->cutButton() ? list->fadeButton() : list->cutButton();
        EXPECT_GT(accentShare(chosen), 0.5) << chosen->text().toStdString() << " is filled with the accent";
        EXPECT_LT(accentShare(other), 0.05) << other->text().toStdString() << " is not";
    }
}

TEST(QuickSourceListLabels, EqualNamesAreToldApartByTheirFolders) {
    // The full path is the identifier and the bare file name is the title, so "/a/one.mp4" and
    // "/b/one.mp4" would differ in id but look the same on a chip.
    const auto media = [](const std::string& path) {
        return SourceDescriptor{SourceKind::media, path, std::filesystem::path(path).filename().string()};
    };
    using Label = QuickSourceList::ChipLabel;
    struct Case {
        std::vector<SourceDescriptor> sources;
        std::vector<Label> labels;
    };
    // A unique name stays bare and is its own tooltip. Equal names get as many parent folders as
    // it takes to differ: Show1.veltrin/media and Show2.veltrin/media share the last folder, so
    // two levels are shown, while data and media differ after one. A file in the root shows "/",
    // and an NDI source, which has no folder, shows its identifier.
    const Case cases[] = {
        {{media("/a/one.mp4"), media("/a/two.mp4")}, {{"one.mp4", "one.mp4"}, {"two.mp4", "two.mp4"}}},
        // Two opened shows: both copies sit in a folder named "media".
        {{media("/s/Show1.veltrin/media/vtest.avi"), media("/s/Show2.veltrin/media/vtest.avi"), media("/x/a.png")},
         {{"vtest.avi — Show1.veltrin/media", "/s/Show1.veltrin/media/vtest.avi"},
          {"vtest.avi — Show2.veltrin/media", "/s/Show2.veltrin/media/vtest.avi"},
          {"a.png", "a.png"}}},
        {{media("/data/vtest.avi"), media("/s/S.veltrin/media/vtest.avi")},
         {{"vtest.avi — data", "/data/vtest.avi"}, {"vtest.avi — media", "/s/S.veltrin/media/vtest.avi"}}},
        {{media("/vtest.avi"), media("/m/vtest.avi")}, {{"vtest.avi — /", "/vtest.avi"}, {"vtest.avi — m", "/m/vtest.avi"}}},
        {{SourceDescriptor{SourceKind::ndi, "HOST (A)", "Cam"}, SourceDescriptor{SourceKind::ndi, "HOST (B)", "Cam"}},
         {{"Cam — HOST (A)", "HOST (A)"}, {"Cam — HOST (B)", "HOST (B)"}}},
    };
    for (const Case& c : cases) {
        const auto labels = QuickSourceList::chipLabels(c.sources);
        // The sizes must match before the loop indexes both vectors, hence the assertion that ends
        // the test.
        ASSERT_EQ(labels.size(), c.labels.size());
        for (size_t i = 0; i < labels.size(); ++i) {
            EXPECT_EQ(labels[i].title, c.labels[i].title);
            EXPECT_EQ(labels[i].toolTip, c.labels[i].toolTip);
        }
    }
}

TEST_F(QuickSourceListTest, ChipsOfEqualNamesShowTheirFolderAndCarryTheirPath) {
    const SourceDescriptor first{SourceKind::media, "/s/One.veltrin/media/vtest.avi", "vtest.avi"};
    const SourceDescriptor second{SourceKind::media, "/s/Two.veltrin/media/vtest.avi", "vtest.avi"};
    binding->discovered = {first, second};
    // The list was built with the three NDI sources; this signal makes it read the new discovered
    // list and build the two media chips.
    emit binding->changed();
    ASSERT_TRUE(list->chipNameButton(second.id()));
    EXPECT_EQ(list->chipNameButton(second.id())->text(), QStringLiteral("vtest.avi — Two.veltrin/media"));
    // The button holds its tooltip in the form plainToolTip produces, so the expected path has to
    // go through the same function before the comparison.
    EXPECT_EQ(list->chipNameButton(second.id())->toolTip(), plainToolTip(QStringLiteral("/s/Two.veltrin/media/vtest.avi")));
    // Both chips carry the same file name, so only the identifier checked below can show which of
    // the two files was chosen.
    list->chipNameButton(second.id())->click();
    ASSERT_TRUE(binding->channel.source);
    EXPECT_EQ(binding->channel.source->identifier, second.identifier) << "the chip plays its own file";
}

TEST_F(QuickSourceListTest, ChipsShowTheirKeysAndSwitchTheChannelOnlyToAnotherSource) {
    binding->discovered.clear();
    // Eleven sources cover the three kinds of key label: the first nine have Ctrl+Alt+1 to
    // Ctrl+Alt+9, the tenth has no key and shows the invitation to bind one, and the eleventh
    // shows the F5 set on the next line.
    for (int i = 0; i < 11; ++i) binding->discovered.push_back(ndiSource(i));
    binding->labels[ndiSource(10).id()] = "F5";
    emit binding->changed();
    std::vector<std::string> labels;
    for (const std::string& key : list->chipKeys()) labels.push_back(keyText(key));
    EXPECT_EQ(labels, (std::vector<std::string>{"Ctrl+Alt+1", "Ctrl+Alt+2", "Ctrl+Alt+3", "Ctrl+Alt+4", "Ctrl+Alt+5",
                                                "Ctrl+Alt+6", "Ctrl+Alt+7", "Ctrl+Alt+8", "Ctrl+Alt+9", "gắn phím", "F5"}));
    // The column count depends on the width alone and never falls below one at these widths: 460
    // gives two columns, 100 still gives one.
    EXPECT_EQ(QuickSourceList::columnCount(460), 2);
    EXPECT_EQ(QuickSourceList::columnCount(100), 1);

    // A preference that differs from the default is set first, so that the reset checked after the
    // switch can be seen.
    binding->channel.formatPreference = FormatPreference{1280, 720, "yuvs", 30.0};
    list->chipNameButton(ndiSource(0).id())->click();  // the channel's own source
    EXPECT_TRUE(binding->writes.empty());
    list->chipNameButton(ndiSource(3).id())->click();
    ASSERT_EQ(binding->writes.size(), 1u);
    EXPECT_EQ(binding->channel.source, ndiSource(3));
    // The format preference belonged to the source just left. The new source and the cleared
    // preference arrive in a single write, so no state in between pairs the new source with the
    // old format.
    EXPECT_EQ(binding->channel.formatPreference, FormatPreference{});

    // The first action of the key cell removes the key. It reports the source's id, not its
    // position in the grid, so the right key goes even if the chips are reordered.
    list->chipKeyCell(ndiSource(10).id())->actions().front()->trigger();
    EXPECT_EQ(binding->cleared, std::vector<std::string>{ndiSource(10).id()});
}

TEST_F(QuickSourceListTest, HiddenSourcesLeaveTheGridAndOneLinkBringsThemBack) {
    EXPECT_TRUE(list->showHiddenLink()->isHidden());
    // Each chip is looked up by id just before its click, because hiding one changes the grid and
    // a button pointer kept from earlier might no longer be valid.
    for (int i = 0; i < 3; ++i) list->chipHideButton(ndiSource(i).id())->click();
    // chipKeys() lists the chips on show, not all the discovered sources; with three of three
    // hidden it is empty and the grid itself is hidden too.
    EXPECT_TRUE(list->chipKeys().empty());
    EXPECT_TRUE(list->chipGrid()->isHidden());
    EXPECT_FALSE(list->showHiddenLink()->isHidden());
    EXPECT_EQ(list->showHiddenLink()->text(), QStringLiteral("Hiện lại 3 nguồn đã ẩn"));

    // With nothing to show, a recording shows neither prompt nor message.
    list->startRecording(ndiSource(0).id());
    // Shift alone is not enough for a system-wide key, so this press is refused and leaves a
    // message. The label has to hold it back while no chip is shown.
    press(XK_k, QuickShiftMask);
    EXPECT_TRUE(list->prompt()->isHidden());
    EXPECT_TRUE(list->messageLabel()->isHidden());

    list->showHiddenLink()->click();
    EXPECT_EQ(list->chipKeys().size(), 3u);
    EXPECT_TRUE(list->showHiddenLink()->isHidden());
    EXPECT_FALSE(list->messageLabel()->isHidden());  // the refusal stays until the next recording
}

TEST_F(QuickSourceListTest, SystemWideKeysNeedCtrlAltOrSuperOrAFunctionKey) {
    const std::string source = ndiSource(1).id();
    // A row gives the native key and the binding expected from it. The binding uses its own
    // numbers, not those of X: XK_K with state 4 | 1 = 5 is expected as 40 with 0x1200. Rows
    // without a binding are the refused ones.
    const struct {
        const char* name;
        unsigned long keysym;
        unsigned state;
        std::optional<FakeChannelBinding::SystemKey> bound;
        bool refused;
    } rows[] = {
        {"Ctrl+Shift+K", XK_K, ControlMask | QuickShiftMask, FakeChannelBinding::SystemKey{source, 40, 0x1200}, false},
        {"Shift+K", XK_K, QuickShiftMask, std::nullopt, true},
        {"F5", XK_F5, 0, FakeChannelBinding::SystemKey{source, 96, 0}, false},
        {"Super+1", XK_1, Mod4Mask, FakeChannelBinding::SystemKey{source, 18, 0x100}, false},
        {"K", XK_k, 0, std::nullopt, true},
    };
    for (const auto& row : rows) {
        // Emptied for each row, so that front() below is this row's key and not one left by an
        // earlier row.
        binding->systemKeys.clear();
        list->chipKeyCell(source)->click();
        EXPECT_EQ(list->recordingSourceID(), source) << row.name;
        EXPECT_EQ(keyText(source), "bấm phím…") << row.name;
        EXPECT_FALSE(list->prompt()->isHidden());
        EXPECT_EQ(list->prompt()->text(),
                  QStringLiteral("Bấm tổ hợp phím muốn gắn (cần Ctrl/Alt/Super hoặc phím F) — Esc để huỷ."));
        press(row.keysym, row.state);
        // The recording ends after one nameable key, whether it was bound or refused; the next row
        // has to start it again with a click.
        EXPECT_FALSE(list->recordingSourceID()) << row.name;
        EXPECT_EQ(binding->systemKeys.empty(), !row.bound) << row.name;
        // front() on an empty vector is undefined, so the value is compared only where a binding
        // is expected.
        if (row.bound) {
            EXPECT_EQ(binding->systemKeys.front(), *row.bound) << row.name;
        }
        // A message must not outlive its refusal. The F5 row follows the refused Shift+K and still
        // expects none, which works because a new recording clears the message.
        EXPECT_EQ(list->keyMessage().has_value(), row.refused) << row.name;
        EXPECT_EQ(list->messageLabel()->isHidden(), !row.refused) << row.name;
    }
    // This relies on the last row being a refused one: plain K has left its message, and nothing
    // has started a recording since.
    EXPECT_EQ(list->keyMessage(), "Phím trơn sẽ chặn gõ chữ ở mọi app — cần thêm Ctrl/Alt/Super, hoặc dùng phím F.");

    // Esc cancels and leaves the message; a key the table cannot name keeps the recording.
    list->startRecording(source);
    EXPECT_FALSE(list->keyMessage());
    press(XK_exclam, ControlMask | QuickShiftMask, Qt::Key_Exclam);
    EXPECT_EQ(list->recordingSourceID(), source);
    press(XK_Escape, 0, Qt::Key_Escape);
    EXPECT_FALSE(list->recordingSourceID());
    // The list of keys was last emptied for the K row, so this covers the refused K, the unnamed
    // key and the Esc together.
    EXPECT_TRUE(binding->systemKeys.empty());
    EXPECT_TRUE(elsewhere.text().isEmpty());
}

TEST_F(QuickSourceListTest, ANewRecordingReplacesTheOldOneAndItsChipLooksRecording) {
    list->chipKeyCell(ndiSource(0).id())->click();
    // The second recording starts while the first is still waiting. Only one can be active, so the
    // first chip must return to its usual key label.
    list->chipKeyCell(ndiSource(2).id())->click();
    EXPECT_EQ(keyText(ndiSource(0).id()), "Ctrl+Alt+1");
    EXPECT_EQ(keyText(ndiSource(2).id()), "bấm phím…");
    EXPECT_TRUE(list->chipKeyCell(ndiSource(2).id())->styleSheet().contains(Theme::warn().name()));
    press(XK_F7, 0, Qt::Key_F7);
    ASSERT_EQ(binding->systemKeys.size(), 1u);
    // One key press gives one binding, and it goes to the later source; a first recording that was
    // still armed would show up as a second entry or as the wrong source.
    EXPECT_EQ(binding->systemKeys[0].source, ndiSource(2).id());
}

TEST_F(QuickSourceListTest, KeyboardModeBindsAnyKeyToTheChannelItStartedOnAndSwallowsTheApplicationsKey) {
    // The two fields play different parts: monitor decides which mode startRecording() uses, and
    // published is what the rows display after changed().
    binding->monitor = binding->published = Access::granted;
    emit binding->changed();
    const Uuid started = binding->channel.id;
    press(XK_a, 0, Qt::Key_A, QStringLiteral("a"));  // not recording: the key types as usual
    ASSERT_EQ(elsewhere.text(), QStringLiteral("a"));
    // The line edit is emptied so that the check after the next press can only pass if that press
    // was swallowed.
    elsewhere.clear();
    list->startRecording(ndiSource(1).id());
    EXPECT_TRUE(list->prompt()->text().startsWith(QStringLiteral("Bấm phím BẤT KỲ trên bàn phím BẤT KỲ")));
    press(XK_a, 0, Qt::Key_A, QStringLiteral("a"));  // recording: the key typed into the application goes nowhere
    EXPECT_TRUE(elsewhere.text().isEmpty());
    const HIDKeyMonitor::KeyEvent plainKey{7, 4, 0, "pad-2", "Numpad"};
    // The key to bind arrives through the binding's learner, not as a Qt event. That is why the
    // earlier press could be swallowed without ending the recording.
    binding->press(plainKey);
    ASSERT_EQ(binding->keyboardKeys.size(), 1u);
    EXPECT_EQ(binding->keyboardKeys[0].source, ndiSource(1).id());
    EXPECT_EQ(binding->keyboardKeys[0].event, plainKey);
    // The key is stored with the channel's id as it was when the recording started, so the answer
    // names its channel itself.
    EXPECT_EQ(binding->keyboardKeys[0].channel, started);
    EXPECT_FALSE(list->recordingSourceID());

    list->startRecording(ndiSource(1).id());
    binding->press(std::nullopt);  // a lone Esc
    // Still the one key from the first recording: the cancelled one added nothing.
    EXPECT_EQ(binding->keyboardKeys.size(), 1u);
    EXPECT_FALSE(list->recordingSourceID());
    EXPECT_FALSE(list->keyMessage());
    // The capture must be released as well, or the application would go on losing its key presses
    // after the cancel.
    EXPECT_FALSE(list->keyCapture().isActive());
}

TEST_F(QuickSourceListTest, SwitchingChannelOrDestroyingTheListDisarmsTheRecording) {
    // The shown channel changes under the same binding (system-wide mode).
    list->startRecording(ndiSource(1).id());
    // The binding object stays the same and only its channel is replaced, so the list has to
    // notice the change from the channel's identity when changed() arrives.
    binding->channel = ChannelSettings::makeDefault(1);
    binding->channel.source = ndiSource(0);
    emit binding->changed();
    EXPECT_FALSE(list->recordingSourceID());
    EXPECT_FALSE(list->keyCapture().isActive());
    // Ctrl+K would be accepted by an armed recording, so an empty result proves that it was
    // disarmed and not merely that the key was refused.
    press(XK_k, ControlMask);
    EXPECT_TRUE(binding->systemKeys.empty());

    // Keyboard mode: another binding; the learn request is withdrawn and a late answer is dropped.
    binding->monitor = Access::granted;
    list->startRecording(ndiSource(1).id());
    // The callback is copied so that it can still be called after the request is withdrawn, as an
    // answer already under way would be.
    auto late = binding->learner;
    auto other = std::make_shared<FakeChannelBinding>();
    other->channel = ChannelSettings::makeDefault(2);
    list->setBinding(other);
    EXPECT_EQ(binding->withdrawn, std::vector<uint64_t>{binding->ticket});
    // Neither binding may receive this key: the old one has been left, and the new one never asked
    // for it.
    late(HIDKeyMonitor::KeyEvent{7, 4, 0, "", ""});
    EXPECT_TRUE(binding->keyboardKeys.empty());
    EXPECT_TRUE(other->keyboardKeys.empty());

    // Destroyed while learning: withdrawn, and the answer finds no widget.
    other->monitor = Access::granted;
    list->startRecording(ndiSource(1).id());
    late = other->learner;
    // The copy in late outlives the widget, so calling it next shows that the callback does not
    // reach into the destroyed list.
    list.reset();
    EXPECT_EQ(other->withdrawn.size(), 1u);
    late(HIDKeyMonitor::KeyEvent{7, 4, 0, "", ""});
    EXPECT_TRUE(other->keyboardKeys.empty());
    press(XK_k, ControlMask);
    EXPECT_TRUE(other->systemKeys.empty());
}

TEST_F(QuickSourceListTest, TheAccessRowExplainsTheInputGroupUntilKeyboardsCanBeRead) {
    // Unknown and denied look alike to the user: the explanation is shown, and the controls that
    // need keyboard access are hidden.
    for (Access access : {Access::unknown, Access::denied}) {
        binding->published = access;
        emit binding->changed();
        EXPECT_FALSE(list->accessRequestRow()->isHidden());
        EXPECT_TRUE(list->captureColourRow()->isHidden());
        EXPECT_TRUE(list->keyboardSwitch()->isHidden());
        EXPECT_TRUE(list->accessRequestRow()->toolTip().contains(QStringLiteral("usermod -aG input")));
    }
    list->accessButton()->click();
    EXPECT_EQ(binding->rechecks, 1);
    binding->monitor = Access::unknown;  // a recording with an unknown answer asks again
    list->startRecording(ndiSource(0).id());
    EXPECT_EQ(binding->rechecks, 2);
    // The recording was started only to count the second recheck; it is ended here so that it does
    // not run on into the granted state.
    list->disarm();

    binding->published = Access::granted;
    emit binding->changed();
    EXPECT_TRUE(list->accessRequestRow()->isHidden());
    EXPECT_FALSE(list->captureColourRow()->isHidden());
    std::vector<std::string> stored;
    for (int i = 0; i < list->captureColourPicker()->count(); ++i) {
        // activated is the signal for a choice by the user, and emitting it does not move the
        // picker's own index. The text checked after the loop therefore shows that the picker
        // follows the value stored in the channel.
        emit list->captureColourPicker()->activated(i);
        stored.push_back(binding->channel.captureColor);
    }
    EXPECT_EQ(stored, (std::vector<std::string>{"auto", "full", "bt709", "bt601"}));
    EXPECT_EQ(list->captureColourPicker()->currentText(), QStringLiteral("BT.601 (SD) dải chuẩn"));

    QTest::mouseClick(list->keyboardSwitch()->switchButton(), Qt::LeftButton);
    EXPECT_TRUE(binding->keyboardSwitch);
    // One click flips the switch and saves once, so the stored setting is not written a second
    // time when the rows refresh.
    EXPECT_EQ(binding->keyboardSwitchSaves, 1);
}

}  // namespace
}  // namespace veltrin::ui
