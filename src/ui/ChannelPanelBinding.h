#pragma once
// What the settings panel needs of the application: the selected channel's settings (read,
// and replaced in one write), the discovered sources and their rescan, the camera formats,
// the channel's statistics, the media library, the toast, the camera watch and the background
// capture; the quick sources with their keys, the keyboard access and key learning, and the
// presets. The panel holds one of these; AppStateChannelBinding is the application's, tests
// use a fake.
//
// The binding redraws the panel the window's one way: changed() is a Qt signal, and the
// application's binding emits it for the CoreBridge's own signals (a new state copy, a new
// keyboard access), so a widget connects to it and never to a core callback.
//
// Threads: called on the GUI thread only, and changed() is emitted there.

#include <QObject>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/AppState.h"
#include "ui/CoreBridge.h"
#include "settings/ChannelSettings.h"
#include "video/model/SourceDescriptor.h"
#include "video/model/SourceFormat.h"

class QWidget;

namespace veltrin {
class SystemStatus;
}

namespace veltrin::ui {

class ChannelPanelBinding : public QObject {
    Q_OBJECT
public:
    ~ChannelPanelBinding() override = default;

    virtual ChannelSettings settings() const = 0;
    /// The one way to write the channel: `edit` is applied to the channel as stored when the
    /// write lands, and the result is stored whole.
    virtual void write(const std::function<void(ChannelSettings&)>& edit) = 0;

    virtual std::vector<SourceDescriptor> sources() const = 0;
    virtual bool isScanning() const = 0;
    virtual void rescanSources() = 0;
    /// The cached formats of `source`; empty for sources the sender decides.
    virtual std::vector<SourceFormat> formats(const SourceDescriptor& source) const = 0;
    /// The channel's statistics as the GUI thread sees them.
    virtual std::shared_ptr<ChannelFigures> statsModel(const Uuid& channel) = 0;
    virtual void addMediaFiles(const std::vector<std::filesystem::path>& files) = 0;
    virtual void showToast(const std::string& text) = 0;
    virtual void watchCamera(const std::string& identifier) = 0;
    /// Asks the channels showing the source with this key (empty: none) to capture their
    /// background.
    virtual void captureBackground(const std::string& sourceKey) = 0;

    // Quick sources and their keys (application-wide: they save at once).
    virtual std::vector<SourceDescriptor> visibleQuickSources() const = 0;
    virtual std::vector<std::string> hiddenQuickSources() const = 0;
    virtual void hideQuickSource(const std::string& sourceKey) = 0;
    virtual void showAllQuickSources() = 0;
    virtual std::optional<std::string> hotkeyLabel(const std::string& sourceKey, int position) const = 0;
    virtual void clearHotkey(const std::string& sourceKey) = 0;
    /// A system-wide key: a stored key code and modifier bits.
    virtual void bindHotkey(const std::string& sourceKey, uint32_t keyCode, uint32_t modifiers) = 0;
    /// A key of an attached keyboard, for `channel`'s source.
    virtual void bindKeyboardKey(const std::string& sourceKey, const HIDKeyMonitor::KeyEvent& event,
                                 const Uuid& channel) = 0;
    virtual bool bindToKeyboard() const = 0;
    /// Stores the switch and saves the document at once; the keys are not registered again.
    virtual void setBindToKeyboard(bool on) = 0;

    // Reading keyboards.
    /// The access the system status published (what the access row shows).
    virtual HIDKeyMonitor::Access keyboardAccess() const = 0;
    /// The key monitor's own cached answer (what a recording goes by).
    virtual HIDKeyMonitor::Access monitorAccess() = 0;
    /// Reads the access again and has the system status publish it.
    virtual void recheckKeyboardAccess() = 0;
    /// Starts the key monitor and hands its next press (nothing for a lone Esc) to `learned`,
    /// on the GUI thread. Returns a ticket for stopLearningKey().
    virtual uint64_t learnKeyboardKey(std::function<void(std::optional<HIDKeyMonitor::KeyEvent>)> learned) = 0;
    /// Withdraws that request while unanswered, so the press reaches the hotkeys again.
    virtual void stopLearningKey(uint64_t ticket) = 0;

