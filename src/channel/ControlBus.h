#pragma once
// The control notification sent from outside the system (a VJ host's plug-in, a script):
// a D-Bus session signal on the object path /com/ordwell/veltrin/control, interface
// com.ordwell.veltrin.Control, member Request, with one a{sv} argument holding the request's
// keys ("camera", "matte", "lowLatency"). Any process on the session bus may send it, so the
// listener only converts values: booleans, integers, doubles and strings come through as they
// are, every other type is dropped; the receiver checks types and ranges before use.
//
// Threads: the listener reads the bus on a thread of its own and calls the handler there;
// the handler moves the request to its own queue. Destroying the listener ends the thread
// (it waits on the bus socket and a wake-up pipe, so it costs nothing while idle).
//
// Errors: without a session bus listen() gives null and writes one system-log line per
// process; the rest of the application works without control.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace veltrin {

using ControlValue = std::variant<bool, int64_t, double, std::string>;
using ControlRequest = std::map<std::string, ControlValue>;

class ControlBus {
public:
    static constexpr const char* objectPath = "/com/ordwell/veltrin/control";
    static constexpr const char* interfaceName = "com.ordwell.veltrin.Control";
    static constexpr const char* memberName = "Request";

    using Handler = std::function<void(ControlRequest)>;

    /// Listens on the session bus; null (logged once) when there is none.
    static std::unique_ptr<ControlBus> listen(Handler handler);
    /// Sends one request on the session bus; false when there is none.
    static bool send(const ControlRequest& request);
    ~ControlBus();
    ControlBus(const ControlBus&) = delete;
    ControlBus& operator=(const ControlBus&) = delete;

    struct Impl;

private:
    explicit ControlBus(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace veltrin
