#pragma once
// The frame consumer (FrameConsumer.c) as a second process: started against the private
// daemon that the test process points at, polled while the test publishes, ended by its id
// when the object goes. Its one line of findings is kept for the test's messages.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace veltrin::test {

class FrameConsumerProcess {
public:
    /// Expects `frames` frames of node `node` whose first row is `top` and last row `bottom`
    /// (eight hex digits, B G R A); `link` when no session manager will link it.
    FrameConsumerProcess(const std::string& node, int frames, const std::string& top, const std::string& bottom,
                         bool link) {
        if (::pipe2(m_output, O_CLOEXEC) != 0) return;
        ::fcntl(m_output[0], F_SETFL, O_NONBLOCK);
        std::vector<std::string> arguments{VELTRIN_FRAME_CONSUMER, node, std::to_string(frames), top, bottom};
        if (link) arguments.push_back("--link");
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, m_output[1], STDOUT_FILENO);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(m_output[1]);
        m_output[1] = -1;
    }

    ~FrameConsumerProcess() {
        if (m_pid > 0 && !m_exited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_output[0] >= 0) ::close(m_output[0]);
    }

    bool started() const { return m_pid > 0; }

    /// True once the consumer has ended (its exit code is then in exitCode()).
    bool finished() {
        drain();
        if (m_pid <= 0 || m_exited) return true;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_exited = true;
            m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            drain();
        }
        return m_exited;
    }

    int exitCode() const { return m_exitCode; }
    /// "frames=N upright=N pts=N rising=0|1 width=W height=H formats=N"
    const std::string& findings() const { return m_findings; }

private:
    void drain() {
        char buffer[256];
        for (ssize_t n; m_output[0] >= 0 && (n = ::read(m_output[0], buffer, sizeof buffer)) > 0;)
            m_findings.append(buffer, size_t(n));
    }

    int m_output[2] = {-1, -1};
    pid_t m_pid = -1;
    bool m_exited = false;
    int m_exitCode = -1;
    std::string m_findings;
};

}  // namespace veltrin::test
