/*
 * Runs the application on GLib's main loop and joins its windows, socket service, dialogs, menu,
 * tray and pasteboard around one shared WindowHost. The constructor marks its thread as the main
 * one and routes posted work into the MainQueue. run() then queues the set-up, starts the socket
 * and blocks in the loop until exit() queues a quit. Events leave by two roads, the socket and the
 * pages, and deliver() and deliver_state() feed both. The host's table of windows is read under
 * its mutex, and what is done with the windows happens after the lock is released.
 */
#include "shell/gtk/gtk_app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <mutex>

#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/gtk_tray.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "shell/gtk/main_queue.hpp"
#include "shell/gtk/menu_bar.hpp"
#include "shell/gtk/pages.hpp"
#include "shell/gtk/pasteboard.hpp"
#include "shell/headless/ipc_service.hpp"
#include "shell/headless/test_requests.hpp"

namespace quenlo::shell::gtk {
namespace {

// Returning G_SOURCE_REMOVE makes this run once per exit() call; the loop reference is given back
// by the source's destroy function, not here.
gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// What a launch needs when it finishes. It holds the host instead of the app, because the launch
// may end after the app is gone and current_app() can then be asked and found null.
struct Opened {
  std::shared_ptr<WindowHost> host;
  std::string url;
};

// Takes over the Opened that open_url() allocated. A launch that succeeded says nothing; one that
// failed is reported to the app, since open_url() returned long before.
void launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Opened> opened(static_cast<Opened*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) return;
  const std::string why = error ? error->message : "no handler";
  if (error) g_error_free(error);
  if (App* app = opened->host->current_app())
    app->report_error("opener-open-url-error", Error::msg(why).context("opener-open-url " + opened->url));
}

#ifdef QUENLO_TEST_BUILD
// The closures share the dialogs with the app and hold the app by reference, which works because
// the app owns the service they end up in. The casts to GtkShellWindow rely on create_window()
// making no other kind of window.
headless::IpcService::TestRequests test_requests(App& app, std::shared_ptr<GtkDialogs> dialogs) {
  headless::TestRequestHooks hooks{
      .navigations = [](const Window& w) { return static_cast<const GtkShellWindow&>(w).navigations(); },
      .queue_save_answer = [dialogs](std::optional<std::string> path) { dialogs->queue(std::move(path)); },
      .queue_quit_answer = [dialogs](bool confirmed) { dialogs->queue_quit(confirmed); },
      .quit_confirmations = [dialogs] { return dialogs->quit_confirmations(); },
      .queue_open_answer = [dialogs](std::vector<std::string> paths) { dialogs->queue_open(std::move(paths)); },
      .open_requests = [dialogs] { return dialogs->open_requests(); },
      .open_selection =
          [](Reply reply) {
            // The selection is read on the main thread. The reply is copied into the task, so that
            // the original is still there to carry the error when the post fails.
            std::function<void()> read = [reply] {
              static_cast<void>(reply.ok(JsonText::of(nlohmann::ordered_json(GtkDialogs::open_selection()))));
            };
            if (auto posted = runtime::post_to_main_thread(std::move(read)); !posted)
              static_cast<void>(reply.err(posted.error().render()));
          },
      .eval = [](Window& w, std::string script,
                 Reply reply) { static_cast<GtkShellWindow&>(w).eval(std::move(script), std::move(reply)); },
      .snapshot = [](Window& w, std::string path,
                     Reply reply) { static_cast<GtkShellWindow&>(w).snapshot(std::move(path), std::move(reply)); },
  };
  return [&app, hooks = std::move(hooks)](Invoke& call) { return headless::answer_test_request(app, call, hooks); };
}
#endif

}  // namespace

// What the app owns. The queue and the host are shared, because closures, windows and dialogs keep
// them beyond a single call.
struct GtkApp::Impl {
  runtime::Runtime& runtime;
  GtkOptions options;
  std::shared_ptr<MainQueue> queue = MainQueue::create();
  std::shared_ptr<WindowHost> host = std::make_shared<WindowHost>();
  std::unique_ptr<headless::IpcService> ipc;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::mutex exit_mutex;
  // Empty until the first exit(), and guarded by exit_mutex because the code may be set on one
  // thread and read on another.
  std::optional<int> exit_code;
  bool ran = false;

  Impl(runtime::Runtime& rt, GtkOptions opts) : runtime(rt), options(std::move(opts)) {}
  ~Impl() { g_main_loop_unref(loop); }

