/*
 * Shows a tray item and its flat menu on the session bus from a thread of its own. start and
 * update queue their work; the thread's loop runs it and also answers what the desktop asks, so
 * the item's state needs no lock, except the bus name, which other threads may read. start stores
 * the state, publishes two objects and asks the watcher to take the item; update replaces tooltip
 * and menu and signals the change. Calls and property reads come in through two static functions,
 * and clicks go out through the callbacks.
 */
#include "shell/gtk/status_notifier.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <utility>

#include "utils/strings.hpp"

namespace quenlo::shell::gtk {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kInvalidId = "com.canonical.dbusmenu.Error.InvalidId";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The most ids one group call is answered for; a host asks for a handful.
constexpr std::size_t kMaxGroupIds = 64;
// How long the watcher may take to answer the registration.
constexpr gint kRegisterTimeoutMs = 3000;

// publish picks the interfaces by position, the item as 0 and the menu as 1, so their order
// matters. GDBus checks incoming calls against these signatures before the handlers run; a changed
// argument type needs the matching format string in menu_call or item_call changed too.
constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
    <method name="Activate"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
    <method name="Scroll"><arg type="i" name="delta" direction="in"/><arg type="s" name="orientation" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s" name="status"/></signal>
  </interface>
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
  </interface>
</node>)xml";

GDBusNodeInfo* node_info() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  return node;
}

// Makes text valid UTF-8 first, since a D-Bus string must be, and then cuts it to kMaxTextBytes.
// Repairing can lengthen the text, so the cut has to come second.
std::string bounded(std::string text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
    g_free(valid);
  }
  if (text.size() <= StatusNotifier::kMaxTextBytes) return text;
  const gchar* begin = text.data();
  // Looks back from one byte past the limit for the last character that starts at or before offset
  // 256, and cuts there. Of 300 ASCII bytes 256 stay; a three-byte character at offsets 255 to 257
  // goes whole and 255 bytes stay.
  const gchar* cut = g_utf8_find_prev_char(begin, begin + StatusNotifier::kMaxTextBytes + 1);
  text.resize(cut ? static_cast<std::size_t>(cut - begin) : 0);
  return text;
}

// dbusmenu reads an underscore as the mnemonic's mark.
std::string menu_label(const std::string& label) {
  std::string out;
  for (char c : label) {
    out += c;
    // "Save_as" becomes "Save__as", which a host shows with one underscore.
    if (c == '_') out += '_';
  }
  return out;
}

// Maps the last part of an accelerator to a key name: "D" gives "d", "," gives "comma", "f12"
// gives "F12". None for any other key, which costs the entry its shortcut but not its place in the
// menu.
std::optional<std::string> key_name(std::string_view key) {
  if (key.size() == 1) {
    const char c = key[0];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::string(1, c);
    if (c >= 'A' && c <= 'Z') return std::string(1, static_cast<char>(c - 'A' + 'a'));
    static constexpr std::pair<char, const char*> kPunctuation[] = {
        {',', "comma"}, {'.', "period"}, {'/', "slash"},       {';', "semicolon"},    {'\'', "apostrophe"},
        {'-', "minus"}, {'=', "equal"},  {'[', "bracketleft"}, {']', "bracketright"}, {'\\', "backslash"},
        {'`', "grave"}};
    for (const auto& [ch, name] : kPunctuation)
      if (ch == c) return std::string(name);
    return std::nullopt;
  }
  const std::string name = utils::ascii_lower(key);
  if (name == "space") return std::string("space");
  if (name == "enter" || name == "return") return std::string("Return");
  if (name == "tab") return std::string("Tab");
  if (name == "escape" || name == "esc") return std::string("Escape");
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    const int n = std::atoi(name.c_str() + 1);
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return std::nullopt;
}

// A menu entry made ready for the bus: id is the caller's own and goes back through chosen, label
// is already bounded and escaped. Its position in entries, plus one, is its number in the menu.
struct Entry {
  std::string id;
  std::string label;
  std::optional<std::vector<std::string>> shortcut;
};

}  // namespace

