#pragma once
// Private connections to the D-Bus buses, shared by the control listener and the idle
// inhibition. A private connection is ours alone: closing it ends what the bus tied to it
// (a name, an inhibition), which a shared libdbus connection would not.
//
// Errors: each opener gives null with the reason in `whyNot`; the callers decide how often
// to log it.

#include <dbus/dbus.h>

#include <string>

namespace veltrin {

/// The session bus, or null. Without a named bus (no address and no per-user socket) it
/// does not ask libdbus, which would launch a bus of its own that outlives the process.
DBusConnection* openSessionBus(std::string& whyNot);
/// The system bus (DBUS_SYSTEM_BUS_ADDRESS, else the well-known socket), or null.
DBusConnection* openSystemBus(std::string& whyNot);
/// Closes and releases a connection from either opener.
void closeBus(DBusConnection* connection);

}  // namespace veltrin
