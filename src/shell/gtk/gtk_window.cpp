/*
 * Builds a GTK window around one webview and keeps its state, its bridge to the page and its
 * outgoing events. create() builds the widgets, connects Signals and enters the window in the
 * host's table; the widget then keeps the object alive until forget() has cleared the pointers and
 * removed the entry. Operations pass on_main() before they touch GTK. Page calls enter through
 * Signals::message and are answered by a PageReply. Events go through send_event(), the pacer and
 * the outbox to send_waiting(), one batch at a time, under a lock separate from the state's.
 */
#include "shell/gtk/gtk_window.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "shell/context/context.hpp"
#include "shell/context/scheme.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/drag_overlay.hpp"
#include "shell/menu.hpp"
#include "utils/memory.hpp"
#include "utils/random.hpp"

namespace quenlo::shell::gtk {
namespace {

constexpr std::size_t kTokenChars = 32;
// Events a page leaves unread beyond this are dropped (states give way to
// newer ones first).
constexpr std::size_t kMaxWaitingEventBytes = 16u << 20;

// GDK counts each channel from 0 to 1, so 255 becomes 1.0 and 51 becomes 0.2.
GdkRGBA rgba_of(WindowColor c) {
  return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
}

// CSS keeps the colours at 0 to 255 but wants alpha from 0 to 1: {20, 20, 20, 51} gives
// "rgba(20,20,20,0.2)".
std::string css_color(WindowColor c) {
  return fmt::format("rgba({},{},{},{})", c.red, c.green, c.blue, c.alpha / 255.0);
}

// Decides which links are handed to the user's browser. Other schemes, such as mailto:, do not
// count, and decide_policy() drops links to them.
bool is_web_link(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

// The URI a window loads for `url`: a route of our pages ("/settings") or a
// URI of our own origin.
Result<std::string> page_uri(std::string_view url) {
  if (url.empty() || url.front() == '/') return std::string(context::kPageOrigin) + std::string(url.empty() ? "/" : url);
  if (context::is_own_origin(url)) return std::string(url);
  return fail("window-url-not-ours " + std::string(url));
}

// Unreferences WebKit objects on the main thread, where they belong; when the
// loop is gone they are left to the process's end.
void release_on_main(const std::shared_ptr<MainQueue>& queue, std::function<void()> release) {
  if (runtime::is_main_thread()) {
    release();
  } else if (!queue->post(release)) {
    // Nobody may touch them off the main thread: leaked on purpose.
  }
}

// A page's call waiting for its answer.
struct PageReply {
  // References of its own to the engine's objects, because the message handler returns before the
  // answer is known.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::shared_ptr<MainQueue> queue;

  PageReply(WebKitScriptMessageReply* r, JSCContext* c, std::shared_ptr<MainQueue> q)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), queue(std::move(q)) {}
  // The last holder may be on another thread, so the release is sent to the main one. The raw
  // pointers are captured by value, since this object no longer exists when the task runs.
  ~PageReply() {
    release_on_main(queue, [reply = reply, context = context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  // On the main thread.
  void answer(const std::string& text) const {
    // Passed as bytes with a length, so that the text is not cut at a zero byte.
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    g_bytes_unref(bytes);
  }
};

// May be called on whatever thread a command finishes on. Off the main thread the text moves into
// a shared string, so that copying the task does not copy the answer, and the task keeps the
// page's reply alive until it has run.
void answer_page(const std::shared_ptr<PageReply>& page, std::string text) {
  if (runtime::is_main_thread()) return page->answer(text);
  auto line = std::make_shared<const std::string>(std::move(text));
  if (!page->queue->post([page, line] { page->answer(*line); })) {
    // The loop is gone, and the page with it.
  }
}

// Holds a window for a callback of the engine.
using Held = std::shared_ptr<GtkShellWindow>;
// The engine's callbacks carry one plain pointer, so the shared pointer goes on the heap. Whoever
// receives it must delete it: sent() does, and so do the destroy functions given to GLib.
Held* hold(const Held& window) { return new Held(window); }

}  // namespace

// The path part of one of our URIs, with whatever follows it: the search for '/' starts behind the
// "//" of the scheme. An origin without a path gives "/", and a foreign URI comes back whole.
std::string route_of(std::string_view uri) {
  if (!context::is_own_origin(uri)) return std::string(uri);
  const auto at = uri.find('/', uri.find("//") + 2);
  return at == std::string_view::npos ? std::string("/") : std::string(uri.substr(at));
}

// The mask leaves out Caps Lock and Num Lock, and lowering the key value accepts 'Q' typed under
// Caps Lock. Ctrl+Shift+Q does not match, because Control must be the only modifier.
bool is_quit_key(const GdkEventKey& e) {
  const auto modifiers = e.state & gtk_accelerator_get_default_mod_mask();
  return modifiers == GDK_CONTROL_MASK && gdk_keyval_to_lower(e.keyval) == GDK_KEY_q;
}

// The GTK and WebKit callbacks. Their data is the window as a plain pointer, except for the
// asynchronous results, which own what they are given.
struct GtkShellWindow::Signals {
  static GtkShellWindow& self(gpointer data) { return *static_cast<GtkShellWindow*>(data); }

  // Comes for moves as well as for new sizes. Both are recorded, but only a changed size is
  // announced. FALSE lets GTK go on with its own handling.
  static gboolean configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    auto& w = self(data);
    const WindowSize size{static_cast<std::uint32_t>(std::max(e->width, 0)),
                          static_cast<std::uint32_t>(std::max(e->height, 0))};
    // Asked of GTK instead of taken from the event, since this is the position that
    // gtk_window_move() understands.
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w.window_), &x, &y);
    bool resized = false;
    double scale = 1;
    w.update([&](WindowState& s) {
      resized = s.size != size;
      s.size = size;
      s.position = WindowPosition{x, y};
      scale = s.scale;
    });
    // Sent after update() has returned, so that a listener that reads the state sees the new size.
    if (resized) w.event({.kind = WindowEvent::Kind::Resized, .size = physical(size, scale)});
    return FALSE;
  }

