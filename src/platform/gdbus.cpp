#include "platform/gdbus.hpp"

namespace quenlo::platform::gdbus {

Error take_error(GError* raw) {
  if (!raw) return Error::msg("unknown D-Bus error");
  g_dbus_error_strip_remote_error(raw);
  Error error = Error::msg(raw->message);
  g_error_free(raw);
  return error;
}

Result<Owned<GDBusConnection>> connect(const char* address) {
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GError* raw = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &raw);
  if (!connection) return fail(take_error(raw));
  return Owned<GDBusConnection>(connection);
}

}  // namespace quenlo::platform::gdbus
