/*
 * Runs the app with no display: windows, dialogs and opened URLs are plain records in memory, and
 * main-thread work goes through one loop. Window setters change their record under the registry's
 * single mutex, and events go to the App only after that mutex is free. The constructor registers
 * the dialogs, menu bar, tray and pasteboard; run() then starts the plugins, queues the set-up,
 * opens the socket and enters the loop. What the app delivers leaves through the IPC service's
 * broadcast. The destructor winds the app down first, then stops the IPC service, then cuts the
 * windows loose.
 */
#include "shell/headless/headless_app.hpp"

#include <deque>
#include <fstream>
#include <map>
#include <mutex>

#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "shell/dialogs.hpp"
#include "shell/drag_overlay.hpp"
#include "shell/menu.hpp"
#include "shell/tray.hpp"
#include "shell/pasteboard.hpp"
#include "shell/headless/ipc_service.hpp"
#include "shell/headless/test_requests.hpp"

namespace quenlo::shell::headless {
namespace {

// Every window's state lives under one lock, so that focus moves atomically.
struct WindowRegistry {
  // Not recursive: code that holds it must read fields directly, because state(), navigations()
  // and every setter lock it again and would deadlock.
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> by_label;
  const App* app = nullptr;  // hears the windows' events; none once it is gone

  // Window operations run on the main thread, which also ends the app.
  void event(Window& window, const WindowEvent& e) const {
    // The pointer is copied under the lock and used after it, since a listener may well call back
    // into a window, which takes the same mutex.
    const App* owner;
    {
      std::lock_guard lock(mutex);
      owner = app;
    }
    if (owner) owner->window_event(window, e);
  }
};

// One window as a record guarded by the registry's mutex. Handles may outlive the window: after
// close() its setters fail with window-closed, while state() still answers with the last values.
class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(std::shared_ptr<WindowRegistry> registry, WindowState state,
                 std::shared_ptr<DragOverlayState> overlay = nullptr)
      : registry_(std::move(registry)), label_(state.label), state_(std::move(state)), overlay_(std::move(overlay)) {}

  const std::string& label() const override { return label_; }

  WindowState state() const override {
    std::lock_guard lock(registry_->mutex);
    return state_;
  }

