/*
 * Runs a private message bus as a child process and answers Inhibit calls on it from a thread of
 * its own. The constructor spawns the daemon, reads its address from a pipe, exports it and waits
 * until the service thread reports success or failure. Each granted call receives the write end of
 * a new pipe while the read end stays here, so a hang-up shows that the caller let go. The mutex
 * guards the state that the service thread shares with the test. On destruction the loop has to
 * stop and the thread be joined before the GLib objects are released.
 */
#include "platform/fake_logind.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/gio_loop.hpp"
#include "support/eventually.hpp"

extern char** environ;

namespace quenlo::test {

namespace {

constexpr auto kHangGuard = std::chrono::seconds(30);

// GIO checks incoming arguments against this description before it calls the handler, which can
// therefore unpack four strings without checking them.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "</interface></node>";

// The address dbus-daemon prints once it listens; empty when it does not.
std::string read_address(int fd) {
  std::string address;
  // The deadline is fixed once, so output that trickles in byte by byte cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (address.empty() || address.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    // Covers both a timeout and an interruption by a signal; the check above then decides whether
    // time is left.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    // End of file means the daemon went away before it finished the line.
    if (::read(fd, &c, 1) != 1) return {};
    address += c;
  }
  address.pop_back();
  return address;
}

}  // namespace

struct FakeLogind::Gio {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
};

// Failures do not throw: they set error_ and return early, leaving gio_ null and daemon_ at -1 for
// whatever was not reached, which the destructor relies on.
FakeLogind::FakeLogind() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quenlo-logind-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
  if (!::mkdtemp(tmpl.data())) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  const std::string listen = "--address=unix:path=" + (dir_ / "bus").string();
  // The option takes a descriptor number, so a write end of 5 gives "--print-address=5"; it must
  // be the same number in the child.
  const std::string print = "--print-address=" + std::to_string(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child keeps the write end open across exec, under the same number.
  posix_spawn_file_actions_adddup2(&actions, out[1], out[1]);
  std::vector<std::string> args{"dbus-daemon", "--session", "--nofork", "--nopidfile", listen, print};
  // The pointers lead into the strings of args, which must not change or go away before the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    // posix_spawnp returns the error number and leaves the process id unspecified on failure, so
    // it is reset for the destructor.
    daemon_ = -1;
    ::close(out[0]);
    error_ = std::string("cannot start dbus-daemon: ") + std::strerror(spawned);
    return;
  }
  // The parent's write end is closed by now, so a daemon that exits early causes end of file here
  // instead of the full wait.
  const std::string address = read_address(out[0]);
  ::close(out[0]);
  if (address.empty()) {
    error_ = "dbus-daemon printed no address";
    return;
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  gio_ = new Gio;
  gio_->context = g_main_context_new();
  gio_->loop = g_main_loop_new(gio_->context, FALSE);
  thread_ = std::thread([this, address] { serve(address); });
  std::unique_lock lock(mutex_);
  // The predicate also covers a thread that finished starting before this wait began.
  if (!changed_.wait_for(lock, kHangGuard, [this] { return started_; })) error_ = "the fake logind never started";
}

void FakeLogind::serve(const std::string& address) {
  // GIO delivers calls to the context that is the thread's default at registration, so this must
  // come before the object is registered.
  g_main_context_push_thread_default(gio_->context);
  // Sets started_ on failure too; otherwise the constructor would sit out the whole hang guard.
  auto finish_start = [this](std::string failure) {
    std::lock_guard lock(mutex_);
    if (!failure.empty()) error_ = std::move(failure);
    started_ = true;
    changed_.notify_all();
  };
  GError* raw = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  // A connection of its own, not GIO's shared one, so the destructor can close it without
  // affecting other users in the process.
  gio_->connection = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &raw);
  if (!gio_->connection) {
    finish_start(std::string("cannot connect: ") + raw->message);
    g_error_free(raw);
    g_main_context_pop_thread_default(gio_->context);
    return;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<FakeLogind*>(self_ptr);
        const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        std::unique_lock lock(self->mutex_);
        // Recorded before the refusal is checked, so calls() includes refused calls while kept_
        // does not. After one refused and one granted call, the granted one is calls()[1] but
        // released(0).
        self->calls_.push_back({what, who, why, mode});
        if (self->refused_) {
          lock.unlock();
          g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                     "Permission denied");
          return;
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
          lock.unlock();
          g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
          return;
        }
        // Kept before the reply goes out, so a caller that has its answer can already be found by
        // released().
        self->kept_.push_back(ends[0]);
        lock.unlock();
        GUnixFDList* list = g_unix_fd_list_new();
        // The list duplicates the descriptor, and the reply carries its index in the list, not its
        // number. Our own copies must all be closed, or the read end would never report a hang-up.
        const gint index = g_unix_fd_list_append(list, ends[1], nullptr);
        ::close(ends[1]);
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
        g_object_unref(list);
      },
      nullptr, nullptr, {}};
  const guint registered = g_dbus_connection_register_object(gio_->connection, "/org/freedesktop/login1",
                                                             node->interfaces[0], &vtable, this, nullptr, &raw);
  // The registration holds its own reference to the interface description.
  g_dbus_node_info_unref(node);
  if (registered == 0) {
    finish_start(std::string("cannot register: ") + raw->message);
    g_error_free(raw);
    g_main_context_pop_thread_default(gio_->context);
    return;
  }
  // Owned before anyone is told the service is there.
  GVariant* owned = g_dbus_connection_call_sync(
      gio_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &raw);
  if (!owned) {
    finish_start(std::string("cannot own the name: ") + raw->message);
    g_error_free(raw);
    g_main_context_pop_thread_default(gio_->context);
    return;
  }
  g_variant_unref(owned);
  finish_start({});
  g_main_loop_run(gio_->loop);
  g_dbus_connection_unregister_object(gio_->connection, registered);
  g_main_context_pop_thread_default(gio_->context);
}

FakeLogind::~FakeLogind() {
  if (gio_) {
    quit_from_inside(gio_->context, gio_->loop);
    if (thread_.joinable()) thread_.join();
    // Null when the service thread could not connect.
    if (gio_->connection) {
      g_dbus_connection_close_sync(gio_->connection, nullptr, nullptr);
      g_object_unref(gio_->connection);
    }
    g_main_loop_unref(gio_->loop);
    g_main_context_unref(gio_->context);
    delete gio_;
  }
  // The check matters: kill with -1 would signal every process it may reach. Waiting afterwards
  // reaps the child.
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    int status = 0;
    ::waitpid(daemon_, &status, 0);
  }
  // No lock is needed, since the service thread has been joined.
  for (int fd : kept_) ::close(fd);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void FakeLogind::refuse(bool refused) {
  std::lock_guard lock(mutex_);
  refused_ = refused;
}

std::vector<std::vector<std::string>> FakeLogind::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Nothing is written to the pipe, so poll reports it only once the last write end is closed. An
// index not answered yet counts as not released.
bool FakeLogind::released(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= kept_.size()) return false;
  pollfd p{kept_[index], POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

bool FakeLogind::wait_released(std::size_t index) const {
  return test_support::eventually([&] { return released(index); }, kHangGuard);
}

std::size_t FakeLogind::held() const {
  std::size_t answered = 0;
  {
    // The lock ends with this block because released() takes the same non-recursive mutex. The
    // indexes stay valid, as kept_ only grows.
    std::lock_guard lock(mutex_);
    answered = kept_.size();
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < answered; ++i)
    if (!released(i)) ++count;
  return count;
}

}  // namespace quenlo::test
