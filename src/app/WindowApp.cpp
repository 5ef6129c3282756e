#include "app/WindowApp.h"

#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdlib>

#include "app/HeadlessApp.h"
#include "base/SerialQueue.h"
#include "channel/AppState.h"
#include "channel/ChannelManager.h"
#include "settings/ShowActions.h"
#include "ui/AppStateShows.h"
#include "ui/ChannelPanelBinding.h"
#include "ui/MainWindow.h"
#include "ui/SettingsPanel.h"

namespace veltrin {
namespace {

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

    auto mainQueue = std::make_shared<SerialQueue>("com.ordwell.veltrin.state");
    const std::shared_ptr<AppState> state = startApplication(mainQueue);
    if (show) {
        ui::AppStateShows shows(state);
        GivenPath panels(*show);
        const auto manager = ui::ManagerShows::ofState(state);
        ShowActions::open(shows, manager.get(), panels);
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
