/*
 * Drives a real effect panel against an in-memory channel binding and checks the traffic both
 * ways. User actions must arrive at the binding as recorded writes, toasts or calls, and a change
 * in the binding must reach the widgets once `changed()` is emitted. A test fills the binding,
 * builds the panel through the fixture, acts, then reads the records; binding state altered
 * directly after that needs the signal before the widgets follow. The static format helpers are
 * tested without a panel first, and the fixture tests after them meet the same rules through the
 * pickers. Expected texts are Vietnamese, so the shared language must stay set to it.
 */
#include "ui/EffectPanel.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>

#include "FakeChannelBinding.h"
#include "i18n/Localization.h"
#include "ui/PanelStatusRows.h"
#include "ui/Theme.h"
#include "video/SourceCapabilities.h"

namespace veltrin::ui {
namespace {

using test::FakeChannelBinding;
using Paths = std::vector<std::filesystem::path>;

// Fields are kind, key and display name. The cameras have a key that differs from the name, so a
// test that reads back "usb-1" knows it received the key.
const SourceDescriptor camera{SourceKind::avfoundation, "usb-1", "Cam A"};
const SourceDescriptor camera2{SourceKind::avfoundation, "usb-2", "Cam B"};
const SourceDescriptor ndi{SourceKind::ndi, "HOST (Stage)", "HOST (Stage)"};
// Same kind and name under two keys: the pair stands for one server that came back with a new key,
// or for two servers that merely share a name.
const SourceDescriptor syphonOld{SourceKind::syphon, "uuid-old", "Resolume"};
const SourceDescriptor syphonNew{SourceKind::syphon, "uuid-new", "Resolume"};
const SourceDescriptor clip{SourceKind::media, "/clips/a.mp4", "a.mp4"};
const SourceDescriptor screen{SourceKind::screen, "0", "Screen <b>1</b>"};

/// Every picker entry: its text, "#" in front of a disabled one.
std::vector<std::string> entries(QComboBox* picker) {
    std::vector<std::string> texts;
    // The cast gives null for any other model type, and the entries then count as enabled because
    // there is no item to ask.
    auto* model = qobject_cast<QStandardItemModel*>(picker->model());
    for (int i = 0; i < picker->count(); ++i) {
        const bool enabled = model ? model->item(i)->isEnabled() : true;
        texts.push_back((enabled ? "" : "#") + picker->itemText(i).toStdString());
    }
    return texts;
}

// Holds the binding and the scripted file dialog that a panel under test talks to. Tests keep the
// panel in a local variable, so it is destroyed before these members, which its dialog callback
// reaches through `this`.
struct EffectPanelTest : testing::Test {
    std::shared_ptr<FakeChannelBinding> binding = std::make_shared<FakeChannelBinding>();
    // The answer the next dialog gives; empty means the user dismissed it, which differs from a
    // list without usable files.
    std::optional<Paths> dialogAnswer;
    std::vector<std::string> dialogMessages;