  Result<void> show() override {
    return change([](WindowState& s) {
      s.shown = true;
      s.minimized = false;
    });
  }
  // Drops the focus without an event; only set_focus() reports focus changes. hide() does the
  // same.
  Result<void> minimize() override {
    return change([](WindowState& s) {
      s.minimized = true;
      s.focused = false;
    });
  }
  Result<void> hide() override {
    return change([](WindowState& s) {
      s.shown = false;
      s.focused = false;
    });
  }
  // All focus flags change in one locked step, and the events follow once the lock is free, losers
  // first. Example: with A focused, B.set_focus() gathers A, clears it and sets B, then sends
  // Focused false for A and Focused true for B. A second B.set_focus() finds nobody to unfocus and
  // nothing gained, so it sends nothing.
  Result<void> set_focus() override {
    std::vector<std::shared_ptr<Window>> lost;
    bool gained = false;
    TRY(change([&](WindowState& s) {
      // Must run before unfocus_others() clears the flags it looks for. The shared pointers keep
      // those windows alive until their events are sent.
      for (auto& [label, w] : registry_->by_label)
        if (w.get() != this && static_cast<HeadlessWindow&>(*w).state_.focused) lost.push_back(w);
      unfocus_others();
      gained = !s.focused;
      s.focused = true;
    }));
    for (const auto& w : lost) registry_->event(*w, {.kind = WindowEvent::Kind::Focused, .focused = false});
    if (gained) registry_->event(*this, {.kind = WindowEvent::Kind::Focused, .focused = true});
    return {};
  }
  Result<void> set_size(WindowSize size) override {
    return change([size](WindowState& s) { s.size = size; });
  }
  Result<void> set_always_on_top(bool on_top) override {
    return change([on_top](WindowState& s) { s.always_on_top = on_top; });
  }
  Result<void> navigate(std::string url) override {
    return change([this, &url](WindowState& s) {
      s.url = std::move(url);
      ++navigations_;
    });
  }
  // How often the window was navigated after its creation.
  std::uint32_t navigations() const {
    std::lock_guard lock(registry_->mutex);
    return navigations_;
  }
  Result<void> request_user_attention() override {
    return change([](WindowState& s) { ++s.attention_requests; });
  }
  // An empty optional clears the picture without a check. The file is opened before change() takes
  // the lock, so a slow disk does not hold up the other windows.
  Result<void> set_native_image(std::optional<std::string> path) override {
    // The picture must read, as a native image view would need it to.
    if (path && !std::ifstream(*path, std::ios::binary).good()) return fail("native-image-unreadable path=" + *path);
    return change([&path](WindowState& s) { s.native_image = std::move(path); });
  }
  // Nothing to undo, as attention_requests only counts the requests; going through change() still
  // makes a closed window fail.
  Result<void> end_user_attention() override {
    return change([](WindowState&) {});
  }
  Result<void> set_title(std::string title) override {
    return change([&title](WindowState& s) { s.title = std::move(title); });
  }
  Result<void> set_background_color(WindowColor color) override {
    return change([color](WindowState& s) { s.background = color; });
  }
  Result<void> set_skip_taskbar(bool skip) override {
    return change([skip](WindowState& s) { s.skip_taskbar = skip; });
  }
  Result<void> set_icon(std::string path) override {
    if (!std::ifstream(path, std::ios::binary).good()) return fail("window-icon-unreadable path=" + path);
    return change([&path](WindowState& s) { s.icon = std::move(path); });
  }
  double scale_factor() const override { return state().scale; }
  Result<void> set_position(WindowPosition position) override {
    return change([position](WindowState& s) { s.position = position; });
  }
  Result<void> set_maximized(bool maximized) override {
    return change([maximized](WindowState& s) { s.maximized = maximized; });
  }
  Result<void> set_opacity(double opacity) override {
    // Keeps the value within 0 and 1: 1.7 becomes 1.0 and -0.2 becomes 0.0. NaN fails both
    // comparisons and so ends as 0.0.
    const double cut = opacity >= 1.0 ? 1.0 : (opacity > 0.0 ? opacity : 0.0);
    return change([cut](WindowState& s) { s.opacity = cut; });
  }
  // Nothing is drawn: the change is complete at once.
  Result<void> animate(WindowAnimation animation, std::function<void()> done) override {
    // Each TRY returns early on a closed window, and done is then not called. Otherwise done runs
    // before animate() returns, with no lock held, so it may use the window.
    if (animation.opacity) TRY(set_opacity(*animation.opacity));
    if (animation.size) TRY(set_size(*animation.size));
    if (done) done();
    return {};
  }
  Result<void> set_fullscreen(bool fullscreen) override {
    return change([fullscreen](WindowState& s) { s.fullscreen = fullscreen; });
  }
  Result<void> close() override {
    {
      std::lock_guard lock(registry_->mutex);
      if (!state_.created) return fail("window-closed " + label_);
    }
    // Sent without the lock, so a listener may close this window itself. The second check of
    // created then ends the outer call with window-closed, and Destroyed is not sent twice.
    registry_->event(*this, {.kind = WindowEvent::Kind::CloseRequested});
    std::shared_ptr<Window> self;  // released after the events
    {
      std::lock_guard lock(registry_->mutex);
      if (!state_.created) return fail("window-closed " + label_);
      state_.created = state_.shown = state_.focused = false;
      // Taking the node out frees the label, so a Destroyed listener can already create a window
      // of that name. self keeps this object alive if the map held its last handle. The node is
      // empty once the app's destructor has emptied the map; the caller's own handle then has to
      // keep the window.
      if (auto node = registry_->by_label.extract(label_)) self = std::move(node.mapped());
      // Its view is gone: the overlay's forwarding ends.
      overlay_.reset();
    }
    registry_->event(*this, {.kind = WindowEvent::Kind::Destroyed});
    return {};
  }

