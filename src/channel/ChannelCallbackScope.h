#pragma once
// Marks the code of a channel that runs on another component's thread (a source's delivery
// thread, a notification's posting thread) for as long as it may hold the channel, so that a
// last reference let go there hands the channel's teardown to its own work queue.
// Internal to the channel library.

namespace veltrin {

class ChannelCallbackScope {
public:
    ChannelCallbackScope() { ++depth(); }
    ~ChannelCallbackScope() { --depth(); }
    ChannelCallbackScope(const ChannelCallbackScope&) = delete;
    ChannelCallbackScope& operator=(const ChannelCallbackScope&) = delete;

    static bool active() { return depth() > 0; }

private:
    static int& depth() {
        thread_local int value = 0;
        return value;
    }
};

}  // namespace veltrin