    std::unique_ptr<EffectPanel> makePanel() {
        // Stands in for the file dialog: it notes the message and answers at once, so no modal
        // window blocks the test. The answer is read at call time, so a test can change it between
        // two calls on the same panel.
        auto panel = std::make_unique<EffectPanel>(binding, nullptr, [this](QWidget*, const std::string& message) {
            dialogMessages.push_back(message);
            return dialogAnswer;
        });
        panel->resize(320, 700);
        return panel;
    }
    /// Chooses the picker entry whose text is `text`, as the user does.
    static void choose(QComboBox* picker, const QString& text) {
        // An exact, case-sensitive match that returns the first hit, so of two entries with the
        // same text the upper one is chosen.
        const int index = picker->findText(text);
        // A fatal assertion leaves only this helper. The calling test carries on and fails at its
        // own expectations.
        ASSERT_GE(index, 0) << text.toStdString();
        // QComboBox sends `activated` for a user's choice and not for a programmatic index change.
        // Emitting it does not move the current index, so an index that differs afterwards was set
        // by the panel.
        emit picker->activated(index);
    }
};

TEST_F(EffectPanelTest, EightBlocksInTheirFixedOrderWithTitles) {
    auto panel = makePanel();
    const std::vector<QString> titles{"TÊN KÊNH", "NGUỒN VÀO", "TÁCH NỀN", "MÀU", "NỀN",
                                      "OUTPUT RIÊNG CỦA KÊNH", "PLUGIN RESOLUME", "PRESET"};
    auto* column = panel->widget()->layout();
    for (size_t i = 0; i < EffectPanel::blockCount; ++i) {
        QWidget* block = panel->block(EffectPanel::Block(i));
        // The block's enum value must equal its position in the column, so reordering either one
        // alone breaks this.
        EXPECT_EQ(column->indexOf(block), int(i));
        // The title has to stay the first item of the block's own layout; other tests find it the
        // same way.
        auto* title = qobject_cast<QLabel*>(block->layout()->itemAt(0)->widget());
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->text(), titles[i]);
        EXPECT_EQ(title->textFormat(), Qt::PlainText);
        // The first block, the channel name, is the one without a panel background.
        EXPECT_EQ(qobject_cast<PanelBackground*>(block) != nullptr, i > 0) << i;
    }
    EXPECT_EQ(panel->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // A later block adds its rows below its title.
    auto* row = new QLabel("row");
    panel->blockRows(EffectPanel::Block::matte)->addWidget(row);
    EXPECT_EQ(row->parentWidget(), panel->block(EffectPanel::Block::matte));
}

TEST_F(EffectPanelTest, LanguageChangeSetsTheTextsAgain) {
    auto panel = makePanel();
    // The language is shared by the whole process. The English texts are copied into locals and
    // the language is put back before any expectation runs, so later tests that compare Vietnamese
    // texts are unaffected by a failure here.
    Localization::shared().setLanguage(AppLanguage::english);
    const QString title = qobject_cast<QLabel*>(panel->block(EffectPanel::Block::source)->layout()->itemAt(0)->widget())->text();
    const QString rescan = panel->rescanButton()->text();
    const QString none = panel->sourcePicker()->itemText(0);
    Localization::shared().setLanguage(AppLanguage::vietnamese);
    EXPECT_EQ(title, "INPUT SOURCE");
    EXPECT_EQ(rescan, "Rescan");
    EXPECT_EQ(none, "— none —");
    // The second switch must reach the same live panel too, without it being rebuilt.
    EXPECT_EQ(panel->rescanButton()->text(), "Quét lại");
}

TEST_F(EffectPanelTest, NameFieldWritesEveryKeystroke) {
    binding->channel.name = "AB";
    auto panel = makePanel();
    EXPECT_EQ(panel->nameField()->text(), "AB");
    EXPECT_EQ(panel->nameField()->placeholderText(), "Tên");
    // Two keys give two writes, "ABC" and then "ABC&": the name is written per keystroke and does
    // not wait for Return or loss of focus.
    QTest::keyClicks(panel->nameField(), "C&");
    ASSERT_EQ(binding->writes.size(), 2u);
    EXPECT_EQ(binding->writes[0].name, "ABC");
    EXPECT_EQ(binding->writes[1].name, "ABC&");
    panel->nameField()->selectAll();
    QTest::keyClick(panel->nameField(), Qt::Key_Backspace);
    // An emptied field is written as an empty name; the old name is not kept.
    EXPECT_EQ(binding->writes.back().name, "");
}

TEST_F(EffectPanelTest, PickerContentsForEveryKind) {
    struct Case {
        const char* name;
        std::vector<SourceDescriptor> discovered;
        std::optional<SourceDescriptor> current;
        std::vector<std::string> expected;
        std::string selected;
    };
    // Columns: case name, discovered sources, the channel's source, expected entries, expected
    // selection. The second case lists its sources out of order to show that sections follow the
    // kind, while "Cam A" and "Cam B" keep their discovery order inside theirs. Headings carry "#"
    // because they are disabled. In the third case "Cam A" is not discovered, yet it is still
    // listed, after "Cam B", because the channel uses it.
    const std::vector<Case> cases{
        {"nothing", {}, std::nullopt, {"— chưa chọn —"}, "— chưa chọn —"},
        {"every kind, sections in kind order",
         {screen, clip, syphonNew, ndi, camera, camera2},
         camera2,
         {"— chưa chọn —", "#Camera / Capture", "Cam A", "Cam B", "#NDI", "HOST (Stage)", "#Chia sẻ khung hình (PipeWire)", "Resolume",
          "#Ảnh / Clip", "a.mp4", "#Màn hình", "Screen <b>1</b>"},
         "Cam B"},
        {"unplugged camera last in its section", {camera2, ndi}, camera,
         {"— chưa chọn —", "#Camera / Capture", "Cam B", "Cam A", "#NDI", "HOST (Stage)"}, "Cam A"},
        {"undiscovered network source gets its section", {camera}, ndi,
         {"— chưa chọn —", "#Camera / Capture", "Cam A", "#NDI", "HOST (Stage)"}, "HOST (Stage)"},
        {"frame-sharing server back under a new key", {syphonNew}, syphonOld,
         {"— chưa chọn —", "#Chia sẻ khung hình (PipeWire)", "Resolume"}, "Resolume"},
        {"old key still there: the name does not match", {syphonOld, syphonNew}, syphonOld,
         {"— chưa chọn —", "#Chia sẻ khung hình (PipeWire)", "Resolume", "Resolume"}, "Resolume"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        binding->discovered = c.discovered;
        binding->channel.source = c.current;
        // A new panel per case, so the picker is built from this case's data and keeps nothing
        // from the one before.
        auto panel = makePanel();
        EXPECT_EQ(entries(panel->sourcePicker()), c.expected);
        EXPECT_EQ(panel->sourcePicker()->currentText().toStdString(), c.selected);
    }
    // With the old key present the old entry is the selected one.
    auto panel = makePanel();
    // The binding still holds the last case, where both entries read "Resolume". The text cannot
    // tell them apart, so the entry's data, the source id, is compared.
    EXPECT_EQ(panel->sourcePicker()->currentData().toString().toStdString(), syphonOld.id());
}

TEST_F(EffectPanelTest, RenamedServerIsSelectedAndRechoosingItWritesNothing) {
    binding->discovered = {syphonNew};
    binding->channel.source = syphonOld;
    binding->channel.formatPreference = FormatPreference{1280, 720, "420v", 50.0};
    auto panel = makePanel();
    // The stored key is gone, so the entry with the same kind and name is selected, under its new
    // id.
    EXPECT_EQ(panel->sourcePicker()->currentData().toString().toStdString(), syphonNew.id());
    choose(panel->sourcePicker(), "Resolume");
    // The entry counts as the source already shown although its id differs from the stored one. A
    // write here would go through the source change that resets the format, and the 1280x720 at 50
    // would be lost.
    EXPECT_TRUE(binding->writes.empty());
}

TEST_F(EffectPanelTest, ChoosingSourcesWrites) {
    binding->discovered = {camera, camera2, ndi};
    binding->channel.source = camera;
    binding->channel.formatPreference = FormatPreference{1920, 1080, "420v", 30.0};
    auto panel = makePanel();

    choose(panel->sourcePicker(), "Cam A");  // the shown source: the format stays
    EXPECT_TRUE(binding->writes.empty());

    choose(panel->sourcePicker(), "HOST (Stage)");
    ASSERT_EQ(binding->writes.size(), 1u);
    EXPECT_EQ(binding->writes[0].source, ndi);
    // The format belonged to the camera, so the same write that changes the source returns it to
    // automatic.
    EXPECT_TRUE(binding->writes[0].formatPreference.isAutomatic());

    // Set directly, without `changed()`. The write edits the binding's current settings, so it
    // still meets this format and has to clear it.
    binding->channel.formatPreference = FormatPreference{1920, 1080, std::nullopt, 25.0};
    choose(panel->sourcePicker(), "— chưa chọn —");
    ASSERT_EQ(binding->writes.size(), 2u);
    EXPECT_FALSE(binding->writes[1].source);
    EXPECT_TRUE(binding->writes[1].formatPreference.isAutomatic());
    // `choose` did not move the index, so this shows the panel following the binding back to the
    // first entry.
    EXPECT_EQ(panel->sourcePicker()->currentIndex(), 0);

    panel->chooseSource("ndi|gone");  // a tag no entry carries
    ASSERT_EQ(binding->writes.size(), 3u);
    // An unknown tag ends as no source, and it is written even though the channel had none
    // already.
    EXPECT_FALSE(binding->writes[2].source);
}

TEST_F(EffectPanelTest, AddingMedia) {
    binding->channel.source = camera;
    auto panel = makePanel();

    dialogAnswer = std::nullopt;  // dismissed
    QTest::mouseClick(panel->addMediaButton(), Qt::LeftButton);
    // The button must pass this message to the dialog; the later steps call `addMedia` directly
    // and look at the outcome alone.
    EXPECT_EQ(dialogMessages, std::vector<std::string>{"Chọn ảnh hoặc clip để thêm vào danh sách nguồn"});
    EXPECT_TRUE(binding->toasts.empty());
    EXPECT_TRUE(binding->writes.empty());

    // One unsupported extension and one name without any. Nothing is left after filtering, so the
    // user gets a toast while neither the media list nor the channel changes.
    dialogAnswer = Paths{"/docs/notes.txt", "/docs/noext"};
    panel->addMedia();
    EXPECT_EQ(binding->toasts, std::vector<std::string>{"Không có file nào được hỗ trợ."});
    EXPECT_TRUE(binding->mediaAdded.empty());
    EXPECT_TRUE(binding->writes.empty());

    // A non-automatic format, so that the reset along with the new source can be seen.
    binding->channel.formatPreference.width = 640;
    dialogAnswer = Paths{"/docs/readme.txt", "/media/Show Clip.MOV", "/media/still.png"};
    panel->addMedia();
    ASSERT_EQ(binding->mediaAdded.size(), 1u);
    // The text file is dropped, the order of the rest is kept, and the upper-case extension is
    // accepted.
    EXPECT_EQ(binding->mediaAdded[0], (Paths{"/media/Show Clip.MOV", "/media/still.png"}));
    ASSERT_EQ(binding->writes.size(), 1u);
    // The first accepted file becomes the source, with its full path as key and its file name as
    // display name. The dropped file ahead of it in the dialog's answer does not count.
    EXPECT_EQ(binding->writes[0].source,
              (SourceDescriptor{SourceKind::media, "/media/Show Clip.MOV", "Show Clip.MOV"}));
    EXPECT_TRUE(binding->writes[0].formatPreference.isAutomatic());
    // The count is that of accepted files, two of the three picked.
    EXPECT_EQ(binding->toasts.back(), "Đã thêm 2 file.");
    EXPECT_EQ(panel->addMediaButton()->toolTip(),
              "Thêm ảnh hoặc video làm nguồn — dùng để chỉnh tham số khi chưa có camera.");
}

TEST_F(EffectPanelTest, RescanFollowsScanning) {
    auto panel = makePanel();
    EXPECT_EQ(panel->rescanButton()->text(), "Quét lại");
    QTest::mouseClick(panel->rescanButton(), Qt::LeftButton);
    EXPECT_EQ(binding->rescans, 1);
    // The fake counts rescans but never starts scanning by itself, so the test plays the scan by
    // setting the flag and emitting the signal.
    binding->scanning = true;
    emit binding->changed();
    EXPECT_EQ(panel->rescanButton()->text(), "Đang quét…");
    EXPECT_FALSE(panel->rescanButton()->isEnabled());
    binding->scanning = false;
    emit binding->changed();
    EXPECT_TRUE(panel->rescanButton()->isEnabled());
}

TEST_F(EffectPanelTest, WatchesTheChannelsCameraOncePerSource) {
    binding->channel.source = ndi;
    binding->discovered = {camera, ndi};
    auto panel = makePanel();
    // An NDI source is not watched, even with a camera among the discovered sources.
    EXPECT_TRUE(binding->watched.empty());
    choose(panel->sourcePicker(), "Cam A");
    emit binding->changed();
    // The choice and the extra `changed()` both refresh the panel, yet one watch is recorded. It
    // carries the camera's key, not its id.
    EXPECT_EQ(binding->watched, std::vector<std::string>{"usb-1"});
}

TEST_F(EffectPanelTest, ChoosingAnotherChannelKeepsThePanel) {
    binding->channel.name = "One";
    auto panel = makePanel();
    auto other = std::make_shared<FakeChannelBinding>();
    other->channel.name = "Two";
    panel->setBinding(other);
    EXPECT_EQ(panel->nameField()->text(), "Two");
    QTest::keyClicks(panel->nameField(), "!");
    // After the switch, typing must reach the new binding alone; a write to the old one would
    // rename the wrong channel.
    EXPECT_TRUE(binding->writes.empty());
    EXPECT_EQ(other->writes.size(), 1u);
}

// Formats ------------------------------------------------------------------------------------

const SourceFormat fullHdA{1920, 1080, "420v", {60, 50, 30, 25}};
const SourceFormat fullHdB{1920, 1080, "2vuy", {59.94, 30, 29.97}};
const SourceFormat hd5060{1280, 720, "420v", {60, 50}};
const SourceFormat hd6030{1280, 720, "2vuy", {60, 30}};
const SourceFormat noRates{640, 480, "dmb1", {}};
const SourceFormat hdNtsc{1280, 720, "yuvs", {59.94, 29.970029}};

TEST(EffectPanelFormats, AvailableRates) {
    const std::vector<SourceFormat> formats{fullHdA, fullHdB, hd5060};
    struct Case {
        FormatPreference preference;
        std::vector<double> expected;
    };
    // Without a pixel code the rates of both 1920x1080 formats merge, with 30 listed once. "2vuy"
    // narrows them to that format, while "BGRA", which no format has, falls back to the merged
    // list. An automatic preference, or one with a width but no height, takes the first format's
    // rates. A size that is not listed has none.
    const std::vector<Case> cases{
        {{1920, 1080, std::nullopt, std::nullopt}, {60, 59.94, 50, 30, 29.97, 25}},
        {{1920, 1080, "2vuy", std::nullopt}, {59.94, 30, 29.97}},
        {{1920, 1080, "BGRA", 30.0}, {60, 59.94, 50, 30, 29.97, 25}},
        {{}, {60, 50, 30, 25}},
        {{1920, std::nullopt, std::nullopt, std::nullopt}, {60, 50, 30, 25}},
        {{3840, 2160, std::nullopt, std::nullopt}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(EffectPanel::availableRates(c.preference, formats), c.expected);
    EXPECT_TRUE(EffectPanel::availableRates({}, {}).empty());
}

TEST(EffectPanelFormats, ChoosingAResolutionKeepsAFittingRate) {
    const std::vector<SourceFormat> formats{hd5060, hd6030, noRates, hdNtsc};
    struct Case {
        std::optional<double> rate;
        std::string tag;
        std::optional<double> expected;
    };
    // 50 fits hd5060 and stays; hd6030 lacks it, so its highest rate, 60, replaces it. An
    // automatic rate stays automatic. 29.97 is kept for a format that reports 29.970029, so the
    // comparison needs a tolerance. A format without rates leaves the rate empty.
    const std::vector<Case> cases{
        {50.0, hd5060.id(), 50.0},      {50.0, hd6030.id(), 60.0},      {std::nullopt, hd6030.id(), std::nullopt},
        {29.97, hdNtsc.id(), 29.97},    {50.0, noRates.id(), std::nullopt},
    };
    for (const Case& c : cases) {
        // Starts from a size that is not in the list, so the expected size and code can come only
        // from the chosen tag.
        const FormatPreference p{1920, 1080, "420v", c.rate};
        const FormatPreference chosen = EffectPanel::choosingResolution(p, formats, c.tag);
        const SourceFormat& f = *std::find_if(formats.begin(), formats.end(), [&](auto& x) { return x.id() == c.tag; });
        EXPECT_EQ(chosen, (FormatPreference{f.width, f.height, f.fourCC, c.expected})) << c.tag;
    }
    // The empty tag is the automatic entry and clears the rate along with the size and code.
    EXPECT_TRUE(EffectPanel::choosingResolution({1920, 1080, "420v", 50.0}, formats, "").isAutomatic());
    // Near-integer rates lose their fraction, whereas 29.97 must not be shown as 30.
    EXPECT_EQ(EffectPanel::rateText(29.999), "30");
    EXPECT_EQ(EffectPanel::rateText(29.97), "29.97");
}

TEST_F(EffectPanelTest, FormatRowsByKind) {
    // Only the first camera gets formats; the second stays without, which the loop below relies
    // on.
    binding->formatsByKey[camera.id()] = {fullHdA, fullHdB};
    auto panel = makePanel();
    EXPECT_EQ(panel->formatControls(), nullptr);  // no source, no rows

    // The second camera is in the list because it has no known formats: with nothing to choose
    // from, it gets the same read-only row as a network source or a clip.
    for (const SourceDescriptor& senderDecides : {ndi, syphonNew, clip, camera2}) {
        binding->channel.source = senderDecides;
        emit binding->changed();
        auto* row = qobject_cast<ReceivingFormatRow*>(panel->formatControls());
        ASSERT_NE(row, nullptr) << senderDecides.id();
        EXPECT_EQ(row->toolTip(),
                  "Nguồn mạng và nguồn chia sẻ khung hình do bên gửi quyết định độ phân giải và tần số — đổi ở đầu phát.");
        EXPECT_EQ(panel->resolutionPicker(), nullptr);
    }
    binding->channel.source = camera;
    emit binding->changed();
    // With formats known, the row is swapped for the pickers plus a status of the active format.
    ASSERT_NE(panel->resolutionPicker(), nullptr);
    EXPECT_NE(panel->formatControls()->findChild<ActiveFormatStatus*>(), nullptr);
}

TEST_F(EffectPanelTest, FormatMenusForExactAndAutomaticSizes) {
    binding->channel.source = camera;
    binding->formatsByKey[camera.id()] = {fullHdA, fullHdB, hd5060};
    auto panel = makePanel();

    // Automatic: the first format's rates.
    EXPECT_EQ(entries(panel->resolutionPicker()),
              (std::vector<std::string>{"Tự động", displayLabel(fullHdA), displayLabel(fullHdB), displayLabel(hd5060)}));
    EXPECT_EQ(panel->resolutionPicker()->currentIndex(), 0);
    EXPECT_EQ(entries(panel->ratePicker()),
              (std::vector<std::string>{"Tự động", "60 Hz", "50 Hz", "30 Hz", "25 Hz"}));
    EXPECT_EQ(panel->ratePicker()->currentIndex(), 0);

    // An exact size without a pixel code: every rate of that size once, highest first.
    binding->channel.formatPreference = FormatPreference{1920, 1080, std::nullopt, 29.97};
    emit binding->changed();
    EXPECT_EQ(panel->resolutionPicker()->currentIndex(), -1);  // matches no listed format
    EXPECT_EQ(entries(panel->ratePicker()),
              (std::vector<std::string>{"Tự động", "60 Hz", "59.94 Hz", "50 Hz", "30 Hz", "29.97 Hz", "25 Hz"}));
    EXPECT_EQ(panel->ratePicker()->currentText(), "29.97 Hz");

    // Choosing a resolution the rate does not fit takes its highest rate.
    choose(panel->resolutionPicker(), QString::fromStdString(displayLabel(hd5060)));
    EXPECT_EQ(binding->writes.back().formatPreference, (FormatPreference{1280, 720, "420v", 60.0}));
    // Entry 0 is automatic, so the third listed format sits at index 3.
    EXPECT_EQ(panel->resolutionPicker()->currentIndex(), 3);

    // "Tự động" of the rate clears the rate only.
    choose(panel->ratePicker(), "Tự động");
    EXPECT_EQ(binding->writes.back().formatPreference, (FormatPreference{1280, 720, "420v", std::nullopt}));
    choose(panel->ratePicker(), "50 Hz");
    EXPECT_EQ(binding->writes.back().formatPreference, (FormatPreference{1280, 720, "420v", 50.0}));

    // "Tự động" of the resolution clears all four.
    choose(panel->resolutionPicker(), "Tự động");
    EXPECT_TRUE(binding->writes.back().formatPreference.isAutomatic());

    // A rate while the size is automatic.
    choose(panel->ratePicker(), "30 Hz");
    // The rate is stored alone and the size stays automatic. The entry exists because the first
    // format offers 30.
    EXPECT_EQ(binding->writes.back().formatPreference, (FormatPreference{std::nullopt, std::nullopt, std::nullopt, 30.0}));
}

TEST_F(EffectPanelTest, FormatRowsSurviveUnrelatedUpdates) {
    binding->channel.source = camera;
    binding->formatsByKey[camera.id()] = {fullHdA};
    auto panel = makePanel();
    // The address identifies the widget: as long as it is unchanged, the row was not rebuilt. A
    // rebuild on an unrelated update would replace a picker the user may have open.
    QComboBox* picker = panel->resolutionPicker();
    QTest::keyClicks(panel->nameField(), "x");
    binding->toasts.push_back("y");
    emit binding->changed();
    EXPECT_EQ(panel->resolutionPicker(), picker);
    binding->formatsByKey[camera.id()] = {fullHdA, fullHdB};  // a rescan found more
    emit binding->changed();
    // New formats are the case that does need a rebuild; the three entries are automatic plus two
    // formats.
    EXPECT_NE(panel->resolutionPicker(), picker);
    EXPECT_EQ(panel->resolutionPicker()->count(), 3);
}

TEST_F(EffectPanelTest, RatePickerDisabledWithoutRates) {
    binding->channel.source = camera;
    binding->formatsByKey[camera.id()] = {noRates};
    auto panel = makePanel();
    // The picker stays visible but disabled, holding just the automatic entry.
    EXPECT_FALSE(panel->ratePicker()->isEnabled());
    EXPECT_EQ(panel->ratePicker()->count(), 1);
}

}  // namespace
}  // namespace veltrin::ui
