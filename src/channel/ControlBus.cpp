/*
 * Passes control requests between processes as D-Bus signals, with one connection for the listener
 * and a new one for each send. The sender packs the request map into an a{sv} argument, flushes it
 * to the bus and closes its connection. The listener registers a match rule, then starts a thread
 * that polls the bus socket together with a wake-up pipe, unpacks each matching signal into a map
 * and calls the handler. Its connection is closed only after that thread has been joined.
 */
#include "channel/ControlBus.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "base/SystemLog.h"
#include "base/ThreadGuard.h"
#include "channel/SessionBus.h"

namespace veltrin {

namespace {

// The bus forwards broadcast signals only when a rule asks for them. Messages addressed to the
// connection itself arrive regardless, so run() still checks the path, interface and member.
std::string matchRule() {
    return std::string("type='signal',path='") + ControlBus::objectPath + "',interface='" + ControlBus::interfaceName +
           "',member='" + ControlBus::memberName + "'";
}

// listen() and send() share the one flag, so only the first failure's reason is logged, whichever
// of them meets it.
void logNoBus(const char* reason) {
    static std::once_flag logged;
    std::call_once(logged, [&] {
        SystemLog::write(std::string("không có D-Bus session bus, bỏ qua điều khiển từ ngoài (") + reason + ")");
    });
}

/// A private connection to the session bus, or null (logged once per process).
DBusConnection* connectSessionBus() {
    std::string whyNot;
    DBusConnection* connection = openSessionBus(whyNot);
    if (!connection) logNoBus(whyNot.c_str());
    return connection;
}

/// One value (inside a variant or bare), or nothing for a type the request does not carry.
std::optional<ControlValue> readValue(DBusMessageIter* at) {
    // Starting as a copy of the outer position lets a bare value use the same switch. Only one
    // variant level is opened: a variant inside a variant ends in the default case.
    DBusMessageIter inner = *at;
    if (dbus_message_iter_get_arg_type(at) == DBUS_TYPE_VARIANT) dbus_message_iter_recurse(at, &inner);
    DBusBasicValue value{};
    switch (dbus_message_iter_get_arg_type(&inner)) {
    case DBUS_TYPE_BOOLEAN: dbus_message_iter_get_basic(&inner, &value); return ControlValue(value.bool_val != 0);
    case DBUS_TYPE_BYTE: dbus_message_iter_get_basic(&inner, &value); return ControlValue(int64_t(value.byt));
    case DBUS_TYPE_INT16: dbus_message_iter_get_basic(&inner, &value); return ControlValue(int64_t(value.i16));
    case DBUS_TYPE_UINT16: dbus_message_iter_get_basic(&inner, &value); return ControlValue(int64_t(value.u16));
    case DBUS_TYPE_INT32: dbus_message_iter_get_basic(&inner, &value); return ControlValue(int64_t(value.i32));
    case DBUS_TYPE_UINT32: dbus_message_iter_get_basic(&inner, &value); return ControlValue(int64_t(value.u32));
    case DBUS_TYPE_INT64: dbus_message_iter_get_basic(&inner, &value); return ControlValue(int64_t(value.i64));
    case DBUS_TYPE_UINT64:
        dbus_message_iter_get_basic(&inner, &value);
        // Values above 9223372036854775807 do not fit int64_t: 18446744073709551615 would turn
        // into -1, so it becomes a double of about 1.8e19, at the cost of its exact low digits.
        if (value.u64 > uint64_t(std::numeric_limits<int64_t>::max())) return ControlValue(double(value.u64));
        return ControlValue(int64_t(value.u64));
    case DBUS_TYPE_DOUBLE: dbus_message_iter_get_basic(&inner, &value); return ControlValue(value.dbl);
    // The pointer leads into the message, which run() releases after the handler; the std::string
    // copy lets the request outlive it.
    case DBUS_TYPE_STRING: dbus_message_iter_get_basic(&inner, &value); return ControlValue(std::string(value.str));
    default: return std::nullopt;
    }
}

/// The request of a Request signal; nothing when its argument is no dictionary with string
/// keys. a{sv} is the form; a dictionary of one basic type (a{si}, what dbus-send can write)
/// is read the same way.
std::optional<ControlRequest> readRequest(DBusMessage* message) {
    DBusMessageIter arguments;
    if (!dbus_message_iter_init(message, &arguments)) return std::nullopt;
    if (dbus_message_iter_get_arg_type(&arguments) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&arguments) != DBUS_TYPE_DICT_ENTRY) {
        return std::nullopt;
    }
    ControlRequest request;
    DBusMessageIter entries;
    dbus_message_iter_recurse(&arguments, &entries);
    for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&entries)) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&entries, &entry);
        if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        if (!dbus_message_iter_next(&entry)) continue;
        // With a repeated key the last readable value wins: camera=1 then camera=2 gives 2, while
        // an unreadable second value leaves the 1.
        if (auto value = readValue(&entry)) request.insert_or_assign(key, std::move(*value));
    }
    return request;
}