  // With the registry locked.
  bool focused_locked() const { return state_.focused; }
  // Writes state_ directly because change() would lock again. It sends no events: a caller that
  // wants them must note the focused windows beforehand.
  void unfocus_others() {
    for (auto& [label, w] : registry_->by_label)
      if (w.get() != this) static_cast<HeadlessWindow&>(*w).state_.focused = false;
  }

 private:
  // The common path of the setters: lock, refuse a closed window, then apply f. f runs with the
  // mutex held, so it may touch fields and the _locked helpers but must not call a locking method
  // or send events.
  template <class F>
  Result<void> change(F f) {
    std::lock_guard lock(registry_->mutex);
    if (!state_.created) return fail("window-closed " + label_);
    f(state_);
    return {};
  }

  // Registry and windows own each other; the cycle ends when close() takes the window out of the
  // map or the app's destructor empties it.
  std::shared_ptr<WindowRegistry> registry_;
  // Must stay declared before state_: the constructor copies it from state.label before state is
  // moved away. Being const, it is read without the lock.
  const std::string label_;
  WindowState state_;
  std::uint32_t navigations_ = 0;
  // No view reports drags here; kept as a view would keep it.
  std::shared_ptr<DragOverlayState> overlay_;
};

// The save dialog answers what a test queued beforehand: a path or a cancel.
// Without a display nobody could choose, so an empty queue is an error. The
// quit confirmation answers its own queue; with nothing queued it confirms:
// a process told to quit with nobody to ask quits. The open panel answers its
// own queue as the save dialog does.
class HeadlessDialogs final : public Dialogs {
 public:
  runtime::Task<Result<std::optional<std::string>>> save_file(SaveFileDialog dialog) override {
    co_return answer(std::move(dialog.proposed_name));
  }
  runtime::Task<Result<std::vector<std::filesystem::path>>> open_files(OpenFileDialog dialog) override {
    // The lock spans no co_await, so the thread that takes the mutex also releases it. A
    // suspension point added below could break that.
    std::lock_guard lock(mutex_);
    // Recorded before the queue is looked at, so a dialog that fails for want of an answer is
    // listed too.
    open_requests_.push_back(std::move(dialog));
    if (open_answers_.empty()) co_return fail("open-file-dialog-no-answer");
    std::vector<std::filesystem::path> paths(open_answers_.front().begin(), open_answers_.front().end());
    open_answers_.pop_front();
    co_return paths;
  }
  runtime::Task<Result<bool>> confirm_quit(QuitConfirmation) override {
    std::lock_guard lock(mutex_);
    ++quit_confirmations_;
    if (quit_answers_.empty()) co_return true;
    const bool confirmed = quit_answers_.front();
    quit_answers_.pop_front();
    co_return confirmed;
  }
  // An empty optional is a queued cancel, which differs from an empty queue. After queueing a path
  // and then an empty optional, the first save dialog gets the path, the second the cancel, and
  // the third fails.
  void queue(std::optional<std::string> answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  void queue_quit(bool confirmed) {
    std::lock_guard lock(mutex_);
    quit_answers_.push_back(confirmed);
  }
  void queue_open(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    open_answers_.push_back(std::move(paths));
  }
  std::vector<OpenFileDialog> open_requests() const {
    std::lock_guard lock(mutex_);
    return open_requests_;
  }
  std::size_t quit_confirmations() const {
    std::lock_guard lock(mutex_);
    return quit_confirmations_;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Result<std::optional<std::string>> answer(std::string proposed_name) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(proposed_name));
    if (answers_.empty()) return fail("save-file-dialog-no-answer");
    std::optional<std::string> answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  mutable std::mutex mutex_;
  std::deque<std::optional<std::string>> answers_;
  std::deque<bool> quit_answers_;
  std::size_t quit_confirmations_ = 0;
  std::vector<std::string> requests_;
  std::deque<std::vector<std::string>> open_answers_;
  std::vector<OpenFileDialog> open_requests_;
};

#ifdef QUENLO_TEST_BUILD
// The hooks look up the managed Dialogs when they are called, not here: the constructor calls this
// before it has registered any. The casts rely on that object being a HeadlessDialogs and on every
// window coming from create_window(). The app is held by reference and must outlive the returned
// handler.
IpcService::TestRequests test_requests(App& app) {
  TestRequestHooks hooks{
      .navigations = [](const Window& w) { return static_cast<const HeadlessWindow&>(w).navigations(); },
      .queue_save_answer =
          [&app](std::optional<std::string> path) {
            std::static_pointer_cast<HeadlessDialogs>(app.state().get<Dialogs>())->queue(std::move(path));
          },
      .queue_quit_answer =
          [&app](bool confirmed) {
            std::static_pointer_cast<HeadlessDialogs>(app.state().get<Dialogs>())->queue_quit(confirmed);
          },
      .quit_confirmations =
          [&app] { return std::static_pointer_cast<HeadlessDialogs>(app.state().get<Dialogs>())->quit_confirmations(); },
      .queue_open_answer =
          [&app](std::vector<std::string> paths) {
            std::static_pointer_cast<HeadlessDialogs>(app.state().get<Dialogs>())->queue_open(std::move(paths));
          },
      .open_requests =
          [&app] { return std::static_pointer_cast<HeadlessDialogs>(app.state().get<Dialogs>())->open_requests(); },
      .open_selection = {},
      .eval = {},
      .snapshot = {},
  };
  return [&app, hooks = std::move(hooks)](Invoke& call) { return answer_test_request(app, call, hooks); };
}
#endif

}  // namespace

struct HeadlessApp::Impl {
  runtime::Runtime& runtime;
  HeadlessOptions options;
  // Declared before ipc, and so destroyed after it: the service's posting function keeps a plain
  // pointer to this loop.
  runtime::MainLoop loop;
  std::shared_ptr<WindowRegistry> windows = std::make_shared<WindowRegistry>();
  std::unique_ptr<IpcService> ipc;
  bool ran = false;
  mutable std::mutex opened_mutex;
  std::vector<std::string> opened_urls;

