/*
 * Asks the notification server for its name and posts notifications to it over the session bus.
 * The blocking methods open a connection and make one call on it; the coroutine methods copy what
 * they need into a closure and run the blocking ones on the pool. A missing bus or server is an
 * empty answer when asking for the name, but an error when posting.
 */
#include "platform/notifier.hpp"

#include <gio/gio.h>

#include <string_view>
#include <utility>

#include "platform/gdbus.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::platform {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

using Connection = gdbus::Owned<GDBusConnection>;
using gdbus::connect_session_bus;
using gdbus::take_error;
using gdbus::Variant;

// Calls `method` and closes the connection. A null reply leaves the error in `raw`.
Variant call(const Connection& connection, const char* method, GVariant* parameters, const GVariantType* reply_type,
             std::chrono::milliseconds timeout, GError** raw) {
  // The call takes over `parameters` if they are floating, so callers don't free them.
  GVariant* reply = g_dbus_connection_call_sync(connection.get(), kName, kPath, kInterface, method, parameters,
                                                reply_type, G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<gint>(timeout.count()), nullptr, raw);
  // The close ignores its own error, so `raw` keeps the one from the call. A connection therefore
  // serves a single call.
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  return Variant(reply);
}

// Both codes mean that no server is there, as opposed to one that failed or was too slow.
bool name_not_owned(const GError* raw) {
  return g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// Exactly 65536 bytes pass and 65537 fail. Given a length, g_utf8_validate also rejects zero
// bytes, so the c_str() calls in notify_blocking lose nothing.
Result<void> check_text(std::string_view what, const std::string& text) {
  if (text.size() > Notifier::kMaxTextBytes) return fail("notification " + std::string(what) + " too long");
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return fail("notification " + std::string(what) + " is not UTF-8");
  return {};
}

}  // namespace

Result<std::optional<std::string>> Notifier::server_name_blocking() const {
  auto connection = TRY(connect_session_bus());
  if (!connection) return std::optional<std::string>();
  GError* raw = nullptr;
  Variant reply = call(*connection, "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), timeout_, &raw);
  if (!reply) {
    if (name_not_owned(raw)) {
      g_error_free(raw);
      return std::optional<std::string>();
    }
    return fail(take_error(raw));
  }
  const gchar* name = nullptr;
  // "&s" lends a pointer into the reply, so the name is copied while the reply is alive.
  g_variant_get(reply.get(), "(&s&s&s&s)", &name, nullptr, nullptr, nullptr);
  std::string text(name ? name : "");
  // A 300-byte name keeps its first 256 bytes.
  if (text.size() > kMaxServerNameBytes) text.resize(kMaxServerNameBytes);
  return std::optional<std::string>(std::move(text));
}

Result<std::uint32_t> Notifier::notify_blocking(const Notification& notification) const {
  // Texts are checked before connecting, so a bad one costs no bus traffic; GVariant strings must
  // be valid UTF-8.
  TRY(check_text("app name", notification.app_name));
  TRY(check_text("summary", notification.summary));
  TRY(check_text("body", notification.body));
  for (const auto& [key, value] : notification.hints) {
    TRY(check_text("hint", key));
    TRY(check_text("hint", value));
  }
  auto connection = TRY(connect_session_bus());
  if (!connection) return fail("no session bus");
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [key, value] : notification.hints)
    g_variant_builder_add(&hints, "{sv}", key.c_str(), g_variant_new_string(value.c_str()));
  // The 0 asks for a new notification instead of replacing one, and -1 leaves the expiry to the
  // server. g_variant_new uses up both builders, so they need no clearing.
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", notification.app_name.c_str(), 0u, "",
                                       notification.summary.c_str(), notification.body.c_str(), &actions, &hints, -1);
  GError* raw = nullptr;
  Variant reply = call(*connection, "Notify", parameters, G_VARIANT_TYPE("(u)"), timeout_, &raw);
  if (!reply) return fail(take_error(raw));
  guint32 id = 0;
  g_variant_get(reply.get(), "(u)", &id);
  return static_cast<std::uint32_t>(id);
}

runtime::Task<Result<std::optional<std::string>>> Notifier::server_name() const {
  // The closure runs on another thread, so it holds a copy and doesn't depend on `this` staying
  // alive.
  const Notifier self = *this;
  auto ask = [self] { return self.server_name_blocking(); };
  co_return co_await runtime::spawn_blocking(std::move(ask));
}

runtime::Task<Result<std::uint32_t>> Notifier::notify(Notification notification) const {
  const Notifier self = *this;
  // The notification was taken by value and moves into the closure, so the caller's strings
  // needn't outlive the call.
  auto post = [self, notification = std::move(notification)] { return self.notify_blocking(notification); };
  co_return co_await runtime::spawn_blocking(std::move(post));
}

}  // namespace quenlo::platform
