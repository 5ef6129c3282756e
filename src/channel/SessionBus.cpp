/*
 * Opens private libdbus connections and closes them again. Both openers end in openBus(), which
 * turns a libdbus error into whyNot; the session one first checks that a bus is there to join.
 */
#include "channel/SessionBus.h"

#include <cstdlib>
#include <filesystem>

namespace veltrin {

namespace {

bool sessionBusNamed() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    // With the error overload a failed lookup counts as no socket instead of throwing.
    return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", error);
}

DBusConnection* openBus(DBusBusType type, std::string& whyNot) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_bus_get_private(type, &error);
    if (!connection) {
        whyNot = error.message ? error.message : "?";
        dbus_error_free(&error);
        return nullptr;
    }
    // Bus connections by default end the process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    return connection;
}

}  // namespace

DBusConnection* openSessionBus(std::string& whyNot) {
    if (!sessionBusNamed()) {
        whyNot = "DBUS_SESSION_BUS_ADDRESS unset";
        return nullptr;
    }
    return openBus(DBUS_BUS_SESSION, whyNot);
}

DBusConnection* openSystemBus(std::string& whyNot) { return openBus(DBUS_BUS_SYSTEM, whyNot); }

void closeBus(DBusConnection* connection) {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

}  // namespace veltrin