  Impl(runtime::Runtime& rt, HeadlessOptions opts) : runtime(rt), options(std::move(opts)) {}
};

HeadlessApp::HeadlessApp(runtime::Runtime& runtime, HeadlessOptions options)
    : impl_(std::make_unique<Impl>(runtime, std::move(options))) {
  // Stays empty outside test builds, so the service then gets no test handler.
  IpcService::TestRequests tests;
#ifdef QUENLO_TEST_BUILD
  tests = test_requests(*this);
#endif
  impl_->ipc = std::make_unique<IpcService>(
      *this, [loop = &impl_->loop](std::function<void()> f) { return loop->post(std::move(f)); }, std::move(tests));
  impl_->windows->app = this;
  // Registered under the base type, because the lookups ask for state().get<Dialogs>() and then
  // cast down.
  manage(std::shared_ptr<Dialogs>(std::make_shared<HeadlessDialogs>()));
  manage(std::make_shared<MenuBar>(*this));
  manage(std::make_shared<Tray>(*this));
  manage(std::shared_ptr<Pasteboard>(std::make_shared<MemoryPasteboard>()));
}

HeadlessApp::~HeadlessApp() {
  // While this shell can still deliver what tasks and listeners emit.
  wind_down();
  impl_->ipc->stop();
  // Windows point back at the registry; handles kept elsewhere stay usable.
  decltype(impl_->windows->by_label) windows;
  {
    std::lock_guard lock(impl_->windows->mutex);
    impl_->windows->app = nullptr;
    windows.swap(impl_->windows->by_label);
  }
}

Result<int> HeadlessApp::run() {
  if (impl_->ran) return fail("shell-run-twice");
  // Set before anything can fail, so a run() that failed at the plugins or the socket cannot be
  // tried again on this object.
  impl_->ran = true;
  TRY(start_plugins());

  // The set-up is queued first: a call that arrives as soon as the socket
  // listens is dispatched after it, when the state it names is registered.
  std::optional<Error> setup_error;
  impl_->loop.post([this, &setup_error] {
    // The exit code 1 only ends the loop: run() sees setup_error afterwards and returns that error
    // in place of the code.
    if (auto r = run_setup(); !r) {
      setup_error = std::move(r).error();
      impl_->loop.quit(1);
    }
  });

  if (impl_->options.ipc) {
    const auto path = TRY(impl_->ipc->start(impl_->runtime.io(), impl_->options.ipc_dir));
    // Called on this thread before the loop turns, so the queued set-up has not run yet at this
    // point.
    if (impl_->options.on_ready) impl_->options.on_ready(path);
  }

  const int code = impl_->loop.run();

  impl_->ipc->stop();
  if (setup_error) return fail(std::move(*setup_error));
  return code;
}

void HeadlessApp::exit(int code) { impl_->loop.quit(code); }

// The label check and the insertion share one lock, so two calls with the same label cannot both
// succeed. A window created hidden is not focused even when the options ask for it, and the other
// windows then keep their focus. A popover is left out of the taskbar whatever skip_taskbar says.
Result<std::shared_ptr<Window>> HeadlessApp::create_window(WindowOptions options) {
  auto& registry = *impl_->windows;
  std::lock_guard lock(registry.mutex);
  if (registry.by_label.contains(options.label))
    return fail("window with label `" + options.label + "` already exists");
  auto window = std::make_shared<HeadlessWindow>(impl_->windows, WindowState{
                                                                     .label = options.label,
                                                                     .url = std::move(options.url),
                                                                     .created = true,
                                                                     .shown = options.visible,
                                                                     .focused = options.visible && options.focused,
                                                                     .size = options.size,
                                                                     .always_on_top = options.always_on_top,
                                                                     .title = std::move(options.title),
                                                                     .background = options.color,
                                                                     .min_size = options.min_size,
                                                                     .popover = options.popover,
                                                                     .skip_taskbar = options.popover || options.skip_taskbar,
                                                                 },
                                                 std::move(options.drag_overlay));
  registry.by_label.emplace(options.label, window);
  // Uses focused_locked() because the mutex is already held here, where state() would deadlock.
  if (window->focused_locked()) window->unfocus_others();
  return std::shared_ptr<Window>(window);
}

// The map's std::less<> lets a string_view be looked up without building a string. Closed windows
// have left the map, so their labels give null.
std::shared_ptr<Window> HeadlessApp::get_window(std::string_view label) const {
  std::lock_guard lock(impl_->windows->mutex);
  auto it = impl_->windows->by_label.find(label);
  return it == impl_->windows->by_label.end() ? nullptr : it->second;
}

// The handles are copied in label order, so the caller can close windows while walking the result.
std::vector<std::shared_ptr<Window>> HeadlessApp::windows() const {
  std::lock_guard lock(impl_->windows->mutex);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& [label, w] : impl_->windows->by_label) out.push_back(w);
  return out;
}