// False means libdbus could not append. The variant may then be left open, so the caller must
// discard the message, as send() does.
bool appendVariant(DBusMessageIter* entry, const ControlValue& value) {
    DBusMessageIter variant;
    auto open = [&](const char* signature) {
        return dbus_message_iter_open_container(entry, DBUS_TYPE_VARIANT, signature, &variant);
    };
    bool ok = false;
    if (const bool* b = std::get_if<bool>(&value)) {
        // libdbus reads a 32-bit dbus_bool_t through the pointer, so a C++ bool has to be widened
        // first.
        dbus_bool_t v = *b;
        ok = open("b") && dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &v);
    } else if (const int64_t* i = std::get_if<int64_t>(&value)) {
        dbus_int64_t v = *i;
        ok = open("x") && dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT64, &v);
    } else if (const double* d = std::get_if<double>(&value)) {
        ok = open("d") && dbus_message_iter_append_basic(&variant, DBUS_TYPE_DOUBLE, d);
    } else {
        const char* s = std::get<std::string>(value).c_str();
        ok = open("s") && dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &s);
    }
    return ok && dbus_message_iter_close_container(entry, &variant);
}

}  // namespace

struct ControlBus::Impl {
    DBusConnection* connection = nullptr;
    Handler handler;
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread thread;

    void run() {
        int fd = -1;
        if (!dbus_connection_get_unix_fd(connection, &fd)) return;
        while (!stopping.load()) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            // Timeout 0 because poll() has already done the waiting; blocking here would make the
            // thread deaf to the wake-up pipe.
            if (!dbus_connection_read_write(connection, 0)) return;  // disconnected
            // Emptied completely, because poll() reports bytes on the socket, not messages libdbus
            // has already queued; one left behind would wait for later traffic.
            while (DBusMessage* message = dbus_connection_pop_message(connection)) {
                if (dbus_message_is_signal(message, interfaceName, memberName) &&
                    dbus_message_has_path(message, objectPath)) {
                    if (auto request = readRequest(message)) {
                        handler(std::move(*request));
                    } else {
                        SystemLog::write("điều khiển D-Bus bỏ qua: tham số không phải a{sv}");
                    }
                }
                dbus_message_unref(message);
            }
            // A closed socket stays ready, so polling it again would spin.
            if (!dbus_connection_get_is_connected(connection)) return;
        }
    }
};

std::unique_ptr<ControlBus> ControlBus::listen(Handler handler) {
    DBusConnection* connection = connectSessionBus();
    if (!connection) return nullptr;
    DBusError error;
    dbus_error_init(&error);
    // With an error argument this waits for the bus's reply, so a refused rule is known before the
    // thread exists.
    dbus_bus_add_match(connection, matchRule().c_str(), &error);
    if (dbus_error_is_set(&error)) {
        SystemLog::write(std::string("D-Bus match: ") + (error.message ? error.message : "?"));
        dbus_error_free(&error);
        closeBus(connection);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    if (pipe2(impl->wake, O_CLOEXEC) != 0) {
        closeBus(connection);
        return nullptr;
    }
    impl->connection = connection;
    impl->handler = std::move(handler);
    // Moving the unique_ptr leaves the Impl at the same address, so the thread's raw pointer holds
    // until the destructor has joined it.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { runGuarded("control bus thread", [raw] { raw->run(); }); });
    return std::unique_ptr<ControlBus>(new ControlBus(std::move(impl)));
}

ControlBus::ControlBus(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// The order matters: flag and byte wake the thread, the join waits out a handler call in progress,
// and only then are the descriptors and the connection it used closed. It must not run inside the
// handler, which would be joining its own thread.
ControlBus::~ControlBus() {
    m_impl->stopping = true;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(m_impl->wake[1], &byte, 1);
    m_impl->thread.join();
    close(m_impl->wake[0]);
    close(m_impl->wake[1]);
    closeBus(m_impl->connection);
}

// True means the signal was queued and flushed, not that a listener received it. An empty request
// still goes out, as an empty dictionary.
bool ControlBus::send(const ControlRequest& request) {
    DBusConnection* connection = connectSessionBus();
    if (!connection) return false;
    DBusMessage* message = dbus_message_new_signal(objectPath, interfaceName, memberName);
    bool ok = message != nullptr;
    if (ok) {
        DBusMessageIter arguments, dictionary;
        dbus_message_iter_init_append(message, &arguments);
        ok = dbus_message_iter_open_container(&arguments, DBUS_TYPE_ARRAY, "{sv}", &dictionary);
        for (const auto& [key, value] : request) {
            if (!ok) break;
            DBusMessageIter entry;
            const char* name = key.c_str();
            ok = dbus_message_iter_open_container(&dictionary, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
                 dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &name) && appendVariant(&entry, value) &&
                 dbus_message_iter_close_container(&dictionary, &entry);
        }
        ok = ok && dbus_message_iter_close_container(&arguments, &dictionary) &&
             dbus_connection_send(connection, message, nullptr);
        // Sending may only queue the message; closing without the flush could lose it.
        if (ok) dbus_connection_flush(connection);
    }
    if (message) dbus_message_unref(message);
    closeBus(connection);
    return ok;
}

}  // namespace veltrin
