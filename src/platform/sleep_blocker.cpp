#include "platform/sleep_blocker.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

namespace quenlo::platform {

namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, GObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};

// The error's text, the D-Bus error name left out of it; frees the error.
Error take_error(GError* raw) {
  if (!raw) return Error::msg("unknown D-Bus error");
  g_dbus_error_strip_remote_error(raw);
  Error error = Error::msg(raw->message);
  g_error_free(raw);
  return error;
}

// A private connection, closed when the call is done: the shared system-bus
// connection would end the process if the bus went away.
Result<Owned<GDBusConnection>> connect_system_bus() {
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
  if (!address) return fail(take_error(raw));
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &raw);
  g_free(address);
  if (!connection) return fail(take_error(raw));
  return Owned<GDBusConnection>(connection);
}

}  // namespace

Result<SleepBlocker> SleepBlocker::acquire(std::string_view who, std::string_view why) {
  auto connection = TRY(connect_system_bus());
  const std::string who_text(who);
  const std::string why_text(why);
  GError* raw = nullptr;
  GUnixFDList* received = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", "idle", who_text.c_str(), why_text.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kCallTimeout.count()), nullptr, &received, nullptr, &raw);
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  Owned<GUnixFDList> fds(received);
  if (!reply) return fail(take_error(raw));
  std::unique_ptr<GVariant, VariantUnref> answer(reply);
  gint32 index = -1;
  g_variant_get(answer.get(), "(h)", &index);
  if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get()))
    return fail("logind answered Inhibit without a descriptor");
  const int fd = g_unix_fd_list_get(fds.get(), index, &raw);
  if (fd < 0) return fail(take_error(raw));
  return SleepBlocker(fd);
}

SleepBlocker::SleepBlocker(SleepBlocker&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SleepBlocker& SleepBlocker::operator=(SleepBlocker&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SleepBlocker::~SleepBlocker() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quenlo::platform
