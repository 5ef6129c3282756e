#include "app/WindowApp.h"

#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdlib>
#include <functional>

#include "app/HeadlessApp.h"
#include "base/SerialQueue.h"
#include "channel/AppState.h"
#include "channel/ChannelManager.h"
#include "ui/ChannelPanelBinding.h"
#include "ui/MainWindow.h"
#include "ui/SettingsPanel.h"

namespace veltrin {

namespace {

// Qt ends the process with exit() from inside the event loop when the X server goes away.
// The quit's own end below then never runs, and the static destructors would run under the
// channels' threads: this handler writes what a quit writes and leaves before them.
std::function<void()> g_endOnExit;  // set while the event loop runs

void endOnExit() {
    if (!g_endOnExit) return;
    const auto end = std::move(g_endOnExit);
    g_endOnExit = nullptr;
    end();
    _exit(1);
}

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

    auto running = startWindowApplication(show);
    g_endOnExit = [&running] { endApplication(running.mainQueue, *running.state, "exit() giữa vòng sự kiện"); };
    std::atexit(endOnExit);
    const int result = application.exec();
    g_endOnExit = nullptr;
    running.window.reset();
    endApplication(running.mainQueue, *running.state, "cửa sổ đóng");
    // The channels are not stopped at the end, as in the headless run.
    _exit(result);
}

WindowApplication startWindowApplication(const std::optional<std::filesystem::path>& show) {
    WindowApplication running;
    running.mainQueue = std::make_shared<SerialQueue>("com.ordwell.veltrin.state");
    running.state = startApplication(running.mainQueue, show);
    ui::MainWindow::Environment environment;
    environment.makePanel = [state = running.state](const Uuid& channel, QWidget* parent) -> QWidget* {
        auto binding = ui::AppStateChannelBinding::make(state, channel);
        return binding ? ui::SettingsPanel::make(std::move(binding), parent) : nullptr;
    };
    environment.showInPanel = [state = running.state](QWidget* panel, const Uuid& channel) {
        return ui::SettingsPanel::show(panel, ui::AppStateChannelBinding::make(state, channel));
    };
    running.window = std::make_unique<ui::MainWindow>(running.state, std::move(environment));
    running.window->setWindowTitle(QString::fromUtf8(AppState::productName));
    running.window->resize(1280, 760);
    running.window->show();
    return running;
}

}  // namespace veltrin
