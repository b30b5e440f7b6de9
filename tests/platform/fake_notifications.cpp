/*
 * Answers the desktop notification interface on the session bus from a thread of its own and
 * records what it receives. The constructor starts that thread and waits until it reports that the
 * service is up or has failed. Calls are counted, and a Notify is also unpacked and stored before
 * it is answered. In silent mode calls are recorded but held without a reply until destruction. A
 * mutex guards the records shared between the service thread and the test, and the thread must be
 * joined before the GLib objects are released.
 */
#include "platform/fake_notifications.hpp"

#include <gio/gio.h>

#include <chrono>

#include "platform/gio_loop.hpp"
#include "support/eventually.hpp"

namespace quenlo::test {

namespace {

constexpr auto kHangGuard = std::chrono::seconds(30);

// GIO rejects calls whose arguments do not match this description, so read_notify can rely on the
// types it unpacks.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "</interface></node>";

NotifyCall read_notify(GVariant* parameters) {
  NotifyCall call;
  const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  GVariantIter* actions = nullptr;
  GVariantIter* hints = nullptr;
  guint32 replaces = 0;
  gint32 expire = 0;
  // The strings are borrowed from parameters and copied into the call below, while the two
  // iterators are allocated here and must be freed.
  g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                &expire);
  call.app_name = app;
  call.replaces_id = replaces;
  call.icon = icon;
  call.summary = summary;
  call.body = body;
  call.expire_timeout = expire;
  const gchar* action = nullptr;
  while (g_variant_iter_next(actions, "&s", &action)) call.actions.emplace_back(action);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // Each step hands out a new reference to the value, which the loop has to drop, but only borrows
  // the key.
  while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
    // Strings are stored as they are, without quotes. Other types are printed with their type, so
    // a byte of 1 becomes "byte 0x01".
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      call.hints[key] = g_variant_get_string(value, nullptr);
    } else {
      gchar* printed = g_variant_print(value, TRUE);
      call.hints[key] = printed;
      g_free(printed);
    }
    g_variant_unref(value);
  }
  g_variant_iter_free(actions);
  g_variant_iter_free(hints);
  return call;
}

}  // namespace

struct FakeNotifications::Gio {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  // Filled by the service thread under the mutex and emptied of its references by the destructor
  // after the join.
  std::vector<GDBusMethodInvocation*> unanswered;
};

FakeNotifications::FakeNotifications(bool silent) : silent_(silent) {
  gio_ = new Gio;
  gio_->context = g_main_context_new();
  gio_->loop = g_main_loop_new(gio_->context, FALSE);
  thread_ = std::thread([this] { serve(); });
  std::unique_lock lock(mutex_);
  // A start that failed also sets started_, so this message appears only when the thread reported
  // nothing in time.
  if (!changed_.wait_for(lock, kHangGuard, [this] { return started_; })) error_ = "the notification server never started";
}

void FakeNotifications::serve() {
  g_main_context_push_thread_default(gio_->context);
  // Takes over the error and frees it. A non-empty prefix such as "cannot connect: " is enough to
  // mark the start as failed; success passes an empty string and no error.
  auto finish_start = [this](std::string failure, GError* raw) {
    if (raw) {
      failure += raw->message;
      g_error_free(raw);
    }
    std::lock_guard lock(mutex_);
    if (!failure.empty()) error_ = std::move(failure);
    started_ = true;
    changed_.notify_all();
  };
  GError* raw = nullptr;
  // Looking up the address and connecting separately gives a private connection, which the
  // destructor can close without disturbing GIO's shared one. If the lookup fails, the connection
  // stays null and both failures end in the same check below.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (address) {
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    gio_->connection = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &raw);
    g_free(address);
  }
  if (!gio_->connection) {
    finish_start("cannot connect: ", raw);
    g_main_context_pop_thread_default(gio_->context);
    return;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<FakeNotifications*>(self_ptr);
        std::unique_lock lock(self->mutex_);
        ++self->received_;
        const bool notify = g_strcmp0(method, "Notify") == 0;
        // Unpacked under the lock, so a test never sees the count and the stored calls out of
        // step.
        if (notify) self->calls_.push_back(read_notify(parameters));
        // The size after the push serves as the id: the first Notify gets 1, the second 2,
        // whatever replaces_id asked for. Other calls do not advance it.
        const auto id = static_cast<guint32>(self->calls_.size());
        self->changed_.notify_all();
        if (self->silent_) {
          // Replying would release the invocation; without a reply it stays ours and is kept for
          // the destructor to release.
          self->gio_->unanswered.push_back(invocation);
          return;
        }
        // The reply needs only the local id, so the test's thread is not kept waiting while it is
        // sent.
        lock.unlock();
        if (notify)
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        else
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "quenlo", "1", "1.2"));
      },
      nullptr, nullptr, {}};
  const guint registered = g_dbus_connection_register_object(gio_->connection, "/org/freedesktop/Notifications",
                                                             node->interfaces[0], &vtable, this, nullptr, &raw);
  // The registration keeps its own reference to the interface description.
  g_dbus_node_info_unref(node);
  if (registered == 0) {
    finish_start("cannot register: ", raw);
    g_main_context_pop_thread_default(gio_->context);
    return;
  }
  // Owned before anyone is told the server is there.
  GVariant* owned = g_dbus_connection_call_sync(
      gio_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &raw);
  if (!owned) {
    finish_start("cannot own the name: ", raw);
    g_main_context_pop_thread_default(gio_->context);
    return;
  }
  g_variant_unref(owned);
  // Calls that arrive before the loop below runs wait in the context until it does.
  finish_start({}, nullptr);
  g_main_loop_run(gio_->loop);
  g_dbus_connection_unregister_object(gio_->connection, registered);
  g_main_context_pop_thread_default(gio_->context);
}

FakeNotifications::~FakeNotifications() {
  // The constructor always creates gio_, so no null check is needed here.
  quit_from_inside(gio_->context, gio_->loop);
  if (thread_.joinable()) thread_.join();
  // Safe to walk without the lock only after the join, when no handler can add to the list.
  // Dropping the reference sends no reply.
  for (GDBusMethodInvocation* invocation : gio_->unanswered) g_object_unref(invocation);
  if (gio_->connection) {
    g_dbus_connection_close_sync(gio_->connection, nullptr, nullptr);
    g_object_unref(gio_->connection);
  }
  g_main_loop_unref(gio_->loop);
  g_main_context_unref(gio_->context);
  delete gio_;
}

std::vector<NotifyCall> FakeNotifications::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeNotifications::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// Counts both methods, so one GetServerInformation followed by one Notify satisfies a count of 2.
bool FakeNotifications::wait_received(std::size_t count) const {
  return test_support::eventually([&] { return received() >= count; }, kHangGuard);
}

}  // namespace quenlo::test
