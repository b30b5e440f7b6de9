// The D-Bus and keyring clients' first calls, made after the registration,
// register no type whose registration could deadlock against another thread.
#include "platform/glib_types.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/gdbus.hpp"
#include "platform/keyring_session.hpp"
#include "platform/libsecret_store.hpp"

namespace quenlo::platform {
namespace {

// Every registered interface and every class that implements one: the types
// whose registration takes GLib's class lock.
void collect(GType type, std::set<std::string>& out) {
  guint count = 0;
  GType* interfaces = g_type_interfaces(type, &count);
  g_free(interfaces);
  if (G_TYPE_IS_INTERFACE(type) || count > 0) out.insert(g_type_name(type));
  GType* children = g_type_children(type, &count);
  for (guint i = 0; i < count; ++i) collect(children[i], out);
  g_free(children);
}

std::set<std::string> locking_types() {
  std::set<std::string> out;
  collect(G_TYPE_OBJECT, out);
  collect(G_TYPE_INTERFACE, out);
  return out;
}

constexpr const char* kNode =
    "<node><interface name='com.quenlo.Probe'><method name='Ping'/><signal name='Pinged'/></interface></node>";

// What the launcher entry, the notifier, the sleep blocker and the keyring
// store do on their first call, on a bus where nobody else answers.
void first_calls() {
  auto connected = gdbus::connect_session_bus();
  ASSERT_TRUE(connected && *connected);
  GDBusConnection* connection = (*connected)->get();

  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
  ASSERT_TRUE(reply) << raw->message;
  g_variant_unref(reply);

  GUnixFDList* fds = nullptr;
  reply = g_dbus_connection_call_with_unix_fd_list_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "ListNames", nullptr, nullptr,
                                                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &fds, nullptr, &raw);
  ASSERT_TRUE(reply) << raw->message;
  g_variant_unref(reply);
  if (fds) g_object_unref(fds);

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNode, nullptr);
  ASSERT_TRUE(node);
  static const GDBusInterfaceVTable vtable{};
  const guint id = g_dbus_connection_register_object(connection, "/com/quenlo/Probe", node->interfaces[0], &vtable,
                                                     nullptr, nullptr, nullptr);
  EXPECT_NE(id, 0u);
  g_dbus_connection_emit_signal(connection, nullptr, "/com/quenlo/Probe", "com.quenlo.Probe", "Pinged", nullptr,
                                nullptr);
  g_dbus_connection_unregister_object(connection, id);
  g_dbus_node_info_unref(node);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);

  // Nobody provides the Secret Service here: the read fails, after setting up
  // everything a read sets up.
  EXPECT_FALSE(make_libsecret_store()->read(SecretItemId{"ql.service", "ql.account"}));
}

TEST(GlibTypes, TheClientsFirstCallsRegisterNothingThatTakesTheClassLock) {
  QUENLO_IN_PRIVATE_SESSION(test::SessionBus::none);
  const auto before = locking_types();
  register_glib_types();
  const auto registered = locking_types();
  EXPECT_GT(registered.size(), before.size());

  first_calls();
  std::string late;
  for (const auto& name : locking_types())
    if (!registered.contains(name)) late += name + " ";
  EXPECT_EQ(late, "") << "registered only at the first calls";
}

}  // namespace
}  // namespace quenlo::platform
