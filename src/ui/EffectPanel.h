#pragma once
// The per-channel settings panel: the main window's right-hand column for the selected channel.
//
// A scroll area over one column of eight blocks in a fixed order (Block): the name field, the
// input source, matte, colour, background, channel outputs, the effect-host plug-in and the
// presets. Blocks 2 to 8 are titled PanelBackground containers; blockRows() hands the rows of
// one block to whoever fills it, so later blocks are added without touching the frame.
//
// Every edit is one write of the channel through the ChannelPanelBinding (writeChannel(), the
// one way the panel and its blocks write), and the panel redraws from the binding whenever it
// reports a change. The source picker lists
// "— chưa chọn —", then one section per source kind (disabled headers); the channel's source
// stays listed and selected while it is not discovered, and a frame-sharing server that came
// back under a new key is recognised by its name. Re-choosing the shown source writes nothing,
// so a chosen format survives. Names of sources and channels are shown as plain text.
//
// The blocks filled in from outside (matte, colour, …) show the channel through channel views:
// each is handed the channel at every redraw, and writes through writeChannel(), which hands
// the views the channel as the binding then has it, so a block never edits a stale copy
// while the binding's change report is still on its way.
//
// A language change sets every text again.
//
// Threads: GUI thread only.

#include <QScrollArea>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/ChannelPanelBinding.h"
#include "ui/PanelRows.h"
#include "video/model/FormatPreference.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace veltrin::ui {

class EffectPanel : public QScrollArea {
    Q_OBJECT
public:
    enum class Block { name, source, matte, colour, background, outputs, plugin, presets };
    static constexpr size_t blockCount = 8;

    explicit EffectPanel(std::shared_ptr<ChannelPanelBinding> binding, QWidget* parent = nullptr,
                         MediaFileDialog fileDialog = chooseMediaFiles);
    ~EffectPanel() override;

    /// Shows another channel; the panel's own state stays.
    void setBinding(std::shared_ptr<ChannelPanelBinding> binding);
    ChannelPanelBinding& binding() const { return *m_binding; }
    const std::shared_ptr<ChannelPanelBinding>& sharedBinding() const { return m_binding; }

    /// The block's container (its title first).
    QWidget* block(Block which) const { return m_blocks[size_t(which)]; }
    /// The rows of a block, below its title: where the block's own controls go.
    QVBoxLayout* blockRows(Block which) const { return m_rows[size_t(which)]; }

    /// Called with the channel now and at every redraw, while the panel lives.
    using ChannelView = std::function<void(const ChannelSettings&)>;
    void addChannelView(ChannelView view);
    /// The panel's one way to write its channel, through the binding; the channel views then
    /// show the channel as written.
    void writeChannel(const ChannelEdit& edit);

    /// The source block's quick-switch group (transitions, hotkeys, quick sources), below the picker.
    QVBoxLayout* quickSwitchRows() const { return m_quickSwitch; }

    // The source block's rules, on the given lists.
    static bool isChannelSource(const SourceDescriptor& entry, const std::optional<SourceDescriptor>& current,
                                const std::vector<SourceDescriptor>& sources);
    static std::vector<SourceDescriptor> pickerSources(const std::optional<SourceDescriptor>& current,
                                                       const std::vector<SourceDescriptor>& sources);
    // The format rules.
    static std::vector<double> availableRates(const FormatPreference& preference,
                                              const std::vector<SourceFormat>& formats);
    /// The preference after choosing the resolution tagged `tag` ("" for automatic).
    static FormatPreference choosingResolution(const FormatPreference& preference,
                                               const std::vector<SourceFormat>& formats, const std::string& tag);
    static std::string rateText(double rate);

    /// The user's choices, as the controls make them.
    void chooseSource(const std::string& tag);
    void chooseResolution(const std::string& tag);
    void chooseRate(double rate);
    void addMedia();

    QLineEdit* nameField() const { return m_name; }
    QComboBox* sourcePicker() const { return m_sourcePicker; }
    QPushButton* rescanButton() const { return m_rescan; }
    QPushButton* addMediaButton() const { return m_addMedia; }
    /// The format rows now shown (rebuilt on each change); null pickers when absent.
    QWidget* formatControls() const { return m_formatControls; }
    QComboBox* resolutionPicker() const { return m_resolutionPicker; }
    QComboBox* ratePicker() const { return m_ratePicker; }

signals:
    /// Another channel's binding is shown (blocks that hold the binding take the new one).
    void bindingChanged();

private:
    void build();
    void refresh();
    void refreshSourcePicker(const ChannelSettings& settings, const std::vector<SourceDescriptor>& sources);
    void rebuildFormatControls(const ChannelSettings& settings);
    void watchCurrentCamera(const ChannelSettings& settings);
    /// Sets every fixed text again in the current language.
    void retranslate();
    QLabel* translatedLabel(std::string_view key);

    std::shared_ptr<ChannelPanelBinding> m_binding;
    /// The redraw on the shown binding's changed().
    QMetaObject::Connection m_redraw;
    MediaFileDialog m_fileDialog;
    std::array<QWidget*, blockCount> m_blocks{};
    std::array<QVBoxLayout*, blockCount> m_rows{};
    QLineEdit* m_name = nullptr;
    QComboBox* m_sourcePicker = nullptr;
    QVBoxLayout* m_quickSwitch = nullptr;
    QVBoxLayout* m_formatSlot = nullptr;
    QWidget* m_formatControls = nullptr;
    QComboBox* m_resolutionPicker = nullptr;
    QComboBox* m_ratePicker = nullptr;
    QPushButton* m_rescan = nullptr;
    QPushButton* m_addMedia = nullptr;
    std::optional<std::string> m_watchedKey;
    /// What the format rows were built from; they are rebuilt only when it changes, so an open
    /// menu survives unrelated updates (a toast, another setting).
    struct FormatRowsKey {
        Uuid channel;
        std::optional<std::string> source;
        std::vector<SourceFormat> formats;
        FormatPreference preference;
        bool operator==(const FormatRowsKey&) const = default;
    };
    std::optional<FormatRowsKey> m_formatRowsKey;
    std::vector<std::pair<QLabel*, std::string_view>> m_fixedLabels;
    std::vector<ChannelView> m_channelViews;
    uint64_t m_languageObserver = 0;
};

}  // namespace veltrin::ui