  // From GTK's logical units to device pixels: 800x600 at scale 2 is 1600x1200. Fractions are cut
  // off.
  static WindowSize physical(WindowSize size, double scale) {
    return {static_cast<std::uint32_t>(size.width * scale), static_cast<std::uint32_t>(size.height * scale)};
  }

  static gboolean window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    const auto now = e->new_window_state;
    self(data).update([&](WindowState& s) {
      s.minimized = (now & GDK_WINDOW_STATE_ICONIFIED) != 0;
      s.maximized = (now & GDK_WINDOW_STATE_MAXIMIZED) != 0;
      s.fullscreen = (now & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      // Taken over only when this flag changed. Otherwise an unrelated change, such as minimising,
      // would overwrite what set_always_on_top() recorded.
      if (e->changed_mask & GDK_WINDOW_STATE_ABOVE) s.always_on_top = (now & GDK_WINDOW_STATE_ABOVE) != 0;
    });
    return FALSE;
  }

  static void focus(GtkShellWindow& w, bool focused) {
    // Once the window is closing, losing the focus is no news to listeners.
    if (w.closing_) return;
    bool changed = false;
    // A repeated focus signal is recognised by comparing with the recorded value, and sends no
    // second event.
    w.update([&](WindowState& s) {
      changed = s.focused != focused;
      s.focused = focused;
    });
    // The user came to the window: its attention request is answered.
    if (focused) gtk_window_set_urgency_hint(GTK_WINDOW(w.window_), FALSE);
    if (changed) w.event({.kind = WindowEvent::Kind::Focused, .focused = focused});
  }
  static gboolean focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    focus(self(data), true);
    return FALSE;
  }
  static gboolean focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    focus(self(data), false);
    return FALSE;
  }

  // Serves both "show" and "hide" and reads from the widget which one it was. A hidden window
  // cannot keep the focus, so the flag is cleared with it.
  static void shown(GtkWidget* widget, gpointer data) {
    const bool visible = gtk_widget_get_visible(widget);
    self(data).update([&](WindowState& s) {
      s.shown = visible;
      if (!visible) s.focused = false;
    });
  }

  // The menu's accelerators (Ctrl and one key) in every window, before the
  // page sees the key: Ctrl+Q quits, Ctrl+comma opens the settings.
  static gboolean key_press(GtkWidget*, GdkEventKey* e, gpointer data) {
    // FALSE passes the key on to the page and TRUE keeps it here, so whatever is not plain Ctrl
    // and one key leaves at once.
    const auto modifiers = e->state & gtk_accelerator_get_default_mod_mask();
    if (modifiers != GDK_CONTROL_MASK) return FALSE;
    const gunichar c = gdk_keyval_to_unicode(gdk_keyval_to_lower(e->keyval));
    // Only visible ASCII goes on, which also makes the cast to char below exact.
    if (c <= ' ' || c > '~') return FALSE;
    App* app = self(data).host_->current_app();
    if (!app) return FALSE;
    if (auto bar = app->state().try_get<MenuBar>(); bar && bar->activate_accelerator(static_cast<char>(c))) return TRUE;
    // Until the menu is in, Ctrl+Q quits all the same.
    if (!is_quit_key(*e)) return FALSE;
    app->request_exit(0);
    return TRUE;
  }

  // The user's own close. The event goes out while the window is still whole, and only then does
  // closing_ silence the focus changes that follow. A listener cannot stop the close.
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto& w = self(data);
    w.event({.kind = WindowEvent::Kind::CloseRequested});
    w.closing_ = true;
    return FALSE;  // the close goes on
  }

  // forget() comes first, so that a listener to Destroyed no longer finds the window by its label.
  // The table's reference goes with it; the one stored on the widget keeps this object alive
  // through the call.
  static void destroyed(GtkWidget*, gpointer data) {
    auto& w = self(data);
    w.forget();
    w.event({.kind = WindowEvent::Kind::Destroyed});
  }

  // The logical size stays as recorded. Listeners get it converted with the new scale, for example
  // 1600x1200 for an 800x600 window that moves to a scale of 2.
  static void scale_changed(GObject*, GParamSpec*, gpointer data) {
    auto& w = self(data);
    const double scale = gtk_widget_get_scale_factor(w.window_);
    WindowSize size;
    w.update([&](WindowState& s) {
      s.scale = scale;
      size = s.size;
    });
    w.event({.kind = WindowEvent::Kind::ScaleFactorChanged, .size = physical(size, scale)});
  }

  // Keeps the recorded route in step with the page when it navigates by itself, not only through
  // navigate().
  static void uri_changed(GObject*, GParamSpec*, gpointer data) {
    auto& w = self(data);
    const char* uri = webkit_web_view_get_uri(w.view_);
    std::string route = route_of(uri ? uri : "");
    w.update([&](WindowState& s) { s.url = std::move(route); });
  }

  // TRUE means the decision was made here, FALSE leaves it to the engine. Clicked links are judged
  // before they load, the window's own page when its response arrives.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto& w = self(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      // Whatever a frame may show, the window itself shows only our pages.
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) && !context::is_own_origin(uri)) {
        webkit_policy_decision_ignore(decision);
        if (App* app = w.host_->current_app())
          app->report_error("webview-navigation-refused", Error::msg("window=" + w.label_ + " uri=" + uri));
        return TRUE;
      }
      return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri ? uri : "";
    // A request for a new window counts as a link. It is refused here even for one of our own
    // pages, whereas a click on such a page in the same window goes through.
    const bool link = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || (link && !context::is_own_origin(target))) {
      // Links out of our pages open in the user's browser, never here.
      if (link && is_web_link(target))
        if (App* app = w.host_->current_app())
          if (auto opened = app->open_url(target); !opened) app->report_error("webview-open-link", opened.error());
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Frames load what the page policy lets them; the main frame is held
    // to our pages when its response comes.
    return FALSE;
  }

  // Every path returns TRUE, meaning that the message is answered here, at once or later through a
  // PageReply.
  static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer data) {
    auto& w = self(data);
    App* app = w.host_->current_app();
    // The view is null once forget() has run, and the app is null once it is being destroyed; in
    // both cases there is nothing left to dispatch to.
    if (!app || !w.view_) {
      webkit_script_message_reply_return_error_message(reply, "the application is shutting down");
      return TRUE;
    }
    const char* shown = webkit_web_view_get_uri(w.view_);
    const std::string uri = shown ? shown : "";
    std::string text;
    // A value that is not a string leaves the text empty.
    if (jsc_value_is_string(value)) {
      char* raw = jsc_value_to_string(value);
      text = raw ? raw : "";
      g_free(raw);
    }
    // The text is checked against this window's own token, which build() wrote into the bridge
    // script.
    const auto page = through_bridge(text, w.token_);
    // The page learns only the short code. The report carries the window and the URI, and of an
    // unbridged message only the length, not its contents.
    const auto refuse = [&](std::string why) {
      webkit_script_message_reply_return_error_message(reply, "ipc-foreign-origin");
      app->report_error("ipc-foreign-origin", Error::msg("window=" + w.label_ + " uri=" + uri + " " + why));
      return TRUE;
    };
    if (!page) return refuse("(not sent through the bridge: " + std::to_string(text.size()) + " bytes)");
    if (!context::is_own_origin(uri)) return refuse("(the main frame shows no page of ours)");

    // Made only after the checks, which answer directly. From here on every answer goes through
    // answer_page(), whatever thread it comes from.
    auto pending = std::make_shared<PageReply>(reply, jsc_value_get_context(value), w.host_->queue);
    std::string id;
    // Tested before any parsing. The call's id would have to be read from the long message itself,
    // so the answer goes out with "null" in its place.
    if (page->size() > max_page_message_bytes) {
      answer_page(pending, answer_text("null", false,
                                       JsonText::of(nlohmann::json("invalid request: message longer than " +
                                                                   std::to_string(max_page_message_bytes) + " bytes"))));
      return TRUE;
    }
    auto call = read_page_call(*page, id);
    if (!call) {
      answer_page(pending, answer_text(id, false, JsonText::of(nlohmann::json(call.error().message()))));
      return TRUE;
    }
    // The closure owns the pending reply and the id, so the command may answer after this function
    // has returned. The window's label goes with the call as its sender.
    Reply answer([pending, id](bool ok, const JsonText& result) { answer_page(pending, answer_text(id, ok, result)); });
    app->dispatch(Invoke{std::move(call->cmd), std::move(call->body), w.label_, std::move(answer)});
    return TRUE;
  }

  // Runs when the page has taken a batch or failed to. Either way the next batch follows, which
  // keeps the chain going; lines of a failed batch are not sent again.
  static void sent(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Held> held(static_cast<Held*>(data));
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
      g_object_unref(value);
    if (error) g_error_free(error);  // a page that is going or not there yet
    (*held)->send_waiting();
  }

  static void evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
      reply->err(std::string("test-eval-failed ") + (error ? error->message : "no result"));
      if (error) g_error_free(error);
      return;
    }
    // Undefined has no JSON form, and the conversion can also yield nothing; both are answered as
    // null.
    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    reply->ok(JsonText(json ? json : "null"));
    g_free(json);
    g_object_unref(value);
  }

  // Carried through the engine's asynchronous call and deleted by snapshotted().
  struct Snapshot {
    std::string path;
    Reply reply;
  };

  // The picture arrives on the main thread, but writing the PNG may take long and is moved to a
  // thread that may block.
  static void snapshotted(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Snapshot> shot(static_cast<Snapshot*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!surface) {
      shot->reply.err(std::string("test-snapshot-failed ") + (error ? error->message : "no picture"));
      if (error) g_error_free(error);
      return;
    }
    // The picture is the pool thread's alone from here.
    runtime::Runtime::current().submit_blocking([surface, path = std::move(shot->path), reply = shot->reply](bool run) {
      // With `run` false the work is not to be done, yet the surface must still be destroyed and
      // the caller still gets an answer, so this case counts as a write error.
      const cairo_status_t status = run ? cairo_surface_write_to_png(surface, path.c_str()) : CAIRO_STATUS_WRITE_ERROR;
      cairo_surface_destroy(surface);
      if (status == CAIRO_STATUS_SUCCESS)
        reply.ok(JsonText());
      else
        reply.err(std::string("test-snapshot-failed ") + cairo_status_to_string(status) + " " + path);
    });
  }
};

