#pragma once
// A short read of the application state from the GUI thread: `work` runs on the state queue
// (inline when already there) and its result, if any, comes back by value. The GUI thread
// waits for it, so the work is kept to short reads and stores; dialogs never run inside. The
// window reaches the state through its CoreBridge, which reads this way.

#include <type_traits>

#include "base/SerialQueue.h"
#include "channel/AppState.h"

namespace veltrin::ui {

template <class F>
auto withState(AppState& state, F&& work) {
    using Result = decltype(work(state));
    if constexpr (std::is_void_v<Result>) {
        state.mainQueue()->sync([&] { work(state); });
    } else {
        Result result{};
        state.mainQueue()->sync([&] { result = work(state); });
        return result;
    }
}

}  // namespace veltrin::ui