// Splits at each plus and takes the last part as the key, the others as modifiers. "Alt+F4" gives
// {"Alt", "F4"} and a bare "F5" gives {"F5"}. One unknown part makes the whole result none, so no
// half-right shortcut is shown.
std::optional<std::vector<std::string>> dbusmenu_shortcut(std::string_view accelerator) {
  if (accelerator.empty() || accelerator.size() > 64) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto plus = accelerator.find('+', start);
    const auto part = accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    // An empty part means a leading, trailing or doubled plus, so "Ctrl++" is refused.
    if (part.empty()) return std::nullopt;
    parts.push_back(part);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = utils::ascii_lower(parts[i]);
    std::string name;
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" || m == "cmd" || m == "command")
      name = "Control";
    else if (m == "shift")
      name = "Shift";
    else if (m == "alt" || m == "option")
      name = "Alt";
    else if (m == "super" || m == "meta")
      name = "Super";
    else
      return std::nullopt;
    // Different spellings can end in one name: "Ctrl+Cmd+D" would give Control twice and is
    // refused.
    for (const auto& seen : out)
      if (seen == name) return std::nullopt;
    out.push_back(std::move(name));
  }
  auto key = key_name(parts.back());
  if (!key) return std::nullopt;
  out.push_back(std::move(*key));
  return out;
}

// The state behind the notifier. Other threads reach the connection and the item's data through
// post; callbacks is const and set before the thread starts.
struct StatusNotifier::Impl {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  const Callbacks callbacks;

  // On the notifier's thread only.
  GDBusConnection* connection = nullptr;
  guint item_registration = 0;
  guint menu_registration = 0;
  bool started = false;
  std::string id;
  TrayIcon icon;
  std::string tooltip;
  std::vector<Entry> entries;
  // Sent with each layout and raised by each update, so a host can tell an old layout from a new
  // one.
  std::uint32_t revision = 1;

  mutable std::mutex mutex;
  std::string name;  // guarded by mutex

  explicit Impl(Callbacks c) : callbacks(std::move(c)) {}
  ~Impl() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Thread body. The context becomes the thread's default before anything is published, so GDBus
  // delivers calls to the two objects and the watcher's reply on this loop. After the loop ends
  // the objects are withdrawn before the connection is closed, as they carry a pointer to this
  // Impl.
  void run() {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    if (connection) {
      if (item_registration) g_dbus_connection_unregister_object(connection, item_registration);
      if (menu_registration) g_dbus_connection_unregister_object(connection, menu_registration);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
      connection = nullptr;
    }
    g_main_context_pop_thread_default(context);
  }