// Records only the options. The widgets wait for build(), because they need shared_from_this(),
// which does not work inside a constructor. A popover is kept on top and off the taskbar whatever
// its options say.
GtkShellWindow::GtkShellWindow(std::shared_ptr<WindowHost> host, WindowOptions options)
    : host_(std::move(host)), label_(options.label) {
  state_ = WindowState{
      .label = options.label,
      .url = options.url.empty() ? "/" : options.url,
      .created = true,
      .size = options.size,
      .always_on_top = options.always_on_top || options.popover,
      .title = options.title,
      .background = options.color,
      .min_size = options.min_size,
      .popover = options.popover,
      .skip_taskbar = options.popover || options.skip_taskbar,
  };
}

GtkShellWindow::~GtkShellWindow() {
  // The last reference may be dropped on another thread. The pointer is captured by value, as the
  // window is gone by the time the release runs.
  if (css_) release_on_main(host_->queue, [css = css_] { g_object_unref(css); });
}

// Checks that can fail come before the widgets. The window enters the table only after build()
// succeeded, so a failure leaves no entry, and before its page loads, so a first call from the
// page finds it.
Result<std::shared_ptr<GtkShellWindow>> GtkShellWindow::create(std::shared_ptr<WindowHost> host,
                                                               WindowOptions options) {
  // Creation on a single thread also keeps a second window from taking the label between the check
  // below and the insertion.
  if (!runtime::is_main_thread()) return fail("window-create-off-main-thread " + options.label);
  {
    std::lock_guard lock(host->mutex);
    if (host->by_label.contains(options.label))
      return fail("window with label `" + options.label + "` already exists");
  }
  const std::string uri = TRY_CTX(page_uri(options.url), "window-url " + options.label);
  // A window is never nameless on the desktop: without a title of its own it
  // carries the application's name.
  if (const App* app = host->current_app(); options.title.empty() && app && app->context())
    options.title = app->context()->package_info.name;
  std::shared_ptr<GtkShellWindow> self(new GtkShellWindow(host, options));
  TRY(self->build(options));
  // A menu set before its window existed is applied now.
  if (host->menu && self->label_ == host->menu_window) self->set_menu_bar(host->menu, host->menu_actions);
  {
    std::lock_guard lock(host->mutex);
    host->by_label.emplace(self->label_, self);
  }
  webkit_web_view_load_uri(self->view_, uri.c_str());
  if (options.visible) {
    gtk_widget_show(self->window_);
    // A popover is shown but not presented, so it does not take the focus from the window in use.
    if (options.focused && !options.popover) gtk_window_present(GTK_WINDOW(self->window_));
  }
  return self;
}

