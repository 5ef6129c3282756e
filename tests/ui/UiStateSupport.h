#pragma once
// The application state the window's tests run over: on the given manual queues, with no
// sources, models, plug-in installer or control bus.

#include <memory>

#include "base/SerialQueue.h"
#include "channel/AppState.h"

namespace veltrin::ui::test {

inline std::shared_ptr<AppState> makeTestState(std::shared_ptr<SerialQueue> mainQueue,
                                               std::shared_ptr<SerialQueue> workQueue) {
    AppState::Environment environment;
    environment.mainQueue = std::move(mainQueue);
    environment.workQueue = std::move(workQueue);
    environment.installPlugin = [] {};
    environment.discoverSources = [] { return std::vector<SourceDescriptor>{}; };
    environment.listModels = [] { return std::vector<MatteModelDescriptor>{}; };
    environment.listenForControl = false;
    return AppState::create(std::move(environment));
}

}  // namespace veltrin::ui::test
