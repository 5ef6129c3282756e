#pragma once
// A private PipeWire daemon for one test: its own runtime folder and a minimal configuration
// (a dummy driver, the link factory, and one test-pattern node that poses as a camera device), optionally with WirePlumber as session
// manager under its own D-Bus session. The test process is pointed at it through
// XDG_RUNTIME_DIR. Readiness is the daemon's socket appearing (polled, bounded); every
// process started here is ended by its id when the object goes, also when the test failed.
// A test may kill the daemon under its clients and start it again, as a desktop restarts it.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

extern char** environ;

namespace veltrin::test {

class PipeWireDaemon {
public:
    enum class SessionManager { none, wireplumber };

    explicit PipeWireDaemon(SessionManager manager) : m_managerKind(manager) {
        const auto& root = m_dir.path();
        for (const char* folder : {"run", "config", "state", "home"}) std::filesystem::create_directories(root / folder);
        ::chmod((root / "run").c_str(), 0700);
        {
            std::ofstream conf(root / "config" / "daemon.conf");
            conf << R"(context.properties = { core.daemon = true core.name = pipewire-0 support.dbus = false log.level = 1 }
context.spa-libs = { support.* = support/libspa-support videotestsrc = videotestsrc/libspa-videotestsrc }
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-spa-node-factory }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-access args = { } }
  { name = libpipewire-module-link-factory }
  { name = libpipewire-module-session-manager flags = [ ifexists nofail ] }
]
context.objects = [
  { factory = spa-node-factory args = { factory.name = support.node.driver node.name = Dummy-Driver
      node.group = pipewire.dummy priority.driver = 20000 } }
  { factory = adapter args = { factory.name = videotestsrc node.name = Test-Camera
      node.description = Test-Camera media.class = Video/Source device.id = 1 } }
]
)";
        }
        {
            // WirePlumber's Bluetooth monitor follows the seat through systemd-logind, and on a
            // machine without a systemd session (a container, a CI runner) that module fails
            // and takes WirePlumber down with it. A test has no Bluetooth: the monitor is off.
            std::filesystem::create_directories(root / "config" / "wireplumber" / "bluetooth.lua.d");
            std::ofstream off(root / "config" / "wireplumber" / "bluetooth.lua.d" / "80-veltrin-test.lua");
            off << "bluez_monitor.enabled = false\n";
        }
        const std::string run = (root / "run").string();
        m_env = {"XDG_RUNTIME_DIR=" + run,
                 "XDG_CONFIG_HOME=" + (root / "config").string(),
                 "XDG_STATE_HOME=" + (root / "state").string(),
                 "HOME=" + (root / "home").string(),
                 "PIPEWIRE_CONFIG_DIR=" + (root / "config").string()};
        m_runtime = std::make_unique<ScopedEnvironment>("XDG_RUNTIME_DIR", run.c_str());
        m_remote = std::make_unique<ScopedEnvironment>("PIPEWIRE_REMOTE", nullptr);
        m_runtimeDir = std::make_unique<ScopedEnvironment>("PIPEWIRE_RUNTIME_DIR", nullptr);
        m_ready = launch();
    }

    ~PipeWireDaemon() {
        end(m_manager, true);
        end(m_daemon, false);
    }

    bool ready() const { return m_ready; }
    /// The session manager (if any) is still running.
    bool managerAlive() const { return m_manager > 0 && ::waitpid(m_manager, nullptr, WNOHANG) == 0; }

    /// Kills the daemon at once (its clients see the connection break) and ends the session
    /// manager; the daemon's socket is gone afterwards.
    void kill() {
        end(m_manager, true);
        if (m_daemon > 0) {
            ::kill(m_daemon, SIGKILL);
            ::waitpid(m_daemon, nullptr, 0);
            m_daemon = -1;
        }
        std::error_code ignored;
        std::filesystem::remove(m_dir.path() / "run" / "pipewire-0", ignored);
        m_ready = false;
    }
    /// Starts the daemon (and session manager) again after kill(); true once it is ready.
    bool restart() {
        kill();
        m_ready = launch();
        return m_ready;
    }

private:
    bool launch() {
        const auto& root = m_dir.path();
        m_daemon = spawn({"pipewire", "-c", "daemon.conf"}, false);
        if (m_daemon <= 0) return false;
        if (!waitForSocket(root / "run" / "pipewire-0")) {
            std::fprintf(stderr, "PipeWireDaemon: the daemon's socket did not appear\n");
            return false;
        }
        if (m_managerKind == SessionManager::wireplumber) {
            m_manager = spawn({"dbus-run-session", "--", "wireplumber"}, true);
            if (m_manager <= 0) return false;
            if (!waitForClient("WirePlumber")) {
                std::fprintf(stderr, "PipeWireDaemon: WirePlumber did not join the daemon%s\n",
                             managerAlive() ? "" : " (it ended)");
                return false;
            }
        }
        return true;
    }

    pid_t spawn(const std::vector<std::string>& arguments, bool ownGroup) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            bool replaced = name == "PIPEWIRE_REMOTE" || name == "DBUS_SESSION_BUS_ADDRESS";
            for (const std::string& own : m_env) replaced = replaced || own.substr(0, own.find('=')) == name;
            if (!replaced) environment.push_back(text);
        }
        environment.insert(environment.end(), m_env.begin(), m_env.end());
        std::vector<char*> argv, envp;
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (ownGroup) {
            // dbus-run-session, its bus and WirePlumber share one group, ended together.
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        pid_t pid = 0;
        const int failed = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        if (failed) {
            std::fprintf(stderr, "PipeWireDaemon: cannot start %s: %s (scripts/setup installs it)\n", argv[0],
                         std::strerror(failed));
            return -1;
        }
        return pid;
    }

    bool waitForSocket(const std::filesystem::path& socket) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            if (std::filesystem::exists(socket, error)) return true;
            if (::waitpid(m_daemon, nullptr, WNOHANG) != 0) {
                m_daemon = -1;  // exited (and reaped): nothing to end
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

public:
    /// The daemon's objects of one type ("Node", "Client"), as pw-cli lists them.
    static std::string listing(const std::string& type) {
        std::string text;
        // A bound for a daemon that stopped answering, as generous as any wait of a test.
        const auto bound = std::chrono::duration_cast<std::chrono::seconds>(waitBound).count();
        const std::string command = "timeout " + std::to_string(bound) + " pw-cli ls " + type + " 2>/dev/null";
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            while (size_t read = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, read);
            const int status = ::pclose(pipe);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
                std::fprintf(stderr, "PipeWireDaemon: pw-cli (or timeout) is not installed (scripts/setup installs it)\n");
        }
        return text;
    }

private:
    // Polls the daemon's client list (bounded) until a client of that application has joined.
    bool waitForClient(const std::string& application) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline && managerAlive()) {
            if (listing("Client").find(application) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    static void end(pid_t& pid, bool group) {
        if (pid <= 0) return;
        ::kill(group ? -pid : pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(group ? -pid : pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid = -1;
    }

    const SessionManager m_managerKind;
    TempDir m_dir;
    std::vector<std::string> m_env;
    std::unique_ptr<ScopedEnvironment> m_runtime, m_remote, m_runtimeDir;
    pid_t m_daemon = -1;
    pid_t m_manager = -1;
    bool m_ready = false;
};

}  // namespace veltrin::test