// The parent and the token are settled first, because a failure there must not leave a half-built
// window. Later steps depend on order as well: the content manager before the view, and the radius
// before the background.
Result<void> GtkShellWindow::build(const WindowOptions& options) {
  std::shared_ptr<GtkShellWindow> parent;
  if (!options.parent.empty()) {
    // The parent is looked up under the lock but held by a shared pointer, so it stays alive after
    // the lock is gone.
    std::lock_guard lock(host_->mutex);
    const auto it = host_->by_label.find(options.parent);
    if (it == host_->by_label.end() || !it->second->window_)
      return fail("window-set-parent " + label_ + ": no window labelled " + options.parent);
    parent = it->second;
  }
  auto token = utils::random::random_alphanumeric(kTokenChars);
  if (!token) return fail("window-bridge-secret-unavailable " + label_);
  token_ = std::move(*token);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_role(window, label_.c_str());
  // Translucent colours need a visual with alpha.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) gtk_widget_set_visual(window_, visual);
  gtk_window_set_default_size(window, static_cast<int>(options.size.width), static_cast<int>(options.size.height));
  if (options.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(options.min_size->width);
    geometry.min_height = static_cast<int>(options.min_size->height);
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (options.popover) {
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_resizable(window, FALSE);
    // On every desktop, as a menu-bar item's panel is.
    gtk_window_stick(window);
  }
  if (options.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
  }
  // A window that should not take the focus does not when it appears; a
  // click in it still reaches its page at once.
  if (options.popover || !options.focused) gtk_window_set_focus_on_map(window, FALSE);
  gtk_window_set_keep_above(window, options.always_on_top || options.popover);
  if (parent) gtk_window_set_transient_for(window, GTK_WINDOW(parent->window_));
  if (App* app = host_->current_app(); app && app->context() && app->context()->default_window_icon) {
    const auto& icon = *app->context()->default_window_icon;
    // The bytes are a copy of the icon. The window takes its own reference to the pixbuf, so both
    // can be released below.
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }

  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(scripts, "script-message-with-reply-received::quenlo", G_CALLBACK(Signals::message), this);
  // The bridge's own handler, and one that a page's scripts or its frames
  // would reach, refused.
  webkit_user_content_manager_register_script_message_handler_with_reply(scripts, kHandlerName, kBridgeWorld);
  webkit_user_content_manager_register_script_message_handler_with_reply(scripts, kHandlerName, nullptr);
  const std::string source = bridge_script(token_);
  // The script goes only into pages of our own scheme, only into the top frame, and at document
  // start, so the bridge stands before the page's scripts run.
  const std::string ours = std::string(context::kPageScheme) + "://*/*";
  const char* const allow[] = {ours.c_str(), nullptr};
  WebKitUserScript* bridge =
      webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(scripts, bridge);
  webkit_user_script_unref(bridge);

  // The context and the content manager can be given only at construction. The view keeps its own
  // reference to the manager, hence the release below.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host_->web, "user-content-manager",
                                       scripts, nullptr));
  g_object_unref(scripts);
  // Stacks widgets over the page; set_native_image() puts its picture here.
  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  // A box, so that a menu bar can stand above the page.
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box_), overlay_, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  gtk_widget_show(box_);
  // A popover cannot be resized, so GTK sizes it by what its content requests, not by the default
  // size set above.
  if (options.popover)
    gtk_widget_set_size_request(overlay_, static_cast<int>(options.size.width), static_cast<int>(options.size.height));
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_show(overlay_);

  // One provider for each window, so that apply_background() can reload its rule without touching
  // other windows.
  css_ = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css_),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Rounded corners show only where windows are composited.
  if (options.radius && gdk_screen_is_composited(gtk_widget_get_screen(window_))) radius_ = options.radius;
  // radius_ has to be settled by now, because it decides whether the window or the page paints the
  // colour.
  if (options.color) apply_background(*options.color);

  // Written without the lock: the window is not in the table yet, so no other thread can reach it.
  state_.scale = gtk_widget_get_scale_factor(window_);
  g_signal_connect(window_, "configure-event", G_CALLBACK(Signals::configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(Signals::window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(Signals::focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(Signals::focus_out), this);
  g_signal_connect(window_, "show", G_CALLBACK(Signals::shown), this);
  g_signal_connect(window_, "hide", G_CALLBACK(Signals::shown), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(Signals::key_press), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(Signals::delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(Signals::destroyed), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(Signals::scale_changed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(Signals::uri_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::decide_policy), this);
  attach_drag_overlay(view_, label_, options.drag_overlay);
  // The widget keeps this object for as long as its signals may call it.
  g_object_set_data_full(G_OBJECT(window_), "quenlo-window", hold(shared_from_this()),
                         [](gpointer held) { delete static_cast<Held*>(held); });
  return {};
}

// Replaces the bar as a whole. A null menu just removes it, and a null group takes away the
// actions under the "menu" prefix, which the model's items use.
void GtkShellWindow::set_menu_bar(GMenuModel* menu, GActionGroup* actions) {
  if (!window_) return;
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  menu_bar_ = nullptr;
  gtk_widget_insert_action_group(window_, "menu", actions);
  if (!menu) return;
  menu_bar_ = gtk_menu_bar_new_from_model(menu);
  // The bar lies on the window's near-black background, which the page covers
  // but the bar does not: it paints the theme's own colours, as the page
  // follows the theme's light or dark. (A widget's own provider would not
  // reach its items: this one is the screen's, for bars of this class.)
  static const bool styled = [] {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css,
        "menubar.quenlo-bar { background-color: @theme_bg_color; border-bottom: 1px solid @borders; }"
        "menubar.quenlo-bar > menuitem { color: @theme_fg_color; padding: 4px 10px; }"
        "menubar.quenlo-bar > menuitem:hover { background-color: @theme_selected_bg_color;"
        " color: @theme_selected_fg_color; }",
        -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    return true;
  }();
  (void)styled;
  gtk_style_context_add_class(gtk_widget_get_style_context(menu_bar_), "quenlo-bar");
  gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
  gtk_widget_show_all(menu_bar_);
}

// Does nothing once the window is destroyed, because forget() cleared the view.
void GtkShellWindow::run_editing_command(const char* command) {
  if (view_) webkit_web_view_execute_editing_command(view_, command);
}

// Exactly one of the two layers paints the colour. If both did, a translucent colour would be laid
// on twice, and a page with its own background would cover the rounded corners.
void GtkShellWindow::apply_background(WindowColor color) {
  const GdkRGBA rgba = rgba_of(color);
  std::string css;
  if (radius_) {
    // The window draws the rounded background and the page lies on it.
    css = fmt::format("window {{ background-color: {}; border-radius: {}px; }}", css_color(color), *radius_);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  } else {
    css = "window { background-color: transparent; }";
    webkit_web_view_set_background_color(view_, &rgba);
  }
  gtk_css_provider_load_from_data(css_, css.c_str(), -1, nullptr);
}

// The first step of the operations below. It turns a call from a wrong thread or on a destroyed
// window into an error that names the window; without it, GTK would be handed a null widget.
Result<void> GtkShellWindow::on_main(std::string_view operation) const {
  if (!runtime::is_main_thread()) return fail("window-off-main-thread " + label_ + " " + std::string(operation));
  if (!window_) return fail("window-closed " + label_);
  return {};
}

// While the app is shutting down current_app() is null, and the event is dropped.
void GtkShellWindow::event(const WindowEvent& e) {
  // Outside every lock of ours: the listener may call the window again.
  if (App* app = host_->current_app()) app->window_event(*this, e);
}

// GTK is destroying the widgets, so the pointers are only cleared, not released. css_ is left out
// because it is a reference of our own, which the destructor gives back.
void GtkShellWindow::forget() {
  window_ = nullptr;
  box_ = nullptr;
  menu_bar_ = nullptr;
  overlay_ = nullptr;
  view_ = nullptr;
  image_ = nullptr;
  update([](WindowState& s) { s.created = s.shown = s.focused = false; });
  {
    std::lock_guard lock(out_mutex_);
    // What still waits can no longer reach a page. A task already posted finds the outbox empty
    // and ends the sending.
    outbox_.clear();
    outbox_bytes_ = 0;
  }
  // Declared before the lock and so destroyed after it, which keeps a destructor from running
  // while the host's mutex is held.
  std::shared_ptr<GtkShellWindow> self;  // released outside the lock
  std::lock_guard lock(host_->mutex);
  // The entry must be this very window, not just one with its label, before it is erased.
  if (const auto it = host_->by_label.find(label_); it != host_->by_label.end() && it->second.get() == this) {
    self = std::move(it->second);
    host_->by_label.erase(it);
  }
}

GtkWindow* GtkShellWindow::gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

// A copy taken under the lock, so a caller on another thread gets values that belong together.
WindowState GtkShellWindow::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Counts successful navigate() calls. The first page, which create() loads, is not among them.
std::uint32_t GtkShellWindow::navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}

double GtkShellWindow::scale_factor() const { return state().scale; }

Result<void> GtkShellWindow::show() {
  TRY(on_main("show"));
  // Showing the widget does not bring back a minimised window, so that is asked for separately.
  if (state().minimized) gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  return {};
}

Result<void> GtkShellWindow::hide() {
  TRY(on_main("hide"));
  gtk_widget_hide(window_);
  return {};
}

Result<void> GtkShellWindow::set_focus() {
  TRY(on_main("set-focus"));
  // Presenting also shows a window that was hidden.
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}

Result<void> GtkShellWindow::minimize() {
  TRY(on_main("minimize"));
  gtk_window_iconify(GTK_WINDOW(window_));
  return {};
}

Result<void> GtkShellWindow::set_size(WindowSize size) {
  TRY(on_main("set-size"));
  // A panel is as large as its page asks.
  if (state().popover)
    gtk_widget_set_size_request(overlay_, static_cast<int>(size.width), static_cast<int>(size.height));
  // A request to the window manager. The size it really gives arrives in Signals::configure, and
  // only there is it recorded.
  gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(size.width), static_cast<int>(size.height));
  return {};
}

Result<void> GtkShellWindow::set_always_on_top(bool on_top) {
  TRY(on_main("set-always-on-top"));
  gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
  // Recorded here because Signals::window_state changes this flag only when the desktop reports a
  // change of it.
  update([on_top](WindowState& s) { s.always_on_top = on_top; });
  return {};
}

// Accepts the same addresses as create(). A refused one leaves the current page and the recorded
// route as they were.
Result<void> GtkShellWindow::navigate(std::string url) {
  TRY(on_main("navigate"));
  const std::string uri = TRY_CTX(page_uri(url), "window-navigate " + label_);
  webkit_web_view_load_uri(view_, uri.c_str());
  // Set at once, so that the state names the new route before the engine reports it.
  update([&](WindowState& s) { s.url = route_of(uri); });
  std::lock_guard lock(mutex_);
  ++navigations_;
  return {};
}

// The hint stays until the window gets the focus or end_user_attention() is called; the counter
// only grows.
Result<void> GtkShellWindow::request_user_attention() {
  TRY(on_main("request-user-attention"));
  gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
  update([](WindowState& s) { ++s.attention_requests; });
  return {};
}

Result<void> GtkShellWindow::end_user_attention() {
  TRY(on_main("end-user-attention"));
  gtk_window_set_urgency_hint(GTK_WINDOW(window_), FALSE);
  return {};
}

Result<void> GtkShellWindow::set_title(std::string title) {
  TRY(on_main("set-title"));
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  update([&](WindowState& s) { s.title = std::move(title); });
  return {};
}

Result<void> GtkShellWindow::set_background_color(WindowColor color) {
  TRY(on_main("set-background-color"));
  apply_background(color);
  update([color](WindowState& s) { s.background = color; });
  return {};
}

Result<void> GtkShellWindow::set_skip_taskbar(bool skip) {
  TRY(on_main("set-skip-taskbar"));
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), skip);
  update([skip](WindowState& s) { s.skip_taskbar = skip; });
  return {};
}

