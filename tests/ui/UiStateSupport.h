#pragma once
// The application state the window's tests run over: on the given manual queues, with no
// sources, models, plug-in installer or control bus; and a rig that owns such a state with
// its queues, its settings in a temporary folder, and runs both queues and Qt's events.

#include <QCoreApplication>
#include <memory>
#include <type_traits>

#include "base/SerialQueue.h"
#include "channel/AppState.h"
#include "support/TempDir.h"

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

/// A base of window fixtures: the settings folder is redirected before the state loads.
class ManualStateRig {
protected:
    /// Runs the state's queues and the window's posted updates until nothing is left.
    void settle() {
        for (int i = 0; i < 20; ++i) {
            while (mainQueue->runUntilIdle() + workQueue->runUntilIdle() > 0) {}
            QCoreApplication::processEvents();
        }
    }

    /// Runs `work` on the state; a change is settled, a read returns its value.
    template <class F>
    auto onState(F work) {
        using Result = decltype(work(*state));
        if constexpr (std::is_void_v<Result>) {
            mainQueue->sync([&] { work(*state); });
            settle();
        } else {
            Result result{};
            mainQueue->sync([&] { result = work(*state); });
            return result;
        }
    }

    veltrin::test::PathsRedirect paths;
    std::shared_ptr<SerialQueue> mainQueue =
        std::make_shared<SerialQueue>("test.main", nullptr, SerialQueue::Threading::manual);
    std::shared_ptr<SerialQueue> workQueue =
        std::make_shared<SerialQueue>("test.work", nullptr, SerialQueue::Threading::manual);
    std::shared_ptr<AppState> state = makeTestState(mainQueue, workQueue);
};

}  // namespace veltrin::ui::test
