#pragma once
// The start-up of the application, run once per process on the main queue after the test
// modes and the crash collection: the boot marker and safe mode, the channel manager, the
// channels from the settings, the hotkeys, five numbered log lines, and a late camera grant.
//
// Safe mode: a boot marker left by a start-up that never finished (a crash, a kill) means the
// last start died while opening sources; this start removes every channel's source, saves at
// once and tells the user. A normal end and SIGTERM/SIGINT remove the marker (endBoot());
// a crash or SIGKILL leaves it.
//
// A show given on the command line is opened before the channels are built, so the channels
// that start are the show's; after a start that died its sources are removed as well.
//
// Threads: run() and the grant's follow-up run on the main queue. Errors: a manager that
// cannot be made is logged and shown as a toast; the marker stays and no channel is built.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace veltrin {

class AppState;
class ChannelManager;

class AppBootstrap {
public:
    struct Environment {
        /// null: ChannelManager::create() on the state's main queue.
        std::function<std::shared_ptr<ChannelManager>(const std::shared_ptr<AppState>&)> makeManager;
        /// null: true. Camera access is per device node here; a channel that cannot open its
        /// camera waits for permission on its own.
        std::function<bool()> cameraAuthorized;
        /// Asks for camera access and answers on any thread; null: answers the status.
        std::function<void(std::function<void(bool)>)> requestCameraAccess;
        /// A show package to run instead of the settings document's channels ("veltrin SHOW").
        std::optional<std::filesystem::path> show;
        /// Called between building the channels and the last line (tests stop the process there).
        std::function<void()> beforeFinish;
    };

    AppBootstrap(std::shared_ptr<AppState> state, Environment environment);

    /// The start-up; later calls after one that made the manager do nothing. True when the
    /// manager exists afterwards.
    bool run();
    bool safeMode() const { return m_safeMode; }

private:
    std::shared_ptr<AppState> m_state;
    Environment m_environment;
    bool m_safeMode = false;
};

}  // namespace veltrin
