#pragma once
// A private X server for the tests: Xvfb on a display number it picks itself
// (-displayfd), so tests never assume a display and never collide with another server.
// The server ends with the object. Tests that press keys use XTest on it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace veltrin::test {

class XvfbServer {
public:
    XvfbServer() {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            const int writeFd = dup(pipeFds[1]);  // not close-on-exec: Xvfb writes the number here
            const int devNull = ::open("/dev/null", O_WRONLY);
            if (devNull >= 0) {
                dup2(devNull, STDOUT_FILENO);
                dup2(devNull, STDERR_FILENO);
            }
            const std::string fdText = std::to_string(writeFd);
            execlp("Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-nolisten", "tcp", "-screen", "0", "320x240x24",
                   "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipeFds[1]);
        if (m_pid < 0) {
            close(pipeFds[0]);
            return;
        }
        // The server writes its display number once it accepts connections.
        std::string number;
        pollfd readable{pipeFds[0], POLLIN, 0};
        while (poll(&readable, 1, 20000) > 0) {
            char c = 0;
            if (read(pipeFds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(pipeFds[0]);
        if (!number.empty()) {
            m_display = ":" + number;
            return;
        }
        // An ended server has closed the pipe; it is reaped within moments.
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 100 && (ended = waitpid(m_pid, &status, WNOHANG)) == 0; ++i) usleep(10000);
        if (ended == m_pid) {
            m_pid = -1;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
                std::fprintf(stderr, "XvfbServer: Xvfb is not installed (scripts/setup installs it)\n");
            else
                std::fprintf(stderr, "XvfbServer: Xvfb ended before it took connections\n");
        } else {
            std::fprintf(stderr, "XvfbServer: Xvfb did not take connections within 20 s\n");
        }
    }
    ~XvfbServer() {
        // A child forked by a test that leaves through exit() does not end its parent's server.
        if (m_pid > 0 && getpid() == m_owner) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    /// ":N", or empty when the server did not start.
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    pid_t m_owner = getpid();
    std::string m_display;
};

}  // namespace veltrin::test
