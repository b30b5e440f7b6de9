/*
 * Turns GLib failures into the program's Error and opens private bus connections, where a session
 * bus that cannot be found or reached gives an empty optional, not an error.
 */
#include "platform/gdbus.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quenlo::platform::gdbus {

// A null `raw` still yields an error. The Error is built before g_error_free, since the message
// belongs to `raw`.
Error take_error(GError* raw) {
  if (!raw) return Error::msg("unknown D-Bus error");
  g_dbus_error_strip_remote_error(raw);
  Error error = Error::msg(raw->message);
  g_error_free(raw);
  return error;
}

Result<Owned<GDBusConnection>> connect(const char* address) {
  // The message-bus flag makes GLib say Hello to the bus while connecting, which is what gives the
  // connection its unique name.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GError* raw = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &raw);
  if (!connection) return fail(take_error(raw));
  return Owned<GDBusConnection>(connection);
}

namespace {

// Whether a session bus can be found without GLib starting one of its own
// (its autolaunch would spawn dbus-launch).
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime_dir || !*runtime_dir) return false;
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be checked counts as no bus.
  return std::filesystem::exists(std::filesystem::path(runtime_dir) / "bus", ec);
}

}  // namespace

Result<std::optional<Owned<GDBusConnection>>> connect_session_bus() {
  using Connection = Owned<GDBusConnection>;
  if (!session_bus_known()) return std::optional<Connection>();
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (!address) {
    g_clear_error(&raw);
    return std::optional<Connection>();
  }
  Result<Connection> connection = connect(address);
  // GLib hands over the address string, so it is freed here, after connect() has used it.
  g_free(address);
  // A stale address is no bus at all.
  if (!connection) {
    ignore_error(connection, "no bus to reach");
    return std::optional<Connection>();
  }
  return std::optional<Connection>(std::move(*connection));
}

}  // namespace quenlo::platform::gdbus
