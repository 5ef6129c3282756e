#pragma once
// The show commands' view of the application: the save, save-as and open commands
// (ShowActions) reach the application state and the channel manager through these adapters.
//
// Threads: the show commands run on the GUI thread, where their file panels must run; the
// application state lives on its own main queue. Every call here therefore runs its work
// through that queue's sync() (inline when already on it), and settings() hands out a copy
// taken there, valid until the next call of settings().

#include <memory>

#include "settings/ShowActions.h"

namespace veltrin {
class AppState;
class ChannelManager;
}

namespace veltrin::ui {

class AppStateShows : public ShowAppState {
public:
    explicit AppStateShows(std::shared_ptr<AppState> state);
    const AppSettings& settings() const override;
    void setSettings(const AppSettings& settings) override;
    void setToast(const std::string& text) override;
    void setSelectedChannelID(std::optional<Uuid> id) override;
    void cancelPersistTask() override;
    void setSyncClockShared(bool on) override;
    void saveSettings() override;
    std::vector<std::pair<Uuid, SourceDescriptor>> sourcesSetAside() const override;

private:
    std::shared_ptr<AppState> m_state;
    mutable AppSettings m_copy;
};

class ManagerShows : public ShowChannelManager, public ShowHotkeyManager {
public:
    /// The adapter of the state's channel manager; null while start-up has not made one.
    static std::unique_ptr<ManagerShows> ofState(const std::shared_ptr<AppState>& state);

    void syncChannels(const std::vector<ChannelSettings>& channels) override;
    ShowHotkeyManager& hotkeys() override { return *this; }
    void apply(const HotkeySettings& settings, size_t channelCount) override;

private:
    ManagerShows(std::shared_ptr<AppState> state, std::shared_ptr<ChannelManager> manager);
    std::shared_ptr<AppState> m_state;
    std::shared_ptr<ChannelManager> m_manager;
};

}  // namespace veltrin::ui
