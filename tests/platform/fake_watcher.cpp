/*
 * Runs a tray watcher on a thread of its own so that a test can see which items register and then
 * question them. The constructor starts serve(), which opens two bus connections, exports the
 * watcher object, asks for its name, reports the outcome and then runs the GLib loop. Incoming
 * calls and signals are handled on that thread and recorded under mutex_, and the accessors read
 * them under the same lock. The test's own calls go out over the second connection and block the
 * test's thread, not the loop.
 */
#include "platform/fake_watcher.hpp"

#include <gio/gio.h>

#include <chrono>

#include "platform/gio_loop.hpp"

namespace quenlo::test {

namespace {

constexpr auto kHangGuard = std::chrono::seconds(30);
// In milliseconds, and shorter than kHangGuard, so an unanswered name request ends before the
// constructor gives up waiting.
constexpr gint kCallTimeoutMs = 10000;

// GDBus checks incoming calls against this description, so the method handler can unpack its one
// string without testing the type first.
constexpr const char* kIntrospection =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

// Without type annotations: a uint32 5 prints as "5", and a reply holding one boolean variant as
// "(<true>,)".
std::string printed(GVariant* value) {
  gchar* text = g_variant_print(value, FALSE);
  std::string out = text;
  g_free(text);
  return out;
}

}  // namespace

struct FakeWatcher::Gio {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;  // the watcher's
  GDBusConnection* client = nullptr;      // the host's calls, made from the test's thread
};

FakeWatcher::FakeWatcher() {
  gio_ = new Gio;
  gio_->context = g_main_context_new();
  gio_->loop = g_main_loop_new(gio_->context, FALSE);
  thread_ = std::thread([this] { serve(); });
  std::unique_lock lock(mutex_);
  // The predicate also covers a thread that finished starting before this wait began.
  if (!changed_.wait_for(lock, kHangGuard, [this] { return started_; })) error_ = "the watcher never started";
}

// The order matters: the loop is told to quit, the thread is joined, and only then are the client,
// loop and context released, since serve() uses them until it returns. The watcher's own
// connection is closed by serve() itself.
FakeWatcher::~FakeWatcher() {
  quit_from_inside(gio_->context, gio_->loop);
  if (thread_.joinable()) thread_.join();
  if (gio_->client) {
    g_dbus_connection_close_sync(gio_->client, nullptr, nullptr);
    g_object_unref(gio_->client);
  }
  g_main_loop_unref(gio_->loop);
  g_main_context_unref(gio_->context);
  delete gio_;
}

void FakeWatcher::serve() {
  // GDBus delivers object calls and signals to the context that is the thread's default at
  // registration, so this must come before both.
  g_main_context_push_thread_default(gio_->context);
  // Publishes the outcome once, an empty text meaning success. error_ and started_ change under
  // one lock, so the woken constructor sees them together.
  auto finish = [this](std::string failure) {
    std::lock_guard lock(mutex_);
    error_ = std::move(failure);
    started_ = true;
    changed_.notify_all();
  };
  // Opens a connection of its own instead of the process-wide shared one, so closing it here cuts
  // off nobody else.
  auto connect = [](GError** error) -> GDBusConnection* {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
    if (!address) return nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
    g_free(address);
    return c;
  };
  GError* error = nullptr;
  gio_->connection = connect(&error);
  // Tried only after the first succeeded, so `error` still holds the first failure and is never
  // set twice.
  if (gio_->connection) gio_->client = connect(&error);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  guint registration = 0;
  if (gio_->connection && gio_->client && node) {
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeWatcher*>(data);
          // A host's registration is answered as well, but leaves no record.
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            std::lock_guard lock(self->mutex_);
            // Recorded before the reply goes out, so an item that has its answer is already in
            // registrations(). The strings are copied because `service` only borrows from the
            // call's parameters.
            self->registrations_.push_back({service, sender ? sender : ""});
            self->changed_.notify_all();
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer) -> GVariant* {
          if (std::string_view(name) == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_boolean(TRUE);
        },
        nullptr,
        {}};
    // Exported before the name is requested, so whoever sees the name appear finds the object
    // there.
    registration = g_dbus_connection_register_object(gio_->connection, "/StatusNotifierWatcher", node->interfaces[0],
                                                     &vtable, this, nullptr, &error);
    auto count = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                    gpointer data) {
      auto* self = static_cast<FakeWatcher*>(data);
      std::lock_guard lock(self->mutex_);
      if (std::string_view(signal) == "NewToolTip") ++self->tooltips_;
      if (std::string_view(signal) == "LayoutUpdated") ++self->layouts_;
    };
    // No sender or path is given, so signals from every item on the bus are added to one total.
    g_dbus_connection_signal_subscribe(gio_->connection, nullptr, "org.kde.StatusNotifierItem", "NewToolTip", nullptr,
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, count, this, nullptr);
    g_dbus_connection_signal_subscribe(gio_->connection, nullptr, "com.canonical.dbusmenu", "LayoutUpdated", nullptr,
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, count, this, nullptr);
  }
  if (registration) {
    GVariant* reply = g_dbus_connection_call_sync(
        gio_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &error);
    // Stays 0 when the call fails, which is then reported just like a refused name.
    guint32 answer = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    finish(answer == 1 ? "" : "the watcher's name was not ours");
  } else {
    finish(error ? error->message : "no session bus");
  }
  g_clear_error(&error);
  if (node) g_dbus_node_info_unref(node);
  // Runs after a failed start too, because the destructor ends this thread by a quit from inside
  // the loop.
  g_main_loop_run(gio_->loop);
  if (gio_->connection) {
    if (registration) g_dbus_connection_unregister_object(gio_->connection, registration);
    g_dbus_connection_close_sync(gio_->connection, nullptr, nullptr);
    g_object_unref(gio_->connection);
  }
  g_main_context_pop_thread_default(gio_->context);
}

std::vector<Registration> FakeWatcher::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

std::size_t FakeWatcher::tooltip_signals() const {
  std::lock_guard lock(mutex_);
  return tooltips_;
}

std::size_t FakeWatcher::layout_signals() const {
  std::lock_guard lock(mutex_);
  return layouts_;
}

// Needs a watcher that is ready(). The parameters must form a tuple, even for one argument:
// "('x',)". Text that does not parse is reported through `failure` and nothing is sent.
std::optional<std::string> FakeWatcher::call(const std::string& destination, const std::string& path,
                                             const std::string& interface, const std::string& method,
                                             const std::string& parameters, std::string* failure) const {
  GError* error = nullptr;
  GVariant* args = g_variant_parse(nullptr, parameters.c_str(), nullptr, nullptr, &error);
  if (!args) {
    if (failure) *failure = error->message;
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(gio_->client, destination.c_str(), path.c_str(), interface.c_str(),
                                                method.c_str(), args, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, &error);
  if (!reply) {
    if (failure) *failure = error->message;
    g_clear_error(&error);
    return std::nullopt;
  }
  std::string out = printed(reply);
  g_variant_unref(reply);
  return out;
}

std::optional<std::string> FakeWatcher::property(const std::string& destination, const std::string& path,
                                                 const std::string& interface, const std::string& name) const {
  // Get wraps the value in a variant inside a tuple, so a string property reads as "(<'text'>,)".
  return call(destination, path, "org.freedesktop.DBus.Properties", "Get", "('" + interface + "', '" + name + "')");
}

}  // namespace quenlo::test
