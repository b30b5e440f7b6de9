#include "lib/capabilities.hpp"

#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/generated_context.hpp"

namespace quenlo::lib::generated_context {
namespace {

using shell::context::CommandGrant;
using shell::context::CommandPermissionTable;
using shell::context::FacilityManifest;
using shell::context::Permission;
using shell::context::PermissionSet;
using shell::context::Scope;
using shell::context::WildcardPattern;

// One facility's operations: its default set, whether the capabilities grant
// that set, the operations they grant one by one (an operation granted twice
// is listed twice), and the operations no capability grants.
struct Facility {
  std::string_view name;
  bool core;
  std::span<const std::string_view> default_set;
  bool default_granted;
  std::span<const std::string_view> granted;
  std::span<const std::string_view> others;
};

constexpr std::string_view kAppDefault[] = {"bundle_type",  "identifier",     "name",
                                            "version",      "shell_version",  "supports_multiple_windows",
                                            "register_listener", "remove_listener"};
constexpr std::string_view kAppGranted[] = {"default_window_icon"};
constexpr std::string_view kAppOthers[] = {"app_hide",          "app_show", "set_app_theme", "set_dock_visibility",
                                           "fetch_data_store_identifiers", "remove_data_store"};

constexpr std::string_view kDeepLinkDefault[] = {"get_current"};
constexpr std::string_view kDeepLinkGranted[] = {"is_registered", "register"};
constexpr std::string_view kDeepLinkOthers[] = {"unregister"};

constexpr std::string_view kDragDefault[] = {"start_drag"};

constexpr std::string_view kEventDefault[] = {"emit", "emit_to", "listen", "unlisten"};

constexpr std::string_view kImageDefault[] = {"from_bytes", "from_path", "new", "rgba", "size"};

constexpr std::string_view kMenuDefault[] = {
    "new",        "append",           "prepend",         "insert",          "remove",       "remove_at",
    "items",      "get",              "popup",           "create_default",  "set_as_app_menu",
    "set_as_window_menu", "set_as_windows_menu", "set_as_help_menu", "text", "set_text",   "is_enabled",
    "set_enabled", "is_checked",      "set_checked",     "set_accelerator", "set_icon"};

constexpr std::string_view kNotificationDefault[] = {
    "notify",          "show",           "batch",          "cancel",          "get_active",
    "get_pending",     "remove_active",  "check_permissions", "permission_state", "is_permission_granted",
    "request_permission", "create_channel", "delete_channel", "list_channels", "register_action_types",
    "register_listener"};

constexpr std::string_view kOpenerDefault[] = {"open_url", "reveal_item_in_dir"};
constexpr std::string_view kOpenerGranted[] = {"open_url", "reveal_item_in_dir"};
constexpr std::string_view kOpenerOthers[] = {"open_path"};

constexpr std::string_view kOsDefault[] = {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"};
constexpr std::string_view kOsOthers[] = {"hostname"};

constexpr std::string_view kPathDefault[] = {"basename", "dirname", "extname",  "is_absolute",
                                             "join",     "normalize", "resolve", "resolve_directory"};

constexpr std::string_view kResourcesDefault[] = {"close"};

constexpr std::string_view kSoftwareUpdateGranted[] = {
    "automatically_checks_for_updates", "can_check_for_updates",
    "check_for_updates",                "current_version",
    "last_update_check_date",           "reset_update_cycle",
    "reset_update_cycle_after_short_delay", "set_automatically_checks_for_updates",
    "set_automatically_downloads_updates",  "set_update_check_interval",
    "update_check_interval"};
constexpr std::string_view kSoftwareUpdateOthers[] = {
    "feed_url",              "set_feed_url",           "feed_url_override",       "set_feed_url_override",
    "clear_feed_url_override", "feed_parameters",      "set_feed_parameters",     "clear_feed_url_from_user_defaults",
    "allowed_channels",      "set_allowed_channels",   "http_headers",            "set_http_headers",
    "user_agent",            "set_user_agent",         "sends_system_profile",    "set_sends_system_profile",
    "decryption_password",   "set_decryption_password", "shows_release_notes",    "set_shows_release_notes",
    "relaunches_after_update", "set_relaunches_after_update", "proceeds_with_update", "set_proceeds_with_update",
    "may_check_for_updates", "set_may_check_for_updates", "check_for_updates_in_background", "found_update",
    "update_in_progress",    "automatically_downloads_updates", "ping"};

constexpr std::string_view kTrayDefault[] = {"get_by_id",  "new",        "remove_by_id", "set_icon",
                                             "set_icon_as_template", "set_icon_with_as_template", "set_menu",
                                             "set_show_menu_on_left_click", "set_temp_dir_path", "set_title",
                                             "set_tooltip", "set_visible"};

constexpr std::string_view kWebviewDefault[] = {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                                                "webview_size"};
constexpr std::string_view kWebviewOthers[] = {
    "create_webview",     "create_webview_window", "webview_close",         "webview_show",
    "webview_hide",       "print",                 "set_webview_focus",     "set_webview_position",
    "set_webview_size",   "reparent",              "set_webview_zoom",      "set_webview_auto_resize",
    "set_webview_background_color", "clear_all_browsing_data"};

constexpr std::string_view kWindowStateDefault[] = {"filename", "restore_state", "save_window_state"};

constexpr std::string_view kWindowDefault[] = {
    "get_all_windows", "available_monitors", "current_monitor", "primary_monitor", "monitor_from_point",
    "cursor_position", "inner_position",     "outer_position",  "inner_size",      "outer_size",
    "scale_factor",    "theme",              "title",           "is_always_on_top", "is_closable",
    "is_decorated",    "is_enabled",         "is_focused",      "is_fullscreen",   "is_maximizable",
    "is_maximized",    "is_minimizable",     "is_minimized",    "is_resizable",    "is_visible",
    "activity_name",   "scene_identifier",   "internal_toggle_maximize"};
// The popover's page brings the main window forward: show and set_focus.
constexpr std::string_view kWindowGranted[] = {"close",     "minimize",        "start_dragging", "toggle_maximize",
                                               "cursor_position", "show", "set_focus"};
constexpr std::string_view kWindowOthers[] = {
    "create",                              "hide",              "center",           "destroy",
    "maximize",        "unmaximize",       "unminimize",        "request_user_attention", "start_resize_dragging",
    "set_size",        "set_position",     "set_title",         "set_icon",         "set_theme",
    "set_decorations", "set_cursor_icon",  "set_cursor_position", "set_cursor_visible", "set_cursor_grab",
    "set_always_on_top", "set_always_on_bottom", "set_closable", "set_content_protected", "set_effects",
    "set_enabled",                         "set_focusable",     "set_fullscreen",   "set_simple_fullscreen",
    "set_ignore_cursor_events", "set_max_size", "set_min_size", "set_size_constraints", "set_maximizable",
    "set_minimizable", "set_progress_bar", "set_resizable",     "set_shadow",       "set_skip_taskbar",
    "set_title_bar_style", "set_visible_on_all_workspaces", "set_badge_count", "set_badge_label",
    "set_overlay_icon", "set_background_color"};

constexpr std::string_view kAutostartDefault[] = {"enable", "disable", "is_enabled"};
constexpr std::string_view kGlobalShortcutOthers[] = {"is_registered", "register", "register_all", "unregister",
                                                      "unregister_all"};

constexpr Facility kFacilities[] = {
    {"app", true, kAppDefault, true, kAppGranted, kAppOthers},
    {"autostart", false, kAutostartDefault, false, {}, {}},
    {"deep-link", false, kDeepLinkDefault, true, kDeepLinkGranted, kDeepLinkOthers},
    {"drag", false, kDragDefault, true, {}, {}},
    {"event", true, kEventDefault, true, {}, {}},
    {"global-shortcut", false, {}, false, {}, kGlobalShortcutOthers},
    {"image", true, kImageDefault, true, {}, {}},
    {"menu", true, kMenuDefault, true, {}, {}},
    {"notification", false, kNotificationDefault, true, {}, {}},
    {"opener", false, kOpenerDefault, false, kOpenerGranted, kOpenerOthers},
    {"os", false, kOsDefault, true, {}, kOsOthers},
    {"path", true, kPathDefault, true, {}, {}},
    {"resources", true, kResourcesDefault, true, {}, {}},
    {"software-update", false, kSoftwareUpdateGranted, false, kSoftwareUpdateGranted, kSoftwareUpdateOthers},
    {"tray", true, kTrayDefault, true, {}, {}},
    {"webview", true, kWebviewDefault, true, {}, kWebviewOthers},
    {"window", true, kWindowDefault, true, kWindowGranted, kWindowOthers},
    {"window-state", false, kWindowStateDefault, true, {}, {}},
};

// The opener's own default set also carries URL patterns; the capabilities
// do not grant it, so they are not in force.
constexpr std::string_view kOpenerDefaultUrls = "allow-default-urls";
constexpr std::string_view kOpenerDefaultUrlPatterns[] = {"mailto:*", "tel:*", "http://*", "https://*"};

constexpr std::uint64_t kOpenUrlScope = 1;

constexpr std::string_view kUrlAllowPatterns[] = {
    "x-apple.systempreferences:com.apple.LoginItems-Settings.extension",
    "x-apple.systempreferences:com.apple.Notifications-Settings.extension",
    "x-apple.systempreferences:com.apple.Notifications-Settings.extension?applicationBundleIdentifier=com.quenlo",
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles",
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles",
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension",
    "ms-settings:startupapps",
    "ms-settings:notifications",
    "mailto:*",
    "https:*",
    "http://127.0.0.1:*",
    "http://localhost:*",
};

std::string kebab(std::string_view operation) {
  std::string out(operation);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

FacilityManifest manifest_of(const Facility& f) {
  FacilityManifest m;
  std::set<std::string_view> operations(f.default_set.begin(), f.default_set.end());
  operations.insert(f.granted.begin(), f.granted.end());
  operations.insert(f.others.begin(), f.others.end());
  for (const std::string_view op : operations) {
    const std::string allow = "allow-" + kebab(op);
    const std::string deny = "deny-" + kebab(op);
    m.permissions.emplace(allow, Permission{.identifier = allow, .allow = {std::string(op)}});
    m.permissions.emplace(deny, Permission{.identifier = deny, .deny = {std::string(op)}});
  }
  PermissionSet defaults{.identifier = "default", .description = "", .permissions = {}};
  for (const std::string_view op : f.default_set) defaults.permissions.push_back("allow-" + kebab(op));
  if (f.name == "opener") {
    Scope urls;
    for (const std::string_view p : kOpenerDefaultUrlPatterns) urls.allow.push_back({{"url", p}});
    m.permissions.emplace(kOpenerDefaultUrls,
                          Permission{.identifier = std::string(kOpenerDefaultUrls), .scope = std::move(urls)});
    defaults.permissions.emplace_back(kOpenerDefaultUrls);
  }
  m.default_set = std::move(defaults);
  return m;
}

CommandGrant grant(std::optional<std::uint64_t> scope) {
  CommandGrant g{.scope_id = scope};
  for (const std::string_view label : kWindowLabels) {
    auto pattern = WildcardPattern::compile(label);
    if (!pattern) throw std::invalid_argument("window label is no wildcard pattern: " + std::string(label));
    g.windows.push_back(std::move(*pattern));
  }
  return g;
}

}  // namespace

std::map<std::string, FacilityManifest> facility_manifests() {
  std::map<std::string, FacilityManifest> manifests;
  PermissionSet core{.identifier = "default", .description = "", .permissions = {}};
  for (const Facility& f : kFacilities) {
    manifests.emplace(std::string(f.name), manifest_of(f));
    if (f.core) core.permissions.push_back(std::string(f.name) + ":default");
  }
  manifests.emplace("core", FacilityManifest{.default_set = std::move(core)});
  return manifests;
}

CommandPermissionTable allowed_commands() {
  CommandPermissionTable table;
  const auto add = [&](const Facility& f, std::string_view op) {
    const std::string key = std::string(f.name) + "|" + std::string(op);
    table[key].push_back(grant(key == "opener|open_url" ? std::optional(kOpenUrlScope) : std::nullopt));
  };
  for (const Facility& f : kFacilities) {
    if (f.default_granted)
      for (const std::string_view op : f.default_set) add(f, op);
    for (const std::string_view op : f.granted) add(f, op);
  }
  return table;
}

shell::context::UrlAllowList url_allow_list() {
  shell::context::UrlAllowList list;
  for (const std::string_view pattern : kUrlAllowPatterns) list.push_back({{"url", pattern}});
  return list;
}

std::uint64_t open_url_scope() { return kOpenUrlScope; }

}  // namespace quenlo::lib::generated_context
