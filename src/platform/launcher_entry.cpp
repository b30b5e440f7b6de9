/*
 * Shows progress, a count and a one-item menu on the desktop's dock over D-Bus. One thread owns a
 * private session bus connection and runs a main loop: updates are posted to it as jobs that
 * broadcast signals, and a dock's calls on the menu object arrive in method_call on that same
 * thread. So the label, the revision and the connection need no lock; the mutex covers just the
 * click handler and the unique name, which other threads touch. Without a bus the loop still runs
 * and updates are dropped. The destructor posts the quit behind earlier jobs, then joins.
 */
#include "platform/launcher_entry.hpp"

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/gdbus.hpp"

namespace quenlo::platform {

namespace {

constexpr const char* kEntryInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kInvalidId = "com.canonical.dbusmenu.Error.InvalidId";
// The most ids one group call is answered for; a dock asks for a handful.
constexpr std::size_t kMaxGroupIds = 64;

// GDBus checks a call's arguments against these signatures before method_call sees it, which is
// why the g_variant_get formats there unpack without testing types. Change an argument here and
// the matching format there together.
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// Parsed once and kept for the life of the process, since a registered object goes on using the
// description. Null if the XML does not parse, and then run() registers no menu.
GDBusInterfaceInfo* menu_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  return node ? node->interfaces[0] : nullptr;
}

// Makes the label valid UTF-8, which D-Bus strings must be, and only then cuts it: a repair can
// lengthen the text, as a bad byte becomes a three-byte replacement character. Zero bytes are
// replaced too, so c_str() later gives the whole label.
std::string bounded_label(std::string label) {
  if (!g_utf8_validate(label.data(), static_cast<gssize>(label.size()), nullptr)) {
    gchar* valid = g_utf8_make_valid(label.data(), static_cast<gssize>(label.size()));
    label = valid;
    g_free(valid);
  }
  if (label.size() <= LauncherEntry::kMaxLabelBytes) return label;
  const gchar* begin = label.data();
  // Finds the last character start at or before the limit, so no character is split. With a limit
  // of 4, "abcé" has 5 bytes: byte 4 is the second half of "é", byte 3 its start, and "abc" is
  // kept.
  const gchar* cut = g_utf8_find_prev_char(begin, begin + LauncherEntry::kMaxLabelBytes + 1);
  label.resize(cut ? static_cast<std::size_t>(cut - begin) : 0);
  return label;
}

}  // namespace

// The thread, the queued jobs and the D-Bus callbacks hold plain pointers to this, so the thread
// must be joined before it is destroyed.
struct LauncherEntry::Impl {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  // On the entry's thread only.
  gdbus::Owned<GDBusConnection> connection;
  guint registration = 0;
  std::optional<std::string> label;
  // Raised by every set_menu_label, even with the same text; GetLayout returns it with the layout.
  std::uint32_t revision = 1;

  mutable std::mutex mutex;
  std::function<void()> clicked;  // guarded by mutex
  // Empty until the thread has connected, and for good when there is no session bus.
  std::string unique_name;        // guarded by mutex

  ~Impl() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void run() {
    // Must come before the object is registered: GDBus delivers its method calls on the context
    // that is the thread's default at that moment, and this is the one the loop runs.
    g_main_context_push_thread_default(context);
    auto connected = gdbus::connect_session_bus();
    if (connected && *connected) {
      connection = std::move(**connected);
      static const GDBusInterfaceVTable vtable{&Impl::method_call, &Impl::get_property, nullptr, {}};
      if (GDBusInterfaceInfo* info = menu_interface())
        registration = g_dbus_connection_register_object(connection.get(), kMenuPath, info, &vtable, this, nullptr,
                                                         nullptr);
      std::lock_guard lock(mutex);
      unique_name = g_dbus_connection_get_unique_name(connection.get());
    } else {
      ignore_error(connected, "without a session bus there is no dock to tell");
    }
    // Runs without a connection too, so that posted jobs, the quit among them, are still carried
    // out. Jobs posted during the connecting wait in the context until here.
    g_main_loop_run(loop);
    if (connection) {
      // Unregistered while the connection still exists and before this thread ends, so no later
      // call can reach `this`.
      if (registration) g_dbus_connection_unregister_object(connection.get(), registration);
      g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
      connection.reset();
    }
    g_main_context_pop_thread_default(context);
  }

