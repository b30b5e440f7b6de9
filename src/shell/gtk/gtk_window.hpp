#pragma once
// One shell window on GTK: a GtkWindow holding a GtkOverlay with the page's
// WebKitWebView (and, laid over it, a native picture). Its state is a cache
// that the window's signals keep current on the main thread and any thread
// may read.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/app.hpp"
#include "shell/gtk/main_queue.hpp"
#include "shell/state_pacer.hpp"
#include "shell/window.hpp"

// The toolkit's types, named only: its headers stay in the sources.
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkCssProvider GtkCssProvider;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GdkEventKey GdkEventKey;
typedef struct _GMenuModel GMenuModel;
typedef struct _GActionGroup GActionGroup;

namespace quenlo::shell::gtk {

class GtkShellWindow;

// What the windows share with their app: the labels in use, the engine's one
// context, and the way to the main loop.
struct WindowHost {
  mutable std::mutex mutex;
  // Hears the windows' events and calls; none once the app is going.
  App* app = nullptr;
  std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> by_label;
  std::shared_ptr<MainQueue> queue;
  WebKitWebContext* web = nullptr;
  // The application menu, on the main thread: shown as the menu bar of the
  // window labelled `menu_window`, its actions under "menu.". Null until set.
  GMenuModel* menu = nullptr;
  GActionGroup* menu_actions = nullptr;
  std::string menu_window = "main";

  App* current_app() const {
    std::lock_guard lock(mutex);
    return app;
  }
};

// Ctrl+Q, whatever else is locked: the application's quit in every window.
bool is_quit_key(const GdkEventKey& e);

class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  // On the main thread: builds the window and loads its page; the caller
  // registers it. Fails for a parent label that names no window.
  static Result<std::shared_ptr<GtkShellWindow>> create(std::shared_ptr<WindowHost> host, WindowOptions options);
  ~GtkShellWindow() override;

  const std::string& label() const override { return label_; }
  WindowState state() const override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> set_size(WindowSize size) override;
  Result<void> set_always_on_top(bool on_top) override;
  Result<void> navigate(std::string url) override;
  Result<void> request_user_attention() override;
  Result<void> minimize() override;
  Result<void> end_user_attention() override;
  Result<void> set_title(std::string title) override;
  Result<void> set_background_color(WindowColor color) override;
  Result<void> set_skip_taskbar(bool skip) override;
  Result<void> set_icon(std::string path) override;
  double scale_factor() const override;
  Result<void> set_position(WindowPosition position) override;
  Result<void> set_maximized(bool maximized) override;
  Result<void> set_fullscreen(bool fullscreen) override;
  Result<void> set_opacity(double opacity) override;
  Result<void> animate(WindowAnimation animation, std::function<void()> done) override;
  Result<void> close() override;
  Result<void> set_native_image(std::optional<std::string> path) override;

  // How often the window was navigated after its creation.
  std::uint32_t navigations() const;
  // Queues an event line for the page, from any thread; `state` names a
  // state of which only the newest waiting one is kept. The page only shows
  // states: they are paced (see StatePacer).
  void send_event(std::shared_ptr<const EventLine> line, std::shared_ptr<const std::string> state);
  // For the pacing timer, on the main thread: sends the states whose turn came.
  void send_paced();
  // Runs `script`, the body of an async function, in the page's own world
  // and answers with the JSON of its result.
  void eval(std::string script, Reply reply);
  // Writes a PNG of the whole page at `path`, then answers null or the
  // failure; the file is written off the main thread.
  void snapshot(std::string path, Reply reply);

  // On the main thread: the menu bar over the page, replacing any; null
  // removes it.
  void set_menu_bar(GMenuModel* menu, GActionGroup* actions);
  // One of the page's editing commands ("Undo", "Copy", ...), on the main thread.
  void run_editing_command(const char* command);

  // The toplevel, on the main thread; null once closed.
  GtkWindow* gtk_window() const;

  // For the signal handlers, on the main thread.
  struct Signals;

 private:
  GtkShellWindow(std::shared_ptr<WindowHost> host, WindowOptions options);
  Result<void> build(const WindowOptions& options);
  Result<void> on_main(std::string_view operation) const;
  void apply_background(WindowColor color);
  void event(const WindowEvent& e);
  void send_waiting();
  // What queueing a line asks for once out_mutex_ is released.
  struct Queued {
    bool start = false;    // post send_waiting
    bool dropped = false;  // report that the page reads no events
  };
  Queued queue_locked(std::shared_ptr<const EventLine> line, std::shared_ptr<const std::string> state);
  void after_queued(const Queued& queued);
  // Under out_mutex_: whether a timer must be started for the next paced state, and when.
  std::optional<StatePacer::Clock::time_point> pacing_due();
  void arm_pacing(StatePacer::Clock::time_point due);
  void forget();
  // One frame of the running animation; false once it is complete.
  bool animation_frame(std::int64_t now_us);

  template <class F>
  void update(F f) {
    std::lock_guard lock(mutex_);
    f(state_);
  }

  struct Out {
    std::shared_ptr<const EventLine> line;
    std::shared_ptr<const std::string> state;
  };

  const std::shared_ptr<WindowHost> host_;
  const std::string label_;
  // Main thread only; null once destroyed.
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* image_ = nullptr;
  GtkCssProvider* css_ = nullptr;
  std::optional<double> radius_;
  // The running animation, main thread only.
  struct Animation {
    std::int64_t start_us = -1;  // the first frame's time
    std::int64_t duration_us = 0;
    std::optional<double> opacity_from, opacity_to;
    std::optional<WindowSize> size_from, size_to;
    std::function<void()> done;
  };
  std::optional<Animation> animation_;
  unsigned tick_ = 0;
  // Going: what the desktop says of its focus no longer counts.
  bool closing_ = false;
  // The bridge's secret: messages without it did not come through the bridge.
  std::string token_;

  mutable std::mutex mutex_;
  WindowState state_;
  std::uint32_t navigations_ = 0;

  // The events waiting for the page, and whether a batch is on its way.
  std::mutex out_mutex_;
  std::deque<Out> outbox_;
  std::size_t outbox_bytes_ = 0;
  bool sending_ = false;
  bool dropped_reported_ = false;
  StatePacer pacer_;
  // When the earliest pending pacing timer fires.
  std::optional<StatePacer::Clock::time_point> pacing_armed_;
};

// The route of a page URI of ours ("/settings?x"), else the URI itself.
std::string route_of(std::string_view uri);

}  // namespace quenlo::shell::gtk
