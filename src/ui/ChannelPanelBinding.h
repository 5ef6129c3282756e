#pragma once
// What the settings panel needs of the application: the selected channel's settings (read,
// and replaced in one write), the discovered sources and their rescan, the camera formats,
// the channel's statistics, the media library, the toast, the camera watch and the background
// capture. The panel holds one of these; AppStateChannelBinding is the application's, tests
// use a fake.
//
// Threads: called on the GUI thread only, and `changed` is called there.

#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/CallbackList.h"
#include "channel/AppState.h"
#include "channel/StatsStore.h"
#include "settings/ChannelSettings.h"
#include "video/model/SourceDescriptor.h"
#include "video/model/SourceFormat.h"

class QWidget;

namespace veltrin::ui {

class ChannelPanelBinding {
public:
    virtual ~ChannelPanelBinding() = default;

    virtual ChannelSettings settings() const = 0;
    /// One write of the whole channel settings.
    virtual void write(const ChannelSettings& settings) = 0;

    virtual std::vector<SourceDescriptor> sources() const = 0;
    virtual bool isScanning() const = 0;
    virtual void rescanSources() = 0;
    /// The cached formats of `source`; empty for sources the sender decides.
    virtual std::vector<SourceFormat> formats(const SourceDescriptor& source) const = 0;
    virtual std::shared_ptr<ChannelStatsModel> statsModel(const Uuid& channel) = 0;
    virtual void addMediaFiles(const std::vector<std::filesystem::path>& files) = 0;
    virtual void showToast(const std::string& text) = 0;
    virtual void watchCamera(const std::string& identifier) = 0;
    /// Asks the channels showing the source with this key (empty: none) to capture their
    /// background.
    virtual void captureBackground(const std::string& sourceKey) = 0;

    /// Called after the settings, sources or scanning state changed.
    CallbackList<> changed;
};

/// Asks the user for media files; nothing when the dialog is dismissed.
using MediaFileDialog =
    std::function<std::optional<std::vector<std::filesystem::path>>(QWidget* parent, const std::string& message)>;
/// The modal QFileDialog: several existing files, no folders.
std::optional<std::vector<std::filesystem::path>> chooseMediaFiles(QWidget* parent, const std::string& message);

/// The application's binding to one channel of an AppState that lives on its own main queue.
/// Every read of the state is a sync() into that queue (a copy, as the window's own reads);
/// every write and action is queued there without waiting, so reads made after a write see
/// it. The state's `changed`, called on the main queue, is carried to `changed` on the GUI
/// thread and dropped once the binding is gone. Formats come from SourceFormatCache::shared(),
/// statistics from StatsStore::shared(); a capture request is posted from the main queue on
/// NotificationCenter::shared(), so no channel lock is taken on the GUI thread, and a camera
/// watch is handed to SystemStatus::shared() on its own queue.
class AppStateChannelBinding : public ChannelPanelBinding {
public:
    /// Null when the state has no channel `channel`.
    static std::shared_ptr<AppStateChannelBinding> make(std::shared_ptr<AppState> state, const Uuid& channel);
    AppStateChannelBinding(std::shared_ptr<AppState> state, AppState::Binding channel);
    ~AppStateChannelBinding() override;

    ChannelSettings settings() const override;
    void write(const ChannelSettings& settings) override;
    std::vector<SourceDescriptor> sources() const override;
    bool isScanning() const override;
    void rescanSources() override;
    std::vector<SourceFormat> formats(const SourceDescriptor& source) const override;
    std::shared_ptr<ChannelStatsModel> statsModel(const Uuid& channel) override;
    void addMediaFiles(const std::vector<std::filesystem::path>& files) override;
    void showToast(const std::string& text) override;
    void watchCamera(const std::string& identifier) override;
    void captureBackground(const std::string& sourceKey) override;

private:
    template <class F>
    auto read(F&& work) const;

    std::shared_ptr<AppState> m_state;
    AppState::Binding m_channel;
    CallbackList<>::Id m_observer;
    /// Reports carried to the GUI thread run only while this lives.
    QObject m_guard;
};

}  // namespace veltrin::ui