Result<void> GtkShellWindow::set_icon(std::string path) {
  TRY(on_main("set-icon"));
  GError* error = nullptr;
  // On failure the window's icon and the recorded path both stay as they were.
  if (!gtk_window_set_icon_from_file(GTK_WINDOW(window_), path.c_str(), &error)) {
    std::string why = error ? error->message : "unreadable";
    if (error) g_error_free(error);
    return fail(Error::msg(why).context("window-icon-unreadable path=" + path));
  }
  update([&](WindowState& s) { s.icon = std::move(path); });
  return {};
}

Result<void> GtkShellWindow::set_position(WindowPosition position) {
  TRY(on_main("set-position"));
  // The new position is not recorded here; it comes back through Signals::configure.
  gtk_window_move(GTK_WINDOW(window_), position.x, position.y);
  return {};
}

// Only asks for the change. The flag in the state follows when Signals::window_state reports it,
// and set_fullscreen() works the same way.
Result<void> GtkShellWindow::set_maximized(bool maximized) {
  TRY(on_main("set-maximized"));
  if (maximized) {
    gtk_window_maximize(GTK_WINDOW(window_));
  } else {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  }
  return {};
}

Result<void> GtkShellWindow::set_fullscreen(bool fullscreen) {
  TRY(on_main("set-fullscreen"));
  if (fullscreen) {
    gtk_window_fullscreen(GTK_WINDOW(window_));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  }
  return {};
}