  // Queues `work` on the entry's thread, in order.
  Result<void> post(std::function<void(Impl&)> work) {
    struct Job {
      Impl* self;
      std::function<void(Impl&)> work;
    };
    GSource* source = g_idle_source_new();
    // Idle sources default to a lower priority. One priority for all jobs keeps them in the order
    // they were posted.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // Returning G_SOURCE_REMOVE makes the job run once. The Job is deleted by the destroy notify,
    // not by the callback, so it is also freed when the context goes before the job has run.
    g_source_set_callback(
        source,
        [](gpointer data) {
          auto* job = static_cast<Job*>(data);
          job->work(*job->self);
          return G_SOURCE_REMOVE;
        },
        new Job{this, std::move(work)}, [](gpointer data) { delete static_cast<Job*>(data); });
    const guint id = g_source_attach(source, context);
    // The context keeps its own reference to an attached source.
    g_source_unref(source);
    if (id == 0) return fail("launcher-entry-post-failed");
    return {};
  }

  // Takes over the floating `properties`. With no connection nothing else would consume them, so
  // they are sunk and released here; otherwise the signal's tuple does. The null destination makes
  // the signal a broadcast, heard by any dock that listens.
  void emit_update(GVariant* properties) {
    if (!connection) {
      g_variant_unref(g_variant_ref_sink(properties));
      return;
    }
    g_dbus_connection_emit_signal(connection.get(), nullptr, kEntryPath, kEntryInterface, "Update",
                                  g_variant_new("(s@a{sv})", kAppUri, properties), nullptr);
  }

  // Returns a floating value: the caller must put it into another variant or sink and release it.
  // Callers check that a label is set first, so the empty fallback is not shown.
  GVariant* item_properties() const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label.value_or("").c_str()));
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&props);
  }

  GVariant* item_layout() const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    return g_variant_new("(i@a{sv}av)", kItemId, item_properties(), &children);
  }

  // The root with its item below it, when there is one. A depth of 0 asks for the root alone; 1,
  // or -1 for no limit, includes the item, which has no children of its own.
  GVariant* root_layout(std::int32_t depth) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0 && label) g_variant_builder_add(&children, "v", item_layout());
    return g_variant_new("(i@a{sv}av)", 0, g_variant_builder_end(&props), &children);
  }

  // The root is always there; the item exists only once a label has been set.
  bool known(std::int32_t id) const { return id == 0 || (id == kItemId && label); }

  // Calls a copy with the mutex released, so the handler may itself call set_on_clicked or
  // unique_name without deadlock. It runs on the entry's thread: a slow handler holds up updates
  // and menu calls, and it must not destroy the entry, whose destructor joins this thread.
  void clicked_now() {
    std::function<void()> call;
    {
      std::lock_guard lock(mutex);
      call = clicked;
    }
    if (call) call();
  }

  // Every branch must answer the invocation exactly once, or the caller waits until its timeout.
  // Requested property names are not looked at: the replies carry all properties.
  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<Impl*>(data);
    const std::string_view name(method);
    if (name == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = 0;
      g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
      if (!self.known(parent)) {
        g_dbus_method_invocation_return_dbus_error(invocation, kInvalidId, "no such item");
        return;
      }
      // The item's layout needs no label check here, as known() has already refused its id while
      // no label is set.
      GVariant* layout = parent == 0 ? self.root_layout(depth) : self.item_layout();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", self.revision, layout));
      return;
    }
    if (name == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(parameters, "(ai@as)", &ids, nullptr);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      std::size_t seen = 0;
      // Reads at most the first 64 ids. Ids other than the item's are left out of the reply, not
      // answered with an error.
      while (seen++ < kMaxGroupIds && g_variant_iter_next(ids, "i", &id))
        if (id == kItemId && self.label) g_variant_builder_add(&out, "(i@a{sv})", id, self.item_properties());
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
      return;
    }
    if (name == "GetProperty") {
      gint32 id = 0;
      const gchar* property = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &property);
      GVariant* found = nullptr;
      if (id == kItemId && self.label) {
        GVariant* props = self.item_properties();
        // The lookup returns a reference of its own to the unwrapped value, so the dictionary can
        // be released before `found` is used.
        found = g_variant_lookup_value(props, property, nullptr);
        g_variant_unref(g_variant_ref_sink(props));
      }
      if (!found) {
        g_dbus_method_invocation_return_dbus_error(invocation, kInvalidId, "no such item or property");
        return;
      }
      // The new variant takes its own reference to `found`; the one from the lookup is dropped
      // after the reply.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(found)));
      g_variant_unref(found);
      return;
    }
    if (name == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(parameters, "(i&s@vu)", &id, &event, nullptr, nullptr);
      if (!self.known(id)) {
        g_dbus_method_invocation_return_dbus_error(invocation, kInvalidId, "no such item");
        return;
      }
      // Answered before the handler runs, so the dock does not wait for whatever the click does.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (id == kItemId && std::string_view(event) == "clicked") self.clicked_now();
      return;
    }
    if (name == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      // Several clicks in one group become a single call of the handler, made after the reply.
      // Unknown ids are collected into idErrors and do not stop the rest.
      bool clicked = false;
      std::size_t seen = 0;
      while (seen++ < kMaxGroupIds && g_variant_iter_next(events, "(i&s@vu)", &id, &event, nullptr, nullptr)) {
        if (!self.known(id))
          g_variant_builder_add(&errors, "i", id);
        else if (id == kItemId && std::string_view(event) == "clicked")
          clicked = true;
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      if (clicked) self.clicked_now();
      return;
    }
    if (name == "AboutToShow") {
      // No update is needed on showing: the menu changes only in set_menu_label.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
      return;
    }
    if (name == "AboutToShowGroup") {
      GVariantBuilder updates;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
      return;
    }
    // Each method in kMenuXml has a branch above; one added there without a branch would be
    // answered here.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
  }

  // The values are constant, so the instance is not used. GDBus requires that a null return comes
  // with `error` set.
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                GError** error, gpointer) {
    const std::string_view name(property);
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property");
    return nullptr;
  }
};

