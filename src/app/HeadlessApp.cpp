#include "app/HeadlessApp.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "app/AppBootstrap.h"
#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "channel/AppState.h"
#include "channel/HIDKeyMonitor.h"
#include "diagnostics/DiagnosticsLog.h"
#include "settings/SettingsStore.h"

namespace veltrin {

namespace {

int g_signalPipe[2] = {-1, -1};

void onQuitSignal(int signal) {
    const int saved = errno;
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t written = write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

/// The quit signals become a byte on a pipe, whichever thread they land on.
bool installQuitSignals() {
    if (pipe2(g_signalPipe, O_CLOEXEC) != 0) return false;
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

int waitForQuitSignal() {
    char byte = 0;
    while (true) {
        const ssize_t n = read(g_signalPipe[0], &byte, 1);
        if (n == 1) return byte;
        if (n < 0 && errno == EINTR) continue;
        return 0;
    }
}

/// Blocks from this size up are mapped on their own and returned to the system when freed.
constexpr int largeBlockBytes = 1 << 20;

}  // namespace

int installQuitSignalPipe() { return installQuitSignals() ? g_signalPipe[0] : -1; }

std::shared_ptr<AppState> startApplication(const std::shared_ptr<SerialQueue>& mainQueue,
                                           const std::optional<std::filesystem::path>& show) {
    // Pictures (a 720p frame is 3.6 MB) are allocated and freed on many threads. By default
    // glibc raises its mapping threshold past the first large block freed, after which every
    // such block comes from the allocating thread's own arena and stays there once freed:
    // each of the dozens of arenas keeps its own frames, and the resident size of a show
    // with four channels grew by hundreds of megabytes over minutes while the memory in use
    // stayed flat. A fixed threshold keeps large blocks mapped and gives them back when freed.
    mallopt(M_MMAP_THRESHOLD, largeBlockBytes);
    // Before anything makes the keyboard monitor: the hotkeys take its presses on the main
    // queue, and a monitor on a queue of its own would hand them over on another thread.
    HIDKeyMonitor::setSharedMainQueue(mainQueue);
    std::shared_ptr<AppState> state;
    mainQueue->sync([&] {
        AppState::Environment environment;
        environment.mainQueue = mainQueue;
        state = AppState::create(std::move(environment));
        AppBootstrap::Environment startup;
        startup.show = show;
        if (const char* hook = std::getenv("VELTRIN_TEST_STOP_BEFORE_BOOT_END")) {
            const bool crash = std::string_view(hook) == "abort";
            startup.beforeFinish = [crash] { crash ? std::abort() : void(raise(SIGSTOP)); };
        }
        AppBootstrap(state, std::move(startup)).run();
    });
    return state;
}

void endApplication(const std::shared_ptr<SerialQueue>& mainQueue, AppState& state, const std::string& reason) {
    mainQueue->sync([&] {
        // An edit still waiting for its delayed save, or a document whose save failed, is
        // written, as a quit would; when it still cannot be, the log says so.
        if (const auto unsaved = state.saveBeforeQuit()) {
            SystemLog::write("settings.json chưa lưu được khi thoát: " + *unsaved);
        }
        SettingsStore::endBoot();
    });
    SystemLog::write("kết thúc (" + reason + ")");
    DiagnosticsLog::shared().flush();
}

int runHeadless(const std::optional<std::filesystem::path>& show) {
    if (installQuitSignalPipe() < 0) {
        SystemLog::write("không cài được bộ xử lý SIGTERM/SIGINT");
        return 1;
    }
    auto mainQueue = std::make_shared<SerialQueue>("com.ordwell.veltrin.state");
    const std::shared_ptr<AppState> state = startApplication(mainQueue, show);
    const int signal = waitForQuitSignal();
    endApplication(mainQueue, *state, "tín hiệu " + std::to_string(signal));
    // The channels are not stopped at the end; nothing else needs tearing down.
    _exit(0);
}

}  // namespace veltrin