Result<void> GtkShellWindow::set_opacity(double opacity) {
  TRY(on_main("set-opacity"));
  // Limits the value to 0 to 1, so 1.5 becomes 1 and -0.2 becomes 0. A value that is not a number
  // fails both comparisons and also ends as 0.
  const double cut = opacity >= 1.0 ? 1.0 : (opacity > 0.0 ? opacity : 0.0);
  gtk_widget_set_opacity(window_, cut);
  update([cut](WindowState& s) { s.opacity = cut; });
  return {};
}

// Applies one step of the running animation and returns whether more are to come. The values are
// computed from the start values each time, so skipped frames make it coarser but not longer.
bool GtkShellWindow::animation_frame(std::int64_t now_us) {
  if (!animation_) return false;
  Animation& a = *animation_;
  // A negative start means that no frame was drawn yet. The clock starts with the first frame, so
  // time spent waiting for the window to be mapped does not count.
  if (a.start_us < 0) a.start_us = now_us;
  // The share of the time that has passed, at most 1: with 200000 us, a frame 50000 us after the
  // start gives 0.25, and a fade from 1 to 0 then stands at 0.75.
  const double t = a.duration_us <= 0 ? 1.0 : std::min(1.0, double(now_us - a.start_us) / double(a.duration_us));
  if (a.opacity_to) ignore_error(set_opacity(*a.opacity_from + (*a.opacity_to - *a.opacity_from) * t), "on the main thread");
  if (a.size_to) {
    // At 0.25 a width going from 400 to 300 is 375. The sides are converted before subtracting,
    // because 300 - 400 in unsigned numbers would wrap around.
    const auto step = [t](std::uint32_t from, std::uint32_t to) {
      return static_cast<std::uint32_t>(std::lround(double(from) + (double(to) - double(from)) * t));
    };
    ignore_error(set_size({step(a.size_from->width, a.size_to->width), step(a.size_from->height, a.size_to->height)}),
                 "on the main thread");
  }
  if (t < 1.0) return true;
  auto done = std::move(a.done);
  animation_.reset();
  if (done) done();
  return false;
}

