#include "platform/glib_types.hpp"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quenlo::platform {

namespace {

// The streams of a socket connection have no type of their own to name: a
// connection over a socket pair makes them.
void register_socket_streams() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  close(fds[1]);
  GSocket* socket = g_socket_new_from_fd(fds[0], nullptr);
  if (!socket) {
    close(fds[0]);
    return;
  }
  GSocketConnection* connection = g_socket_connection_factory_create_connection(socket);
  g_io_stream_get_input_stream(G_IO_STREAM(connection));
  g_io_stream_get_output_stream(G_IO_STREAM(connection));
  g_object_unref(connection);
  g_object_unref(socket);
}

}  // namespace

void register_glib_types() {
  // A class made here also makes the classes it names; the test checks that
  // the clients' first calls register nothing with an interface after it.
  const GType classes[] = {
      G_TYPE_DBUS_CONNECTION,    G_TYPE_DBUS_PROXY,         SECRET_TYPE_SERVICE,
      SECRET_TYPE_COLLECTION,    SECRET_TYPE_ITEM,          SECRET_TYPE_PROMPT,
      G_TYPE_TASK,               G_TYPE_SIMPLE_ASYNC_RESULT, G_TYPE_SOCKET,
      G_TYPE_UNIX_SOCKET_ADDRESS, G_TYPE_INET_SOCKET_ADDRESS, G_TYPE_PROXY_ADDRESS,
      G_TYPE_DATA_INPUT_STREAM,  G_TYPE_DATA_OUTPUT_STREAM,  G_TYPE_MEMORY_INPUT_STREAM,
  };
  for (GType type : classes) g_type_class_unref(g_type_class_ref(type));
  // The default resolver is what connecting looks up; choosing it loads the
  // GIO modules, whose types would otherwise register on the connecting thread.
  g_proxy_resolver_get_default();
  register_socket_streams();
}

}  // namespace quenlo::platform