// Starts the thread only once Impl is complete, and returns without waiting for the bus. Calls
// made right away are queued until the loop runs.
LauncherEntry::LauncherEntry() : impl_(std::make_shared<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

LauncherEntry::~LauncherEntry() {
  // Ended from inside the loop: a quit before the loop runs would be lost.
  Result<void> quit = impl_->post([](Impl& self) { g_main_loop_quit(self.loop); });
  if (!quit) g_main_loop_quit(impl_->loop);
  // The thread uses a plain pointer to Impl, so it must end before impl_ is let go.
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Takes effect at once, not through the job queue. An empty function turns clicks off, though a
// call already copied by clicked_now may still run.
void LauncherEntry::set_on_clicked(std::function<void()> clicked) {
  std::lock_guard lock(impl_->mutex);
  impl_->clicked = std::move(clicked);
}

// Progress is clamped to 0 to 1: 1.7 is shown as 1 and -0.2 as 0. Success means only that the
// update was queued; without a bus it is dropped later on the thread.
Result<void> LauncherEntry::show_progress(double progress, std::uint32_t count) {
  // NaN fails both comparisons and becomes 0.
  const double shown = progress >= 1.0 ? 1.0 : (progress > 0.0 ? progress : 0.0);
  return impl_->post([shown, count](Impl& self) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(shown));
    g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(TRUE));
    self.emit_update(g_variant_builder_end(&props));
  });
}

// Sends just the two visibility flags, without new values for the progress or the count.
Result<void> LauncherEntry::clear_progress() {
  return impl_->post([](Impl& self) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(FALSE));
    self.emit_update(g_variant_builder_end(&props));
  });
}

// The label is repaired and cut on the caller's thread, before it is queued. The revision starts
// at 1, so the first label makes it 2 and sends only the quicklist path; the second makes it 3 and
// also sends LayoutUpdated with 3 and parent 0, the root.
Result<void> LauncherEntry::set_menu_label(std::string label) {
  return impl_->post([label = bounded_label(std::move(label))](Impl& self) {
    const bool first = !self.label.has_value();
    self.label = label;
    ++self.revision;
    if (self.connection && self.registration && !first)
      g_dbus_connection_emit_signal(self.connection.get(), nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                    g_variant_new("(ui)", self.revision, 0), nullptr);
    // Without a registered menu there is no object at the path to point a dock to, but the label
    // has been stored all the same.
    if (!self.registration) return;
    // Docks that came after the first one learn the path from every rebuild.
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "quicklist", g_variant_new_object_path(kMenuPath));
    self.emit_update(g_variant_builder_end(&props));
  });
}

// Returns a copy taken under the lock, since the entry's thread may be writing the name.
std::string LauncherEntry::unique_name() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->unique_name;
}

}  // namespace quenlo::platform