// Replaces the running animation. An opacity change that the new one does not mention is carried
// over, but a running size change is not: it stops where it stands.
Result<void> GtkShellWindow::animate(WindowAnimation animation, std::function<void()> done) {
  TRY(on_main("animate"));
  Animation next;
  next.duration_us = std::chrono::duration_cast<std::chrono::microseconds>(animation.duration).count();
  // The start values are what the window has now. A fade stopped at 0.6 goes on from 0.6, since
  // set_opacity() records every step.
  const WindowState now = state();
  if (animation.opacity) {
    next.opacity_from = now.opacity;
    next.opacity_to = *animation.opacity;
  } else if (animation_ && animation_->opacity_to) {
    // The opacity change goes on where it stands, and ends as it would have.
    next.opacity_from = now.opacity;
    next.opacity_to = animation_->opacity_to;
    if (!done) done = std::move(animation_->done);
  }
  if (animation.size) {
    next.size_from = now.size;
    next.size_to = *animation.size;
  }
  next.done = std::move(done);
  animation_ = std::move(next);
  // Without a compositor nothing fades: the change happens at once.
  if (!gdk_screen_is_composited(gtk_widget_get_screen(window_)) || animation_->duration_us <= 0) {
    // A duration of 0 makes the single step below the last one: the end values are set, and `done`
    // runs before animate() returns.
    animation_->duration_us = 0;
    animation_frame(0);
    return {};
  }
  if (!tick_)
    tick_ = gtk_widget_add_tick_callback(
        window_,
        [](GtkWidget*, GdkFrameClock* clock, gpointer data) -> gboolean {
          auto& self = *static_cast<GtkShellWindow*>(data);
          // Frame times are in microseconds, the unit that duration_us was converted to.
          if (self.animation_frame(gdk_frame_clock_get_frame_time(clock))) return G_SOURCE_CONTINUE;
          self.tick_ = 0;
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  // An unmapped window gets no frames: its first frame comes with its map.
  return {};
}

// Destroying a widget does not emit "delete-event", so CloseRequested is sent by hand. The destroy
// signal then leads to forget() and Destroyed, as it does when the user closes the window.
Result<void> GtkShellWindow::close() {
  TRY(on_main("close"));
  event({.kind = WindowEvent::Kind::CloseRequested});
  // The listener may have closed it already.
  if (!window_) return {};
  closing_ = true;
  gtk_widget_destroy(window_);
  return {};
}

// Lays a picture over the page, or removes it when there is no path. The new file is decoded
// before the old picture goes, so a file that cannot be read changes nothing.
Result<void> GtkShellWindow::set_native_image(std::optional<std::string> path) {
  TRY(on_main("set-native-image"));
  if (!path) {
    if (image_) gtk_widget_destroy(image_);
    image_ = nullptr;
    update([](WindowState& s) { s.native_image.reset(); });
    return {};
  }
  const WindowSize size = state().size;
  GError* error = nullptr;
  // Fits the picture into the window and keeps its proportions: 400x200 in a window of 800x600
  // becomes 800x400. The lower limit of 1 guards against a window whose size is still 0.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(path->c_str(), std::max(1, static_cast<int>(size.width)),
                                                        std::max(1, static_cast<int>(size.height)), TRUE, &error);
  if (!pixbuf) {
    std::string why = error ? error->message : "undecodable";
    if (error) g_error_free(error);
    return fail(Error::msg(why).context("native-image-unreadable path=" + *path));
  }
  if (image_) gtk_widget_destroy(image_);
  image_ = gtk_image_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  gtk_widget_set_halign(image_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(image_, GTK_ALIGN_CENTER);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), image_);
  // The page under it still takes the pointer.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), image_, TRUE);
  gtk_widget_show(image_);
  update([&](WindowState& s) { s.native_image = std::move(path); });
  return {};
}

// Plain events go straight to the outbox. A state, marked by its name, passes the pacer, which
// either hands it back to be queued now or keeps it for send_paced().
void GtkShellWindow::send_event(std::shared_ptr<const EventLine> line, std::shared_ptr<const std::string> state) {
  Queued queued;
  std::optional<StatePacer::Clock::time_point> due;
  {
    // Paced and queued under one lock: a state never overtakes an older one.
    std::lock_guard lock(out_mutex_);
    if (!state) {
      queued = queue_locked(std::move(line), nullptr);
    } else {
      auto now = pacer_.offer(StatePacer::State{std::move(state), std::move(line)}, StatePacer::Clock::now());
      if (now) queued = queue_locked(std::move(now->line), std::move(now->name));
      due = pacing_due();
    }
  }
  // Done after the lock is released, because after_queued() locks out_mutex_ again when its post
  // fails.
  if (due) arm_pacing(*due);
  after_queued(queued);
}

// Called with out_mutex_ held. Returns a time only if a new timer is needed: with one armed for
// 100 ms from now, a state due in 150 ms needs none, while one due in 40 ms does.
std::optional<StatePacer::Clock::time_point> GtkShellWindow::pacing_due() {
  const auto due = pacer_.next_due();
  if (!due || (pacing_armed_ && *pacing_armed_ <= *due)) return std::nullopt;
  pacing_armed_ = due;
  return due;
}

void GtkShellWindow::arm_pacing(StatePacer::Clock::time_point due) {
  // Rounded up, so that the timer does not fire before the state is due: 12.3 ms become 13. A time
  // already past gives 0.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - StatePacer::Clock::now());
  const guint ms = wait.count() > 0 ? static_cast<guint>(wait.count()) : 0;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        (*static_cast<Held*>(data))->send_paced();
        return G_SOURCE_REMOVE;
      },
      hold(shared_from_this()), [](gpointer data) { delete static_cast<Held*>(data); });
}