    // Presets.
    virtual std::vector<std::string> presets() const = 0;
    virtual void savePreset(const ChannelSettings& settings, const std::string& name) = 0;
    virtual void applyPreset(const std::string& name, const Uuid& channel) = 0;
    /// Removes the preset's file (a failure is ignored) and lists the folder again.
    virtual void deletePreset(const std::string& name) = 0;

signals:
    /// The settings, sources, scanning state, keyboard access or presets changed.
    void changed();
};

/// Asks the user for media files; nothing when the dialog is dismissed.
using MediaFileDialog =
    std::function<std::optional<std::vector<std::filesystem::path>>(QWidget* parent, const std::string& message)>;
/// The modal QFileDialog: several existing files, no folders.
std::optional<std::vector<std::filesystem::path>> chooseMediaFiles(QWidget* parent, const std::string& message);
/// The add-media dialog's filters: every picture and video type Veltrin plays, pictures,
/// videos (matched in any case).
QStringList mediaNameFilters();

/// The application's binding to one channel of an AppState that lives on its own queue, through
/// the window's CoreBridge. Every read of the state is a short copy made on that queue; a write
/// of the channel is a short store there (CoreBridge::writeChannel), every other action is queued
/// there without waiting, so reads made after a write see it. The bridge's stateChanged() and
/// keyboardAccessChanged() become changed(), and its GUI-side copy of the channel's statistics
/// is what statsModel() hands out. Formats come from SourceFormatCache::shared(); a capture request is posted from the main queue on
/// NotificationCenter::shared(), so no channel lock is taken on the GUI thread, and a camera
/// watch is handed to SystemStatus::shared() on its own queue.
class AppStateChannelBinding : public ChannelPanelBinding {
public:
    /// Null when the state has no channel `channel`.
    static std::shared_ptr<AppStateChannelBinding> make(std::shared_ptr<AppState> state, const Uuid& channel);
    /// The keyboard services and the queue they live on; null members: the process's own
    /// (SystemStatus::shared(), HIDKeyMonitor::shared() on HIDKeyMonitor::sharedMainQueue()).
    /// They must outlive the binding.
    struct Keyboards {
        SystemStatus* status = nullptr;
        HIDKeyMonitor* monitor = nullptr;
        std::shared_ptr<SerialQueue> queue;
    };

    AppStateChannelBinding(std::shared_ptr<AppState> state, AppState::Binding channel);
    AppStateChannelBinding(std::shared_ptr<AppState> state, AppState::Binding channel, Keyboards keyboards);
    ~AppStateChannelBinding() override;

    ChannelSettings settings() const override;
    void write(const std::function<void(ChannelSettings&)>& edit) override;
    std::vector<SourceDescriptor> sources() const override;
    bool isScanning() const override;
    void rescanSources() override;
    std::vector<SourceFormat> formats(const SourceDescriptor& source) const override;
    std::shared_ptr<ChannelFigures> statsModel(const Uuid& channel) override;
    void addMediaFiles(const std::vector<std::filesystem::path>& files) override;
    void showToast(const std::string& text) override;
    void watchCamera(const std::string& identifier) override;
    void captureBackground(const std::string& sourceKey) override;

    std::vector<SourceDescriptor> visibleQuickSources() const override;
    std::vector<std::string> hiddenQuickSources() const override;
    void hideQuickSource(const std::string& sourceKey) override;
    void showAllQuickSources() override;
    std::optional<std::string> hotkeyLabel(const std::string& sourceKey, int position) const override;
    void clearHotkey(const std::string& sourceKey) override;
    void bindHotkey(const std::string& sourceKey, uint32_t keyCode, uint32_t modifiers) override;
    void bindKeyboardKey(const std::string& sourceKey, const HIDKeyMonitor::KeyEvent& event,
                         const Uuid& channel) override;
    bool bindToKeyboard() const override;
    void setBindToKeyboard(bool on) override;
    HIDKeyMonitor::Access keyboardAccess() const override;
    HIDKeyMonitor::Access monitorAccess() override;
    void recheckKeyboardAccess() override;
    uint64_t learnKeyboardKey(std::function<void(std::optional<HIDKeyMonitor::KeyEvent>)> learned) override;
    void stopLearningKey(uint64_t ticket) override;
    std::vector<std::string> presets() const override;
    void savePreset(const ChannelSettings& settings, const std::string& name) override;
    void applyPreset(const std::string& name, const Uuid& channel) override;
    void deletePreset(const std::string& name) override;

private:
    template <class F>
    auto read(F&& work) const;
    /// Runs `work` on the keyboard services' queue and returns its result.
    template <class Work>
    auto onKeyboards(Work&& work) const;
    /// Runs `work` with the state on its main queue without waiting, while the state lives.
    void act(std::function<void(AppState&)> work);

    std::shared_ptr<AppState> m_state;
    std::shared_ptr<CoreBridge> m_bridge;
    AppState::Binding m_channel;
    Uuid m_id;
    SystemStatus& m_status;
    HIDKeyMonitor& m_monitor;
    std::shared_ptr<SerialQueue> m_keyboardQueue;
    /// The bridge's watch of the keyboard access, ended with the binding.
    std::shared_ptr<void> m_accessWatch;
};

}  // namespace veltrin::ui
