// The control notification over a real session bus. Each bus test runs this test binary
// again under dbus-run-session (a private bus that ends with the run), so no bus is assumed;
// inside, requests come from other processes (dbus-send, and a forked sender writing a{sv})
// and must reach AppState. Without a bus, the state works and control is logged off once.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include "channel/AppState.h"
#include "channel/ControlBus.h"
#include "support/LogCapture.h"
#include "support/PrivateBus.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace veltrin {
namespace {

using test::insidePrivateBus;
using test::rerunUnderPrivateBus;

class ControlBusTest : public ::testing::Test {
protected:
    std::shared_ptr<AppState> makeState() {
        AppState::Environment environment;
        environment.mainQueue = mainQueue;
        environment.workQueue = std::make_shared<SerialQueue>("test.work");
        environment.installPlugin = [] {};
        environment.listModels = [] { return std::vector<MatteModelDescriptor>{}; };
        return AppState::create(std::move(environment));
    }

    /// The next toast, written on the main queue; nothing after a 30 s guard.
    std::optional<std::string> nextToast(AppState& state, const std::function<void()>& send) {
        auto promise = std::make_shared<std::promise<std::string>>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        const auto id = state.changed.add([&state, promise, done] {
            if (state.toast && !done->exchange(true)) promise->set_value(*state.toast);
        });
        auto future = promise->get_future();
        send();
        std::optional<std::string> toast;
        if (future.wait_for(std::chrono::seconds(30)) == std::future_status::ready) toast = future.get();
        state.changed.remove(id);
        mainQueue->sync([&] { state.toast.reset(); });
        return toast;
    }

    test::PathsRedirect paths;
    std::shared_ptr<SerialQueue> mainQueue = std::make_shared<SerialQueue>("test.main");
};

TEST_F(ControlBusTest, RequestsFromOtherProcessesReachTheState) {
    if (!std::getenv(insidePrivateBus)) {
        EXPECT_TRUE(rerunUnderPrivateBus());
        return;
    }
    // The a{sv} sender is forked now, before the state's threads work: a child forked later
    // could inherit a lock another thread held at that moment and wait on it for ever.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::fflush(nullptr);
    const pid_t sender = fork();
    if (sender == 0) {
        close(go[1]);
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) _exit(2);
        _exit(ControlBus::send({{"camera", 1.0}, {"matte", true}, {"lowLatency", std::string("x")}}) ? 0 : 1);
    }
    close(go[0]);
    std::shared_ptr<AppState> state;
    mainQueue->sync([&] { state = makeState(); });
    std::string name;
    mainQueue->sync([&] {
        state->settings.channels[0].matteEnabled = true;
        name = state->settings.channels[0].name;
    });

    // dbus-send writes a dictionary of one value type.
    const auto fromDbusSend = nextToast(*state, [] {
        EXPECT_EQ(std::system("dbus-send --session --type=signal /com/ordwell/veltrin/control "
                              "com.ordwell.veltrin.Control.Request dict:string:int32:camera,1,matte,0"),
                  0);
    });
    ASSERT_TRUE(fromDbusSend.has_value());
    EXPECT_EQ(fromDbusSend->rfind("Resolume → " + name + ": ", 0), 0u) << *fromDbusSend;
    bool matte = true;
    mainQueue->sync([&] { matte = state->settings.channels[0].matteEnabled; });
    EXPECT_FALSE(matte);

    // The a{sv} form, from a forked sender; a refused value is dropped, the rest applies.
    const auto fromSender = nextToast(*state, [&] {
        EXPECT_EQ(write(go[1], "s", 1), 1);
        close(go[1]);
        int status = 0;
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(ended = waitpid(sender, &status, WNOHANG) == sender) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            kill(sender, SIGKILL);
            waitpid(sender, &status, 0);
            ADD_FAILURE() << "the sender did not end within 30 s";
        }
        EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    });
    ASSERT_TRUE(fromSender.has_value());
    mainQueue->sync([&] { matte = state->settings.channels[0].matteEnabled; });
    EXPECT_TRUE(matte);
    mainQueue->sync([&] { state.reset(); });
}

TEST_F(ControlBusTest, WithoutASessionBusTheStateWorks) {
    // Both an address that leads nowhere and no bus named at all (nothing is launched).
    test::ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltrin-no-bus");
    test::LogCapture log;
    {
        test::ScopedEnvironment unset("DBUS_SESSION_BUS_ADDRESS", nullptr);
        test::ScopedEnvironment runtime("XDG_RUNTIME_DIR", paths.root().c_str());
        EXPECT_EQ(ControlBus::listen([](ControlRequest) {}), nullptr);
    }
    std::shared_ptr<AppState> first, second;
    mainQueue->sync([&] {
        first = makeState();
        second = makeState();
        second->addChannel();
    });
    EXPECT_LE(log.linesContaining("D-Bus session bus"), 1u);
    EXPECT_EQ(second->settings.channels.size(), 2u);
    EXPECT_FALSE(ControlBus::send({{"camera", int64_t(1)}}));
    mainQueue->sync([&] {
        first.reset();
        second.reset();
    });
}

}  // namespace
}  // namespace veltrin
