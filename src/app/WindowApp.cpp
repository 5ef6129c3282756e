#include "app/WindowApp.h"

#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdlib>

#include "app/HeadlessApp.h"
#include "base/SerialQueue.h"
#include "channel/AppState.h"
#include "channel/ChannelManager.h"
#include "pipeline/SyncClock.h"
#include "settings/ShowActions.h"
#include "ui/ChannelPanelBinding.h"
#include "ui/MainWindow.h"
#include "ui/SettingsPanel.h"

namespace veltrin {
namespace {

/// The show commands' view of the application state (main queue only).
class StateForShows : public ShowAppState {
public:
    explicit StateForShows(AppState& state) : m_state(state) {}
    const AppSettings& settings() const override { return m_state.settings; }
    void setSettings(const AppSettings& settings) override {
        m_state.settings = settings;
        m_state.changed.callAll();
    }
    void setToast(const std::string& text) override { m_state.setToast(text); }
    void setSelectedChannelID(std::optional<Uuid> id) override {
        m_state.selectedChannelID = id;
        m_state.changed.callAll();
    }
    void cancelPersistTask() override { m_state.cancelPendingSave(); }
    void setSyncClockShared(bool on) override { SyncClock::shared().setShared(on); }

private:
    AppState& m_state;
};

class ManagerForShows : public ShowChannelManager, public ShowHotkeyManager {
public:
    explicit ManagerForShows(ChannelManager& manager) : m_manager(manager) {}
    void syncChannels(const std::vector<ChannelSettings>& channels) override { m_manager.syncChannels(channels); }
    ShowHotkeyManager& hotkeys() override { return *this; }
    void apply(const HotkeySettings& settings, size_t channelCount) override {
        m_manager.hotkeys().apply(settings, int(channelCount));
    }

private:
    ChannelManager& m_manager;
};

/// The path given on the command line stands in for the open panel's choice.
class GivenPath : public ShowFilePanels {
public:
    explicit GivenPath(std::filesystem::path path) : m_path(std::move(path)) {}
    std::optional<std::filesystem::path> runSavePanel(const ShowSavePanelRequest&) override { return std::nullopt; }
    std::optional<std::filesystem::path> runOpenPanel(const ShowOpenPanelRequest&) override { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace

bool displayAvailable() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

int runWindow(int argc, char** argv, const std::optional<std::filesystem::path>& show) {
    QApplication application(argc, argv);
    application.setApplicationName(QString::fromUtf8(AppState::productName));

    const int quitFd = installQuitSignalPipe();
    std::optional<QSocketNotifier> quitNotifier;
    if (quitFd >= 0) {
        quitNotifier.emplace(quitFd, QSocketNotifier::Read);
        QObject::connect(&*quitNotifier, &QSocketNotifier::activated, &application, [&] {
            char byte = 0;
            [[maybe_unused]] const ssize_t n = read(quitFd, &byte, 1);
            application.quit();
        });
    }

    auto mainQueue = std::make_shared<SerialQueue>("com.ordwell.veltrin.main");
    const std::shared_ptr<AppState> state = startApplication(mainQueue);
    if (show) {
        mainQueue->sync([&] {
            StateForShows shows(*state);
            GivenPath panels(*show);
            std::optional<ManagerForShows> manager;
            if (state->manager) manager.emplace(*state->manager);
            ShowActions::open(shows, manager ? &*manager : nullptr, panels);
        });
    }

    int result = 0;
    {
        ui::MainWindow::Environment environment;
        environment.makePanel = [state](const Uuid& channel, QWidget* parent) -> QWidget* {
            auto binding = ui::AppStateChannelBinding::make(state, channel);
            return binding ? ui::SettingsPanel::make(std::move(binding), parent) : nullptr;
        };
        ui::MainWindow window(state, std::move(environment));
        window.setWindowTitle(QString::fromUtf8(AppState::productName));
        window.resize(1280, 760);
        window.show();
        result = application.exec();
    }
    endApplication(mainQueue, *state, "cửa sổ đóng");
    // The channels are not stopped at the end, as in the headless run.
    _exit(result);
}

}  // namespace veltrin
