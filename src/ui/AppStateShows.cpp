/*
 * Carries the show commands' reads and writes to the shared application state and its channel
 * manager, holding the caller until the main queue has done the work. What goes back to the caller
 * is copied out during that queue turn, so no reference into the live state escapes. Replacing the
 * settings or the selection also runs the change callbacks before the call returns.
 */
#include "ui/AppStateShows.h"

#include "base/SerialQueue.h"
#include "channel/AppState.h"
#include "channel/ChannelManager.h"
#include "pipeline/SyncClock.h"

namespace veltrin::ui {

AppStateShows::AppStateShows(std::shared_ptr<AppState> state) : m_state(std::move(state)) {}

const AppSettings& AppStateShows::settings() const {
    m_state->mainQueue()->sync([&] { m_copy = m_state->settings; });
    return m_copy;
}

void AppStateShows::setSettings(const AppSettings& settings) {
    m_state->mainQueue()->sync([&] {
        m_state->settings = settings;
        // Emptied before callAll(), so the callbacks do not meet the new settings beside entries
        // left from the old ones.
        m_state->sourcesSetAside.clear();
        m_state->changed.callAll();
    });
}

void AppStateShows::setToast(const std::string& text) {
    m_state->mainQueue()->sync([&] { m_state->setToast(text); });
}

void AppStateShows::setSelectedChannelID(std::optional<Uuid> id) {
    m_state->mainQueue()->sync([&] {
        m_state->selectedChannelID = id;
        m_state->changed.callAll();
    });
}

void AppStateShows::cancelPersistTask() {
    m_state->mainQueue()->sync([&] { m_state->cancelPendingSave(); });
}

// The clock is one shared object outside the application state, so this call takes no turn on the
// main queue.
void AppStateShows::setSyncClockShared(bool on) { SyncClock::shared().setShared(on); }

void AppStateShows::saveSettings() {
    m_state->mainQueue()->sync([&] { m_state->saveNow(); });
}

std::vector<std::pair<Uuid, SourceDescriptor>> AppStateShows::sourcesSetAside() const {
    std::vector<std::pair<Uuid, SourceDescriptor>> sources;
    m_state->mainQueue()->sync([&] { sources = m_state->sourcesSetAside; });
    return sources;
}

std::unique_ptr<ManagerShows> ManagerShows::ofState(const std::shared_ptr<AppState>& state) {
    std::shared_ptr<ChannelManager> manager;
    state->mainQueue()->sync([&] { manager = state->manager; });
    if (!manager) return nullptr;
    // The constructor is private, where std::make_unique cannot reach it; with the null check
    // above, an adapter always holds a manager.
    return std::unique_ptr<ManagerShows>(new ManagerShows(state, std::move(manager)));
}

ManagerShows::ManagerShows(std::shared_ptr<AppState> state, std::shared_ptr<ChannelManager> manager)
    : m_state(std::move(state)), m_manager(std::move(manager)) {}

void ManagerShows::syncChannels(const std::vector<ChannelSettings>& channels) {
    m_state->mainQueue()->sync([&] { m_manager->syncChannels(channels); });
}

void ManagerShows::apply(const HotkeySettings& settings, size_t channelCount) {
    m_state->mainQueue()->sync([&] { m_manager->hotkeys().apply(settings, int(channelCount)); });
}

}  // namespace veltrin::ui