  // Queues work for the notifier's thread. The Job travels with a one-shot source and is freed by
  // its destroy function, whether it ran or the context went away first. Success means that the
  // work was queued, not that it was done.
  Result<void> post(std::function<void(Impl&)> work) {
    struct Job {
      Impl* self;
      std::function<void(Impl&)> work;
    };
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) {
          auto* job = static_cast<Job*>(data);
          job->work(*job->self);
          return G_SOURCE_REMOVE;
        },
        new Job{this, std::move(work)}, [](gpointer data) { delete static_cast<Job*>(data); });
    const guint attached = g_source_attach(source, context);
    g_source_unref(source);
    if (attached == 0) return fail("tray-notifier-post-failed");
    return {};
  }

  // Labels are bounded before the underscores are doubled, so the cut cannot split a pair.
  // Afterwards the same menu number may name another entry, so update follows this with
  // LayoutUpdated.
  void set_entries(const std::vector<TrayMenuEntry>& menu) {
    entries.clear();
    for (const auto& entry : menu)
      entries.push_back(Entry{entry.id, menu_label(bounded(entry.label)), dbusmenu_shortcut(entry.accelerator)});
  }

  void registered(bool ok) {
    if (callbacks.registered) callbacks.registered(ok);
  }

  // Connects, publishes both objects under a name of our own and asks the
  // watcher to take the item.
  void publish() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
      g_clear_error(&error);
      return registered(false);
    }
    // A connection of its own, not the process's shared one, so that closing it in run disturbs
    // nobody else.
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection) {
      g_clear_error(&error);
      return registered(false);
    }
    // Losing the bus must not end the process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    GDBusNodeInfo* node = node_info();
    if (!node) return registered(false);
    static const GDBusInterfaceVTable vtable{&Impl::method_call, &Impl::get_property, nullptr, {}};
    // Both objects are in place before the watcher is told, because a host may read them as soon
    // as it hears of the item.
    item_registration = g_dbus_connection_register_object(connection, kItemPath, node->interfaces[0], &vtable, this,
                                                          nullptr, nullptr);
    menu_registration = g_dbus_connection_register_object(connection, kMenuPath, node->interfaces[1], &vtable, this,
                                                          nullptr, nullptr);
    if (!item_registration || !menu_registration) return registered(false);
    // For process 4321 this is "org.kde.StatusNotifierItem-4321-1". The last part is fixed, so a
    // second notifier in one process finds the name taken and goes by its unique name.
    const std::string wanted = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", wanted.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kRegisterTimeoutMs, nullptr, &error);
    // The unique name the bus gave this connection works as an address too; it stays in use when
    // the request fails or another owner holds the wanted name.
    std::string chosen = g_dbus_connection_get_unique_name(connection);
    if (reply) {
      guint32 answer = 0;
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
      if (answer == 1) chosen = wanted;  // the primary owner
    } else {
      g_clear_error(&error);
    }
    {
      std::lock_guard lock(mutex);
      name = chosen;
    }
    // Asynchronous, since the watcher may read the item's properties before it replies and this
    // thread has to answer. With no watcher running the call fails rather than starting one, and
    // registered hears false.
    g_dbus_connection_call(
        connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", chosen.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kRegisterTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* failed = nullptr;
          GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failed);
          if (answer) g_variant_unref(answer);
          g_clear_error(&failed);
          static_cast<Impl*>(data)->registered(answer != nullptr);
        },
        this);
  }

  // Takes over parameters, which may be null or floating. Without a connection they are sunk and
  // released here; otherwise the emit call consumes them. So update may run before start or after
  // a failed connect, and its signals are dropped.
  void emit(const char* path, const char* interface, const char* signal, GVariant* parameters) {
    if (!connection) {
      if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
      return;
    }
    g_dbus_connection_emit_signal(connection, nullptr, path, interface, signal, parameters, nullptr);
  }

  // The icon as a list of one image, or an empty list when a side is 0 or the byte count is not
  // width * height * 4; a 2 by 2 icon needs 16 bytes.
  GVariant* pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
      // ARGB32 in network byte order.
      std::vector<std::uint8_t> argb(icon.rgba.size());
      // Moves alpha to the front of each pixel: R, G, B, A of 10, 20, 30, 255 becomes 255, 10, 20,
      // 30.
      for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
        argb[i] = icon.rgba[i + 3];
        argb[i + 1] = icon.rgba[i];
        argb[i + 2] = icon.rgba[i + 1];
        argb[i + 3] = icon.rgba[i + 2];
      }
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon.width), static_cast<gint32>(icon.height), bytes);
    }
    return g_variant_builder_end(&list);
  }

  // Builds the properties afresh as a floating variant, which the caller must hand on or sink and
  // release. GetLayout, GetGroupProperties and GetProperty all draw on it, so their answers agree.
  GVariant* entry_properties(std::size_t index) const {
    const Entry& entry = entries[index];
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(entry.label.c_str()));
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    if (entry.shortcut) {
      GVariantBuilder keys;
      g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
      for (const auto& key : *entry.shortcut) g_variant_builder_add(&keys, "s", key.c_str());
      // The protocol wants a list of key combinations; there is one here, such as [["Alt", "F4"]].
      GVariantBuilder combos;
      g_variant_builder_init(&combos, G_VARIANT_TYPE("aas"));
      g_variant_builder_add_value(&combos, g_variant_builder_end(&keys));
      g_variant_builder_add(&props, "{sv}", "shortcut", g_variant_builder_end(&combos));
    }
    return g_variant_builder_end(&props);
  }

  GVariant* entry_layout(std::size_t index) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    return g_variant_new("(i@a{sv}av)", static_cast<gint32>(index + 1), entry_properties(index), &children);
  }

  // The root node, number 0, with its entries unless depth is 0. Any other depth, negative ones
  // included, gives the whole menu, since entries have no children.
  GVariant* root_layout(std::int32_t depth) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0)
      for (std::size_t i = 0; i < entries.size(); ++i) g_variant_builder_add(&children, "v", entry_layout(i));
    return g_variant_new("(i@a{sv}av)", 0, g_variant_builder_end(&props), &children);
  }

  // The entry of a menu id; none for the root and unknown ids.
  std::optional<std::size_t> entry_of(std::int32_t id) const {
    // The test for less than 1 comes before the cast, which would turn a negative id into a huge
    // number. With three entries, ids 1 to 3 give 0 to 2.
    if (id < 1 || static_cast<std::size_t>(id) > entries.size()) return std::nullopt;
    return static_cast<std::size_t>(id - 1);
  }
  bool known(std::int32_t id) const { return id == 0 || entry_of(id).has_value(); }

  // Turns the menu number back into the caller's own id. A click on the root, which known accepts,
  // finds no entry and does nothing.
  void choose(std::int32_t id) {
    const auto index = entry_of(id);
    if (index && callbacks.chosen) callbacks.chosen(entries[*index].id);
  }

  // Answers the menu interface by method name. Each path replies exactly once, and the reply gives
  // up the invocation, so nothing borrowed from parameters may be used after it. The lists of
  // wanted property names are not read; a host gets the full set.
  void menu_call(std::string_view name, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (name == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = 0;
      g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
      if (!known(parent)) return g_dbus_method_invocation_return_dbus_error(invocation, kInvalidId, "no such item");
      GVariant* layout = parent == 0 ? root_layout(depth) : entry_layout(*entry_of(parent));
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", revision, layout));
    }
    if (name == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(parameters, "(ai@as)", &ids, nullptr);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      std::size_t seen = 0;
      // The count is tested first, so a 65th id is not even read. The root and unknown ids are
      // left out of the answer without an error.
      while (seen++ < kMaxGroupIds && g_variant_iter_next(ids, "i", &id))
        if (const auto index = entry_of(id)) g_variant_builder_add(&out, "(i@a{sv})", id, entry_properties(*index));
      g_variant_iter_free(ids);
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    }
    if (name == "GetProperty") {
      gint32 id = 0;
      const gchar* property = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &property);
      GVariant* found = nullptr;
      if (const auto index = entry_of(id)) {
        GVariant* props = entry_properties(*index);
        found = g_variant_lookup_value(props, property, nullptr);
        // found holds a reference of its own, so the built properties can go.
        g_variant_unref(g_variant_ref_sink(props));
      }
      if (!found)
        return g_dbus_method_invocation_return_dbus_error(invocation, kInvalidId, "no such item or property");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(found)));
      g_variant_unref(found);
      return;
    }
    if (name == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(parameters, "(i&s@vu)", &id, &event, nullptr, nullptr);
      if (!known(id)) return g_dbus_method_invocation_return_dbus_error(invocation, kInvalidId, "no such item");
      // Worked out before the reply, because event points into parameters. The callback comes
      // after the reply, so a slow one does not keep the host waiting.
      const bool clicked = std::string_view(event) == "clicked";
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (clicked) choose(id);
      return;
    }
    if (name == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      // Clicks are passed on after the reply, in the order they came; an id clicked twice is
      // reported twice. Unknown ids go back in the error list and do not stop the rest.
      std::vector<std::int32_t> clicked;
      std::size_t seen = 0;
      while (seen++ < kMaxGroupIds && g_variant_iter_next(events, "(i&s@vu)", &id, &event, nullptr, nullptr)) {
        if (!known(id))
          g_variant_builder_add(&errors, "i", id);
        else if (std::string_view(event) == "clicked")
          clicked.push_back(id);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (const auto chosen : clicked) choose(chosen);
      return;
    }
    // No refresh is needed before showing: update has already announced its change with
    // LayoutUpdated.
    if (name == "AboutToShow") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    if (name == "AboutToShowGroup") {
      GVariantBuilder updates;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
  }

  void item_call(std::string_view name, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (name == "Activate") {
      gint32 x = 0;
      gint32 y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (callbacks.activated) callbacks.activated(x, y);
      return;
    }
    // The menu is the host's to show; the rest means nothing to us.
    if (name == "ContextMenu" || name == "SecondaryActivate" || name == "Scroll")
      return g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
  }

  // Entry point for calls to both objects, which share one vtable; data is the Impl given at
  // registration, and the interface name decides the handler. Runs on the notifier's thread, so
  // the state is read without a lock.
  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<Impl*>(data);
    if (std::string_view(interface) == kMenuInterface)
      self.menu_call(method, parameters, invocation);
    else
      self.item_call(method, parameters, invocation);
  }

  // Answers property reads of both interfaces from the present state. A null result must come with
  // error set, which is why unknown names fall through to the end.
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                const gchar* property, GError** error, gpointer data) {
    const auto& self = *static_cast<Impl*>(data);
    const std::string_view name(property);
    if (std::string_view(interface) == kMenuInterface) {
      if (name == "Version") return g_variant_new_uint32(3);
      if (name == "TextDirection") return g_variant_new_string("ltr");
      if (name == "Status") return g_variant_new_string("normal");
      if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    } else {
      if (name == "Category") return g_variant_new_string("ApplicationStatus");
      if (name == "Id") return g_variant_new_string(self.id.c_str());
      // Title and ToolTip both carry the tooltip, so update signals both when it changes.
      if (name == "Title") return g_variant_new_string(self.tooltip.c_str());
      if (name == "Status") return g_variant_new_string("Active");
      if (name == "WindowId") return g_variant_new_int32(0);
      if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName")
        return g_variant_new_string("");
      if (name == "IconPixmap") return self.pixmaps();
      if (name == "ToolTip") {
        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
        return g_variant_new("(sa(iiay)ss)", "", &none, self.tooltip.c_str(), "");
      }
      // False tells the host that a left click should come as Activate instead of opening the
      // menu.
      if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
      if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property");
    return nullptr;
  }
};

