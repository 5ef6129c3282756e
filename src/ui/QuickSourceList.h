#pragma once
// The quick-switch group of the source block "NGUỒN VÀO", top to bottom: the source
// transition (cut or fade, with the fade time 0.1…5 s), the keyboard access row, and, while
// any discovered source is not hidden, the recording prompt, the refusal message and a grid
// of chips (columns of at least 210 points), one per visible source: its name switches the
// channel to it, its key cell records a new key (secondary click: clear), × hides it. A link
// brings hidden sources back.
//
// Recording a key. Without keyboard access the next key pressed in the application is taken
// by a KeyCapture and bound as a system-wide key; it must hold Ctrl, Alt or Super, or be F1
// to F19, else it is refused with a message. With access, the key monitor learns the next
// press of any keyboard while the KeyCapture swallows the application's keys; Esc cancels in
// both modes. The channel a key is bound to is the one shown when the recording started, and
// a recording is disarmed when the panel shows another channel (setBinding(), or the shown
// channel's id changing) or the list is destroyed: a key never lands on another channel and
// no answer reaches a destroyed widget.
//
// Every channel edit is one write of the whole ChannelSettings, built on the binding's channel;
// application-wide edits (hidden sources, keys, the keyboard switch) go to the binding's own
// calls, which save at once. GUI thread only.

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/ChannelPanelBinding.h"
#include "ui/KeyCapture.h"
#include "ui/PanelRows.h"

class QButtonGroup;
class QComboBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace veltrin::ui {

class EffectToggle;
class ParameterSlider;

class QuickSourceList : public QWidget {
    Q_OBJECT
public:
    static constexpr int minimumChipWidth = 210;
    static constexpr int chipSpacing = 6;

    /// Channel edits go to `write` (null: the binding's own write), built on the channel as
    /// the binding has it at that moment.
    explicit QuickSourceList(std::shared_ptr<ChannelPanelBinding> binding, ChannelWrite write = {},
                             QWidget* parent = nullptr);
    ~QuickSourceList() override;

    /// Shows another channel: a running recording is disarmed.
    void setBinding(std::shared_ptr<ChannelPanelBinding> binding);
    void refresh();

    /// Records the next key for the source with this key.
    void startRecording(const std::string& sourceKey);
    /// Ends a recording without binding anything.
    void disarm();
    /// A system-wide key as the capture reports it.
    void handleCapturedKey(const KeyCapture::Key& key);

    /// Columns of chips that fit `width` points.
    static int columnCount(int width);

    /// What a chip shows and its tooltip. A name no other chip has shows alone, with itself as
    /// tooltip. Equal names (the same clip in two shows' "media" folders) are told apart: a
    /// media file by the fewest trailing folders of its path that differ, after " — ", with its
    /// path as tooltip; any other source by its identifier.
    struct ChipLabel {
        std::string title;
        std::string toolTip;
        bool operator==(const ChipLabel&) const = default;
    };
    static std::vector<ChipLabel> chipLabels(const std::vector<SourceDescriptor>& sources);

    const std::optional<std::string>& recordingSourceID() const { return m_recording; }
    const std::optional<std::string>& keyMessage() const { return m_keyMessage; }
    const KeyCapture& keyCapture() const { return m_capture; }

    QPushButton* cutButton() const { return m_cut; }
    QPushButton* fadeButton() const { return m_fade; }
    ParameterSlider* fadeSlider() const { return m_fadeSlider; }
    QWidget* accessRequestRow() const { return m_accessRequest; }
    QPushButton* accessButton() const { return m_accessButton; }
    QWidget* captureColourRow() const { return m_colourRow; }
    QComboBox* captureColourPicker() const { return m_colourPicker; }
    EffectToggle* keyboardSwitch() const { return m_keyboardSwitch; }
    QLabel* prompt() const { return m_prompt; }
    QLabel* messageLabel() const { return m_message; }
    QWidget* chipGrid() const { return m_grid; }
    QPushButton* showHiddenLink() const { return m_showHidden; }

    /// The chip of a source key and its parts; null when there is none.
    QWidget* chip(const std::string& sourceKey) const;
    QPushButton* chipNameButton(const std::string& sourceKey) const;
    QPushButton* chipKeyCell(const std::string& sourceKey) const;
    QPushButton* chipHideButton(const std::string& sourceKey) const;
    std::vector<std::string> chipKeys() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct ChipState {
        SourceDescriptor source;
        ChipLabel label;
        bool active = false;
        bool recording = false;
        QString keyText;
        bool operator==(const ChipState&) const = default;
    };
    struct Chip {
        std::string key;
        QWidget* frame;
        QPushButton* name;
        QPushButton* keyCell;
        QPushButton* hide;
    };

    void build();
    void refreshTransition(const ChannelSettings& settings);
    void refreshAccess(HIDKeyMonitor::Access access, const ChannelSettings& settings);
    void rebuildChips(const std::vector<ChipState>& chips);
    void layoutChips();
    void choose(const SourceDescriptor& source);
    void write(const ChannelEdit& edit);
    const Chip* findChip(const std::string& sourceKey) const;

    std::shared_ptr<ChannelPanelBinding> m_binding;
    ChannelWrite m_write;
    /// The redraw on the shown binding's changed().
    QMetaObject::Connection m_redraw;
    KeyCapture m_capture;

    // The running recording: its source, the channel it binds to, and the key monitor's
    // ticket in the keyboard mode. m_generation moves on with every start and disarm, so a
    // late answer of an older recording is dropped.
    std::optional<std::string> m_recording;
    std::optional<Uuid> m_recordingChannel;
    std::optional<uint64_t> m_learnTicket;
    uint64_t m_generation = 0;
    std::optional<std::string> m_keyMessage;

    QPushButton* m_cut = nullptr;
    QPushButton* m_fade = nullptr;
    QButtonGroup* m_transition = nullptr;
    ParameterSlider* m_fadeSlider = nullptr;
    QWidget* m_accessRequest = nullptr;
    QPushButton* m_accessButton = nullptr;
    QWidget* m_colourRow = nullptr;
    QComboBox* m_colourPicker = nullptr;
    EffectToggle* m_keyboardSwitch = nullptr;
    QLabel* m_prompt = nullptr;
    QLabel* m_message = nullptr;
    QWidget* m_grid = nullptr;
    QGridLayout* m_gridLayout = nullptr;
    QPushButton* m_showHidden = nullptr;
    std::vector<Chip> m_chips;
    std::optional<std::vector<ChipState>> m_chipStates;
    int m_columns = 0;
};

}  // namespace veltrin::ui
