#pragma once
// What the settings panel needs of the application: the selected channel's settings (read,
// and replaced in one write), the discovered sources and their rescan, the camera formats,
// the channel's statistics, the media library, the toast and the camera watch. The panel
// holds one of these; AppStateChannelBinding is the application's, tests use a fake.
//
// Threads: GUI thread only.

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

    /// Called after the settings, sources or scanning state changed.
    CallbackList<> changed;
};

/// Asks the user for media files; nothing when the dialog is dismissed.
using MediaFileDialog =
    std::function<std::optional<std::vector<std::filesystem::path>>(QWidget* parent, const std::string& message)>;
/// The modal QFileDialog: several existing files, no folders.
std::optional<std::vector<std::filesystem::path>> chooseMediaFiles(QWidget* parent, const std::string& message);

/// The application's binding: writes through AppState (the running channel and the delayed
/// save), formats from SourceFormatCache::shared(), statistics from StatsStore::shared().
class AppStateChannelBinding : public ChannelPanelBinding {
public:
    AppStateChannelBinding(std::shared_ptr<AppState> state, AppState::Binding channel);
    ~AppStateChannelBinding() override;

    ChannelSettings settings() const override { return m_channel.get(); }
    void write(const ChannelSettings& settings) override { m_channel.set(settings); }
    std::vector<SourceDescriptor> sources() const override { return m_state->sources; }
    bool isScanning() const override { return m_state->isScanning; }
    void rescanSources() override { m_state->rescanSources(); }
    std::vector<SourceFormat> formats(const SourceDescriptor& source) const override;
    std::shared_ptr<ChannelStatsModel> statsModel(const Uuid& channel) override;
    void addMediaFiles(const std::vector<std::filesystem::path>& files) override;
    void showToast(const std::string& text) override { m_state->setToast(text); }
    void watchCamera(const std::string& identifier) override;

private:
    std::shared_ptr<AppState> m_state;
    AppState::Binding m_channel;
    CallbackList<>::Id m_observer;
};

}  // namespace veltrin::ui
