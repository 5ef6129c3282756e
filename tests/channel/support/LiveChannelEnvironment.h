#pragma once
// What a channel runs on in a show, for tests that start real channels on the real clock: the
// CPU renderer and a status board writing "outputs.json" into a test's folder (its queue is
// never run), without a VJ host, a device watcher or diagnostics lines.

#include <filesystem>
#include <memory>

#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "channel/Channel.h"
#include "render/CpuBackend.h"
#include "video/OutputStatusBoard.h"

namespace veltrin::test {

struct LiveChannelEnvironment {
    explicit LiveChannelEnvironment(const std::filesystem::path& folder)
        : boardQueue(std::make_shared<SerialQueue>("board", Clock::system(), SerialQueue::Threading::manual)),
          board({Clock::system(), boardQueue, [folder] { return folder / "outputs.json"; }, [] { return 0.0; }}) {
        environment.renderBackend = std::make_shared<CpuBackend>();
        environment.statusBoard = &board;
        environment.hostRunning = [] { return false; };
        environment.startDeviceWatcher = [] {};
        environment.diagnostics = [](const std::string&) {};
    }
    LiveChannelEnvironment(const LiveChannelEnvironment&) = delete;
    LiveChannelEnvironment& operator=(const LiveChannelEnvironment&) = delete;

    std::shared_ptr<SerialQueue> boardQueue;
    OutputStatusBoard board;
    Channel::Environment environment;
};

}  // namespace veltrin::test