std::filesystem::path HeadlessApp::socket_path() const { return impl_->ipc->socket_path(); }

void HeadlessApp::deliver(std::optional<std::string_view> target, std::string_view event, const JsonText& payload) {
  impl_->ipc->broadcast(target, event, payload);
}

// Delivery::state lets a newer event of the same name replace one still waiting for a slow client;
// deliver() is for events that must not be merged.
void HeadlessApp::deliver_state(std::string_view event, const JsonText& payload) {
  impl_->ipc->broadcast(std::nullopt, event, payload, Delivery::state);
}

void HeadlessApp::queue_save_file_answer(std::optional<std::string> path) {
  std::static_pointer_cast<HeadlessDialogs>(state().get<Dialogs>())->queue(std::move(path));
}

Result<void> HeadlessApp::open_url(std::string_view url) {
  std::lock_guard lock(impl_->opened_mutex);
  impl_->opened_urls.emplace_back(url);
  return {};
}

std::vector<std::string> HeadlessApp::opened_urls() const {
  std::lock_guard lock(impl_->opened_mutex);
  return impl_->opened_urls;
}

// Includes the dialogs that failed because no answer was queued.
std::vector<std::string> HeadlessApp::save_file_requests() const {
  return std::static_pointer_cast<HeadlessDialogs>(state().get<Dialogs>())->requests();
}

}  // namespace quenlo::shell::headless