  // The engine's context, made with the first window.
  WebKitWebContext* web(const App& app) {
    // Kept in the host so that each window's build() finds it there; ~GtkApp gives the reference
    // back after the windows are destroyed.
    if (!host->web) host->web = make_web_context(app);
    return host->web;
  }
};

Result<void> GtkApp::open_display() {
  // X11 first, also under XWayland: window hints, placement and the X11
  // monitors work there.
  gdk_set_allowed_backends("x11,*");
  // Unlike gtk_init(), this returns when there is no display instead of ending the process. The
  // backends have to be chosen before it, as it opens the display.
  if (!gtk_init_check(nullptr, nullptr)) return fail("gtk-display-unavailable");
  return {};
}

GtkApp::GtkApp(runtime::Runtime& runtime, GtkOptions options)
    : impl_(std::make_unique<Impl>(runtime, std::move(options))) {
  runtime::mark_main_thread();
  runtime::set_main_thread_poster([queue = impl_->queue](std::function<void()> f) { return queue->post(std::move(f)); });
  // The host needs its app and its queue before the dialogs, the menu and the windows are handed
  // it.
  impl_->host->app = this;
  impl_->host->queue = impl_->queue;
  auto dialogs = std::make_shared<GtkDialogs>(impl_->host);
  headless::IpcService::TestRequests tests;
  // The product's desktop serves a second launch only; the test build drives
  // the whole app through the socket.
  auto serves = headless::IpcService::Serves::handover_only;
#ifdef QUENLO_TEST_BUILD
  tests = test_requests(*this, dialogs);
  serves = headless::IpcService::Serves::everything;
#endif
  impl_->ipc = std::make_unique<headless::IpcService>(
      *this, [queue = impl_->queue](std::function<void()> f) { return queue->post(std::move(f)); }, std::move(tests),
      serves);
  // The test hooks took their copy of the dialogs above, so this last use may move the pointer.
  manage(std::shared_ptr<Dialogs>(std::move(dialogs)));
  manage(std::shared_ptr<MenuBar>(std::make_shared<GtkMenuBarModel>(*this, impl_->host)));
  manage(std::shared_ptr<Tray>(std::make_shared<GtkTray>(*this)));
  manage(std::shared_ptr<Pasteboard>(std::make_shared<GtkPasteboard>()));
}

// Stops the sources of work first (tasks, socket, queue, poster), then destroys the windows, and
// lets go of the web context they use last.
GtkApp::~GtkApp() {
  // While this shell can still deliver what tasks and listeners emit.
  wind_down();
  impl_->ipc->stop();
  impl_->queue->end();
  runtime::set_main_thread_poster(nullptr);
  decltype(impl_->host->by_label) windows;
  {
    // Only the copy is made under the lock. Destroying a window runs its forget(), which locks
    // this same mutex to erase its entry, and the copy keeps each window alive meanwhile.
    std::lock_guard lock(impl_->host->mutex);
    impl_->host->app = nullptr;
    windows = impl_->host->by_label;
  }
  // Gone with the app, unheard: nobody is left to listen.
  for (const auto& [label, window] : windows)
    if (GtkWindow* w = window->gtk_window()) gtk_widget_destroy(GTK_WIDGET(w));
  windows.clear();
  if (impl_->host->web) g_object_unref(impl_->host->web);
  impl_->host->web = nullptr;
}

// Blocks until exit() is called. It works once per app: the flag is set before the plugins start,
// so a run that failed cannot be repeated either.
Result<int> GtkApp::run() {
  if (impl_->ran) return fail("shell-run-twice");
  impl_->ran = true;
  TRY(start_plugins());

  // The set-up is queued first: a call that arrives as soon as the socket
  // listens is dispatched after it, when the state it names is registered.
  std::optional<Error> setup_error;
  impl_->queue->post([this, &setup_error] {
    if (auto r = run_setup(); !r) {
      setup_error = std::move(r).error();
      exit(1);
    }
  });

  if (impl_->options.ipc) {
    const auto path = TRY(impl_->ipc->start(impl_->runtime.io(), impl_->options.ipc_dir));
    if (impl_->options.on_ready) impl_->options.on_ready(path);
  }

  g_main_loop_run(impl_->loop);

  impl_->ipc->stop();
  // Nothing runs on the main thread any more: what was queued is dropped, and
  // its waiters learn it.
  impl_->queue->end();
  // A failed set-up also recorded exit code 1, but its error tells more and is returned in place
  // of the code.
  if (setup_error) return fail(std::move(*setup_error));
  std::lock_guard lock(impl_->exit_mutex);
  return impl_->exit_code.value_or(0);
}

