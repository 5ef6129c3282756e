#include "app/WindowApp.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdlib>

#include "app/AppBootstrap.h"
#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "channel/AppState.h"
#include "channel/ChannelManager.h"
#include "diagnostics/DiagnosticsLog.h"
#include "pipeline/SyncClock.h"
#include "settings/SettingsStore.h"
#include "settings/ShowActions.h"
#include "ui/MainWindow.h"

namespace veltrin {
namespace {

int g_quitPipe[2] = {-1, -1};

void onQuitSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(g_quitPipe[1], &byte, 1);
    errno = saved;
}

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

    if (pipe2(g_quitPipe, O_CLOEXEC) == 0) {
        struct sigaction action {};
        action.sa_handler = onQuitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }
    QSocketNotifier quitNotifier(g_quitPipe[0], QSocketNotifier::Read);
    QObject::connect(&quitNotifier, &QSocketNotifier::activated, &application, [&] {
        char byte = 0;
        [[maybe_unused]] const ssize_t n = read(g_quitPipe[0], &byte, 1);
        application.quit();
    });

    auto mainQueue = std::make_shared<SerialQueue>("com.ordwell.veltrin.main");
    std::shared_ptr<AppState> state;
    mainQueue->sync([&] {
        AppState::Environment environment;
        environment.mainQueue = mainQueue;
        state = AppState::create(std::move(environment));
        AppBootstrap(state, {}).run();
        if (show) {
            StateForShows shows(*state);
            GivenPath panels(*show);
            std::optional<ManagerForShows> manager;
            if (state->manager) manager.emplace(*state->manager);
            ShowActions::open(shows, manager ? &*manager : nullptr, panels);
        }
    });

    int result = 0;
    {
        ui::MainWindow window(state, {});
        window.setWindowTitle(QString::fromUtf8(AppState::productName));
        window.resize(1280, 760);
        window.show();
        result = application.exec();
    }
    mainQueue->sync([&] {
        state->flushPendingSave();
        SettingsStore::endBoot();
    });
    SystemLog::write("kết thúc");
    DiagnosticsLog::shared().flush();
    // The channels are not stopped at the end, as in the headless run.
    _exit(result);
}

}  // namespace veltrin
