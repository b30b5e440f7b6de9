/*
 * Takes logind's idle inhibitor with one blocking D-Bus call and holds it as a file descriptor.
 * acquire picks the descriptor out of the list that came with the reply and wraps it in a
 * SleepBlocker. Moves hand the descriptor on, and the last holder closes it, which ends the
 * inhibition.
 */
#include "platform/sleep_blocker.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/gdbus.hpp"

namespace quenlo::platform {

namespace {

using gdbus::Owned;
using gdbus::take_error;

// A private connection, closed when the call is done: the shared system-bus
// connection would end the process if the bus went away.
Result<Owned<GDBusConnection>> connect_system_bus() {
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
  if (!address) return fail(take_error(raw));
  auto connection = gdbus::connect(address);
  g_free(address);
  return connection;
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
  // The connection can go at once: the inhibitor hangs on the received descriptor, not on the bus
  // connection.
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  Owned<GUnixFDList> fds(received);
  if (!reply) return fail(take_error(raw));
  gdbus::Variant answer(reply);
  gint32 index = -1;
  // An "h" value is an index into the descriptor list, not a descriptor, hence the range check
  // before it is used.
  g_variant_get(answer.get(), "(h)", &index);
  if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get()))
    return fail("logind answered Inhibit without a descriptor");
  // The list hands out a duplicate, so fds may close its own copy on return while the SleepBlocker
  // keeps this one.
  const int fd = g_unix_fd_list_get(fds.get(), index, &raw);
  if (fd < 0) return fail(take_error(raw));
  return SleepBlocker(fd);
}

SleepBlocker::SleepBlocker(SleepBlocker&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SleepBlocker& SleepBlocker::operator=(SleepBlocker&& other) noexcept {
  // Without this check a self-move would close the descriptor that is still in use.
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