// Works from other threads, since the code has a mutex and GLib lets sources be added from them.
// The first code wins: exit(1) followed by exit(0) makes run() return 1. Each call holds its own
// reference to the loop until its source is gone.
void GtkApp::exit(int code) {
  {
    std::lock_guard lock(impl_->exit_mutex);
    if (!impl_->exit_code) impl_->exit_code = code;
  }
  // Queued on the loop, so that a request made before it runs still ends it.
  g_idle_add_full(G_PRIORITY_HIGH, quit_loop, g_main_loop_ref(impl_->loop),
                  [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
}

// Gives each monitor's full rectangle and then its work area without panels: a 1920x1080 screen
// with a 32 pixel bar on top yields {0, 0, 1920, 1080} and {0, 32, 1920, 1048}. Without a display
// the list is empty.
std::vector<Monitor> GtkApp::monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle all{}, free{};
    gdk_monitor_get_geometry(monitor, &all);
    gdk_monitor_get_workarea(monitor, &free);
    out.push_back({{all.x, all.y, all.width, all.height}, {free.x, free.y, free.width, free.height}});
  }
  return out;
}

// Display, seat and pointer may each be missing, and each step is taken only when the one before
// it succeeded.
std::optional<WindowPosition> GtkApp::pointer_position() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return WindowPosition{x, y};
}

std::optional<std::string> GtkApp::webview_version() const {
  // The version of the library loaded at run time, not of the headers the program was built with.
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
}

// Success means that the launch was started or queued. Whether a handler took the address is known
// only in launched().
Result<void> GtkApp::open_url(std::string_view url) {
  auto opened = std::make_unique<Opened>(Opened{impl_->host, std::string(url)});
  // std::function needs a closure that can be copied, hence the shared pointer. The asynchronous
  // call gets a heap copy of its own, which launched() deletes.
  auto launch = [opened = std::shared_ptr<Opened>(std::move(opened))] {
    g_app_info_launch_default_for_uri_async(opened->url.c_str(), nullptr, nullptr, launched, new Opened(*opened));
  };
  if (runtime::is_main_thread()) {
    launch();
    return {};
  }
  return with_context(runtime::post_to_main_thread(std::move(launch)), "opener-open-url " + std::string(url));
}

Result<std::shared_ptr<Window>> GtkApp::create_window(WindowOptions options) {
  if (!runtime::is_main_thread()) return fail("window-create-off-main-thread " + options.label);
  // The context must exist before the window is built, because build() reads it from the host.
  impl_->web(*this);
  return std::shared_ptr<Window>(TRY(GtkShellWindow::create(impl_->host, std::move(options))));
}

std::shared_ptr<Window> GtkApp::get_window(std::string_view label) const {
  std::lock_guard lock(impl_->host->mutex);
  const auto it = impl_->host->by_label.find(label);
  return it == impl_->host->by_label.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> GtkApp::windows() const {
  std::lock_guard lock(impl_->host->mutex);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& [label, w] : impl_->host->by_label) out.push_back(w);
  return out;
}

std::filesystem::path GtkApp::socket_path() const { return impl_->ipc->socket_path(); }

namespace {

// Without a target every window gets the event. The windows are collected under the lock and sent
// to after it, and they all share one rendered line. A non-null `state` names the state, which
// lets a window pace it and replace older values.
void send_to_pages(WindowHost& host, std::optional<std::string_view> target, std::string_view event,
                   const JsonText& payload, std::shared_ptr<const std::string> state) {
  std::vector<std::shared_ptr<GtkShellWindow>> windows;
  {
    std::lock_guard lock(host.mutex);
    for (const auto& [label, w] : host.by_label)
      if (!target || label == *target) windows.push_back(w);
  }
  if (windows.empty()) return;
  // A page's lines are the socket's without its line break.
  auto line = std::make_shared<const EventLine>(EventLine::of_event(event, payload, "}"));
  for (const auto& w : windows) w->send_event(line, state);
}

}  // namespace

// A plain event: with no state name, each one is queued for the pages in its own right.
void GtkApp::deliver(std::optional<std::string_view> target, std::string_view event, const JsonText& payload) {
  impl_->ipc->broadcast(target, event, payload);
  send_to_pages(*impl_->host, target, event, payload, nullptr);
}

// A state goes to everyone, and its name travels along so that a newer value can replace one still
// waiting.
void GtkApp::deliver_state(std::string_view event, const JsonText& payload) {
  impl_->ipc->broadcast(std::nullopt, event, payload, headless::Delivery::state);
  send_to_pages(*impl_->host, std::nullopt, event, payload, std::make_shared<const std::string>(event));
}

}  // namespace quenlo::shell::gtk