// The thread holds a plain pointer to the Impl, which stays good because the destructor joins
// before impl_ is let go. Nothing reaches the bus until start.
StatusNotifier::StatusNotifier(Callbacks callbacks) : impl_(std::make_shared<Impl>(std::move(callbacks))) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

// The quit is queued behind earlier work, so a start or update already posted still runs. After
// the join no callback runs any more. Must not be called from a callback: the thread would wait
// for itself.
StatusNotifier::~StatusNotifier() {
  // Ended from inside the loop: a quit before the loop runs would be lost.
  Result<void> quit = impl_->post([](Impl& self) { g_main_loop_quit(self.loop); });
  if (!quit) g_main_loop_quit(impl_->loop);
  if (impl_->thread.joinable()) impl_->thread.join();
}

// The texts are bounded on the caller's thread, the rest happens on the notifier's. The result
// only says whether the work was queued. A second start changes nothing, even when the first one
// failed to publish.
Result<void> StatusNotifier::start(std::string id, TrayIcon icon, std::string tooltip,
                                   std::vector<TrayMenuEntry> menu) {
  return impl_->post([id = bounded(std::move(id)), icon = std::move(icon), tooltip = bounded(std::move(tooltip)),
                      menu = std::move(menu)](Impl& self) mutable {
    if (self.started) return;
    self.started = true;
    // The state is complete before publish, since a host may ask for it at once.
    self.id = std::move(id);
    self.icon = std::move(icon);
    self.tooltip = std::move(tooltip);
    self.set_entries(menu);
    self.publish();
  });
}

Result<void> StatusNotifier::update(std::string tooltip, std::vector<TrayMenuEntry> menu) {
  return impl_->post([tooltip = bounded(std::move(tooltip)), menu = std::move(menu)](Impl& self) {
    const bool new_tooltip = self.tooltip != tooltip;
    self.tooltip = tooltip;
    self.set_entries(menu);
    // Raised before the signal that carries it: the first update sends 2, the number GetLayout
    // then returns.
    ++self.revision;
    if (new_tooltip) {
      self.emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
      self.emit(kItemPath, kItemInterface, "NewTitle", nullptr);
    }
    self.emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", self.revision, 0));
  });
}

// The name is set before the watcher has answered, so having one does not mean the item was taken.
std::string StatusNotifier::bus_name() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->name;
}

}  // namespace quenlo::shell::gtk
