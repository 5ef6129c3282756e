#pragma once
// The HID key monitor's real backend: keyboard-like evdev nodes (udev's ID_INPUT_KEYBOARD or
// ID_INPUT_KEY), found at open and followed with a udev monitor as they come and go. Nodes are
// only read, never grabbed, so every key still reaches the program in front.
//
// Access: granted when a keyboard node opens, denied when the opens fail for want of
// permission (the user belongs in the "input" group), unknown when no keyboard node exists.
//
// Threads: one reader thread, started by open(), reads udev and every node; values and device
// changes are posted to the main queue. The destructor stops and joins the thread.
//
// Errors: a node that fails a read (unplugged mid-read, ENODEV) is closed and announced as
// removed once; it never turns into a loop of errors.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "channel/EvdevKeyTable.h"
#include "channel/HIDInputBackend.h"

struct input_event;

namespace veltrin {

class EvdevInputBackend final : public HIDInputBackend {
public:
    EvdevInputBackend();
    ~EvdevInputBackend() override;

    HIDAccess checkAccess() override;
    int open(std::shared_ptr<SerialQueue> mainQueue, Callbacks callbacks) override;

    enum class Drain { keep, drop };
    /// Reads one node's pending events through `next` (libevdev_next_event's contract: flags
    /// in, a status out) and hands key values to `emit`. Answers drop when the node failed.
    static Drain drain(const std::function<int(unsigned flags, input_event& event)>& next,
                       EvdevKeyTranslator& translator,
                       const std::function<void(const EvdevKeyTranslator::KeyValue&)>& emit);

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

}  // namespace veltrin
