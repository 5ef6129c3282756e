#pragma once
// The application with its window: the state on its own main queue, the start-up, an
// optional show opened as a desktop's "open with" asks, then the window until it closes or
// SIGTERM/SIGINT arrives. A quit writes a waiting delayed save and ends the boot, as the
// headless run does, so the next start is not taken for a crashed one.
//
// Called after the test modes and the crash collection, before any QApplication exists.

#include <filesystem>
#include <memory>
#include <optional>

#include "ui/MainWindow.h"

namespace veltrin {

class AppState;
class SerialQueue;

struct WindowApplication {
    std::shared_ptr<SerialQueue> mainQueue;
    std::shared_ptr<AppState> state;
    std::unique_ptr<ui::MainWindow> window;
};

/// The running application as runWindow() makes it, without the event loop: the state on its
/// main queue, the start-up (opening `show`), and the window with the selected channel's
/// settings panel, shown. Needs the QApplication.
WindowApplication startWindowApplication(const std::optional<std::filesystem::path>& show);

int runWindow(int argc, char** argv, const std::optional<std::filesystem::path>& show);

/// True when a window can be shown: an X or Wayland display is named.
bool displayAvailable();

}  // namespace veltrin