// Runs on the timer and moves the states that are due into the outbox. A timer overtaken by an
// earlier one still fires, and then takes only what is due by that time.
void GtkShellWindow::send_paced() {
  Queued queued;
  std::optional<StatePacer::Clock::time_point> next;
  {
    std::lock_guard lock(out_mutex_);
    // This timer is spent. Unless the mark is cleared, pacing_due() would take it for one still to
    // come and arm no other.
    pacing_armed_.reset();
    for (StatePacer::State& s : pacer_.take_due(StatePacer::Clock::now())) {
      const Queued one = queue_locked(std::move(s.line), std::move(s.name));
      // Only `start` is gathered: states are exempt from the size limit, so nothing can have been
      // dropped.
      queued.start = queued.start || one.start;
    }
    next = pacing_due();
  }
  if (next) arm_pacing(*next);
  after_queued(queued);
}

// Called with out_mutex_ held. It only notes what has to follow, a report or a start of sending,
// and after_queued() does it without the lock.
GtkShellWindow::Queued GtkShellWindow::queue_locked(std::shared_ptr<const EventLine> line,
                                                    std::shared_ptr<const std::string> state) {
  Queued queued;
  if (state) {
    // Only the newest of a state counts: those still waiting give way.
    std::erase_if(outbox_, [&](const Out& out) {
      if (!out.state || *out.state != *state) return false;
      outbox_bytes_ -= out.line->size();
      return true;
    });
  }
  // Plain events stop at the limit: with 15 MiB waiting, one of 2 MiB is dropped. States always
  // get in, as each replaces its own older value.
  if (!state && outbox_bytes_ + line->size() > kMaxWaitingEventBytes) {
    // Only the first drop is reported, until send_waiting() empties the outbox.
    queued.dropped = !dropped_reported_;
    dropped_reported_ = true;
  } else {
    outbox_bytes_ += line->size();
    outbox_.push_back(Out{std::move(line), std::move(state)});
    // True only when no sending is under way. The flag is set in the same locked step, so of
    // several threads just one starts the chain.
    queued.start = !sending_;
    sending_ = sending_ || queued.start;
  }
  return queued;
}

// Called without the lock. If the queue no longer takes tasks, the flag is cleared again, so that
// it does not claim a sending that will never run.
void GtkShellWindow::after_queued(const Queued& queued) {
  if (queued.dropped)
    if (App* app = host_->current_app())
      app->report_error("webview-events-dropped", Error::msg("window=" + label_ + ": the page reads no events"));
  if (queued.start && !host_->queue->post([self = shared_from_this()] { self->send_waiting(); })) {
    std::lock_guard lock(out_mutex_);
    sending_ = false;
  }
}

// Sends all that waits as one batch, on the main thread. sending_ stays true while the page works
// on it, and sent() calls this again, so events that arrive meanwhile form the next batch.
void GtkShellWindow::send_waiting() {
  std::vector<std::shared_ptr<const EventLine>> lines;
  {
    std::lock_guard lock(out_mutex_);
    // The chain ends here; the next event queued starts a new one.
    if (outbox_.empty() || !view_) {
      sending_ = false;
      return;
    }
    for (auto& out : outbox_) lines.push_back(std::move(out.line));
    outbox_.clear();
    outbox_bytes_ = 0;
    // The outbox is empty again, so a later overflow is a new one and gets its own report.
    dropped_reported_ = false;
  }
  // Compact JSON holds no raw line break: the batch is the lines, one a line.
  std::size_t size = 0;
  // One more byte for each line leaves room for the break, and the batch is built without growing.
  for (const auto& line : lines) size += line->size() + 1;
  std::string batch;
  batch.reserve(size);
  for (const auto& line : lines) {
    if (!batch.empty()) batch += '\n';
    line->append_to(batch);
  }
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  // A text the engine takes must be UTF-8; what is not is replaced, not lost.
  if (!g_utf8_validate(batch.data(), static_cast<gssize>(batch.size()), nullptr)) {
    char* valid = g_utf8_make_valid(batch.data(), static_cast<gssize>(batch.size()));
    batch = valid;
    g_free(valid);
  }
  // The dictionary takes over the string, and the call below takes over the finished dictionary,
  // so neither is released here.
  g_variant_dict_insert_value(&args, "lines", g_variant_new_string(batch.c_str()));
  // One batch at a time: what comes meanwhile waits, and states there coalesce.
  webkit_web_view_call_async_javascript_function(view_, kDeliverBody.data(), static_cast<gssize>(kDeliverBody.size()),
                                                 g_variant_dict_end(&args), kBridgeWorld, nullptr, nullptr,
                                                 Signals::sent, hold(shared_from_this()));
  // The engine has its copy: a large list's buffers go back to the system.
  if (batch.size() >= utils::kLargeTextBytes) {
    // Swapping with an empty string frees the buffer, whereas clear() would keep its capacity.
    std::string().swap(batch);
    lines.clear();
    utils::give_back_free_memory();
  }
}

// Pictures the whole document, not just the visible part. On success the new Snapshot belongs to
// snapshotted(), which also sends the answer.
void GtkShellWindow::snapshot(std::string path, Reply reply) {
  if (auto ready = on_main("snapshot"); !ready) {
    reply.err(ready.error().message());
    return;
  }
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               Signals::snapshotted, new Signals::Snapshot{std::move(path), std::move(reply)});
}

// The script runs as the body of a function, so it has to use `return` to give a result, and a
// promise is waited for. Without a named world it runs among the page's own scripts, not in the
// bridge's world.
void GtkShellWindow::eval(std::string script, Reply reply) {
  if (auto ready = on_main("eval"); !ready) {
    reply.err(ready.error().message());
    return;
  }
  webkit_web_view_call_async_javascript_function(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                 nullptr, nullptr, nullptr, Signals::evaluated,
                                                 new Reply(std::move(reply)));
}

}  // namespace quenlo::shell::gtk
