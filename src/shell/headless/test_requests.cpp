/*
 * Answers the "__test_..." calls with which a test driver steers and inspects the app: it emits
 * events, fills an in-memory pasteboard, reads and triggers the menu, queues dialog answers, and
 * looks into a window. answer_test_request tries the emit, pasteboard and menu helpers first, then
 * its own list of commands. True means the call was taken, even when the reply is an error; false
 * means no reply was sent and the call is left to the caller. Menu bar and pasteboard come from
 * the app's state, while dialogs, snapshots and script evaluation go through hooks, which may be
 * unset. The text functions build ordered JSON, so keys keep the order they are written in.
 */
#include "shell/headless/test_requests.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/pasteboard.hpp"

namespace quenlo::shell::headless {

// "position" and "background" are left out, not null, when the state has none, so a reader has to
// test for the key.
JsonText window_state_text(const WindowState& state, std::uint32_t navigations) {
  nlohmann::ordered_json out{{"url", state.url},
                             {"shown", state.shown},
                             {"focused", state.focused},
                             {"navigations", navigations},
                             {"title", state.title},
                             {"keep_above", state.always_on_top},
                             {"skip_taskbar", state.skip_taskbar},
                             {"scale", state.scale},
                             {"size", {{"width", state.size.width}, {"height", state.size.height}}},
                             {"maximized", state.maximized},
                             {"fullscreen", state.fullscreen},
                             {"opacity", state.opacity}};
  if (state.position) out["position"] = {{"x", state.position->x}, {"y", state.position->y}};
  if (state.background) {
    const auto& c = *state.background;
    // Two upper-case hex digits per channel, alpha last: red 255, green 128, blue 0, alpha 255
    // gives "#FF8000FF".
    out["background"] = fmt::format("#{:02X}{:02X}{:02X}{:02X}", c.red, c.green, c.blue, c.alpha);
  }
  return JsonText::of(out);
}

namespace {

// The switch has no default label, so a compiler that warns about unhandled enumerators points
// here when OpenForm grows; the final return covers values outside the enumeration.
const char* form_name(OpenForm form) {
  switch (form) {
    case OpenForm::one_file: return "one_file";
    case OpenForm::files: return "files";
    case OpenForm::one_folder: return "one_folder";
    case OpenForm::folders: return "folders";
    case OpenForm::files_or_folders: return "files_or_folders";
  }
  return "unknown";
}

JsonText open_requests_text(const std::vector<OpenFileDialog>& requests) {
  // Made an array explicitly: a default-constructed value is null, and no requests must read as
  // [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : requests) {
    nlohmann::ordered_json filters = nlohmann::ordered_json::array();
    for (const auto& f : r.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
    out.push_back({{"window", r.window},
                   {"form", form_name(r.form)},
                   {"startFolder", r.start_folder},
                   {"title", r.title},
                   {"filters", std::move(filters)}});
  }
  return JsonText::of(out);
}

// Recurses through submenus, so the depth of the JSON follows the nesting of the menu. Empty id,
// empty accelerator and role none are omitted; "label" is written even when empty.
nlohmann::ordered_json item_json(const MenuItem& item) {
  nlohmann::ordered_json out;
  switch (item.kind) {
    case MenuItem::Kind::item: out["kind"] = "item"; break;
    // Returns at once, so a separator carries nothing but its kind.
    case MenuItem::Kind::separator: out["kind"] = "separator"; return out;
    case MenuItem::Kind::submenu: out["kind"] = "submenu"; break;
  }
  if (!item.id.empty()) out["id"] = item.id;
  out["label"] = item.label;
  if (!item.accelerator.empty()) out["accelerator"] = item.accelerator;
  if (item.role != MenuRole::none) out["role"] = std::string(menu_role_name(item.role));
  if (item.kind == MenuItem::Kind::submenu) {
    // Set before the loop so that a submenu without children still shows "items": [].
    out["items"] = nlohmann::ordered_json::array();
    for (const MenuItem& child : item.items) out["items"].push_back(item_json(child));
  }
  return out;
}

// The menu requests; false for any other call.
bool answer_menu_request(App& app, Invoke& call, const nlohmann::json& args) {
  // The caller only tests the prefix "__test_menu", so a longer unknown name such as
  // "__test_menu_x" gets here and has to be turned down by exact comparison.
  if (call.cmd != "__test_menu" && call.cmd != "__test_menu_click" && call.cmd != "__test_menu_key") return false;
  auto bar = app.state().try_get<MenuBar>();
  if (!bar) {
    call.reply.err("test-menu-no-menu-bar");
    return true;
  }
  if (call.cmd == "__test_menu") {
    auto menu = bar->menu();
    call.reply.ok(menu ? menu_text(*menu, bar->generation()) : JsonText());
    return true;
  }
  const char* key = call.cmd == "__test_menu_click" ? "id" : "key";
  const auto it = args.find(key);
  // The order matters: get_ref throws on a value that is not a string, so the type is tested
  // first. A key must be exactly one byte, which makes value[0] below valid: "q" passes, while ""
  // and a two-byte UTF-8 letter are refused.
  if (it == args.end() || !it->is_string() || (call.cmd == "__test_menu_key" && it->get_ref<const std::string&>().size() != 1)) {
    call.reply.err("invalid test request");
    return true;
  }
  const std::string& value = it->get_ref<const std::string&>();
  // An item or key the bar does not take is a normal answer, ok with false, not an error.
  const bool taken = call.cmd == "__test_menu_click" ? bar->activate_item(value) : bar->activate_accelerator(value[0]);
  call.reply.ok(JsonText(taken ? "true" : "false"));
  return true;
}

// __test_emit: the event as a feature would emit it (as a state with
// "state": true); false for any other call.
bool answer_emit_request(App& app, Invoke& call) {
  if (call.cmd != "__test_emit") return false;
  // A body that is not JSON counts as {}, so it fails the check for required arguments below
  // instead of throwing.
  const nlohmann::json args = call.body.is_json() ? call.body.json() : nlohmann::json::object();
  const auto event = args.find("event");
  const auto payload = args.find("payload");
  // The payload may be any JSON value, null included; only a missing one is refused.
  if (event == args.end() || !event->is_string() || payload == args.end()) {
    call.reply.err("invalid test request");
    return true;
  }
  // "state": true emits it as a whole state, paced for the windows.
  const auto state = args.find("state");
  // Checked before anything is emitted, and it lets get<bool>() below run without throwing.
  if (state != args.end() && !state->is_boolean()) {
    call.reply.err("invalid test request");
    return true;
  }
  if (state != args.end() && state->get<bool>()) {
    app.emit_state(event->get<std::string>(), JsonText::of(*payload));
  } else {
    app.emit(event->get<std::string>(), JsonText::of(*payload));
  }
  call.reply.ok(JsonText());
  return true;
}

// __test_pasteboard_set: the clipboard as another program would fill it;
// false for any other call.
bool answer_pasteboard_request(App& app, Invoke& call) {
  if (call.cmd != "__test_pasteboard_set") return false;
  const nlohmann::json args = call.body.is_json() ? call.body.json() : nlohmann::json::object();
  const auto items = args.find("items");
  std::vector<PasteboardData> data;
  bool valid = items != args.end() && items->is_array();
  // For an invalid request the loop runs over an empty array, so items is not dereferenced when it
  // is end().
  for (const auto& item : valid ? *items : nlohmann::json::array()) {
    // value() throws on anything but an object, hence is_object() first; a missing key yields null
    // and fails the string test.
    if (!item.is_object() || !item.value("target", nlohmann::json()).is_string() ||
        !item.value("data", nlohmann::json()).is_string()) {
      valid = false;
      break;
    }
    data.push_back({item["target"].get<std::string>(), item["data"].get<std::string>()});
  }
  // The cast gives null both when no pasteboard is registered and when it is another kind, so both
  // get the same error below.
  auto memory = std::dynamic_pointer_cast<MemoryPasteboard>(app.state().try_get<Pasteboard>());
  if (!valid) {
    call.reply.err("invalid test request");
  } else if (!memory) {
    call.reply.err("test-pasteboard-not-in-memory");
  } else {
    // Reached only after every item passed, so one bad item leaves the pasteboard as it was; an
    // empty list is valid and is set too.
    memory->set(std::move(data));
    call.reply.ok(JsonText());
  }
  return true;
}

}  // namespace

JsonText menu_text(const Menu& menu, std::uint64_t generation) {
  nlohmann::ordered_json out;
  out["generation"] = generation;
  out["submenus"] = nlohmann::ordered_json::array();
  for (const MenuItem& submenu : menu.submenus) out["submenus"].push_back(item_json(submenu));
  nlohmann::ordered_json about = nlohmann::ordered_json::object();
  if (menu.about.copyright) about["copyright"] = *menu.about.copyright;
  if (menu.about.credits) about["credits"] = *menu.about.credits;
  out["about"] = std::move(about);
  return JsonText::of(out);
}

bool answer_test_request(App& app, Invoke& call, const TestRequestHooks& hooks) {
  if (answer_emit_request(app, call)) return true;
  if (answer_pasteboard_request(app, call)) return true;
  if (call.cmd.starts_with("__test_menu")) {
    const nlohmann::json menu_args = call.body.is_json() ? call.body.json() : nlohmann::json::object();
    if (answer_menu_request(app, call, menu_args)) return true;
  }
  // A new command needs its name here as well as a branch below. Without the name it is returned
  // as not taken; with the name but no branch it would run on to the end and be handled as
  // "__test_eval".
  if (call.cmd != "__test_queue_save_dialog_answer" && call.cmd != "__test_queue_quit_answer" &&
      call.cmd != "__test_quit_confirmations" && call.cmd != "__test_window_state" && call.cmd != "__test_eval" &&
      call.cmd != "__test_queue_open_dialog_answer" && call.cmd != "__test_open_dialogs" &&
      call.cmd != "__test_open_dialog_selection" && call.cmd != "__test_snapshot")
    return false;
  const nlohmann::json args = call.body.is_json() ? call.body.json() : nlohmann::json::object();
  const auto text_arg = [&args](const char* key) -> std::optional<std::string> {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (call.cmd == "__test_queue_save_dialog_answer") {
    // A missing "path" and an explicit null are the same and queue an answer without a path; a
    // value of another type is refused.
    const nlohmann::json path = args.value("path", nlohmann::json());
    if (!hooks.queue_save_answer || !(path.is_null() || path.is_string())) {
      call.reply.err("invalid test request");
      return true;
    }
    hooks.queue_save_answer(path.is_null() ? std::nullopt : std::optional<std::string>(path.get<std::string>()));
    call.reply.ok(JsonText());
    return true;
  }
  if (call.cmd == "__test_queue_quit_answer") {
    const auto confirm = args.find("confirm");
    if (!hooks.queue_quit_answer || confirm == args.end() || !confirm->is_boolean()) {
      call.reply.err("invalid test request");
      return true;
    }
    hooks.queue_quit_answer(confirm->get<bool>());
    call.reply.ok(JsonText());
    return true;
  }
  if (call.cmd == "__test_queue_open_dialog_answer") {
    const auto paths = args.find("paths");
    std::vector<std::string> answer;
    // The hook is tested along with the arguments, so an unset hook is reported as an invalid
    // request. An empty "paths" array is valid and queues an empty answer.
    bool valid = hooks.queue_open_answer && paths != args.end() && paths->is_array();
    if (valid) {
      for (const auto& path : *paths) {
        if (!path.is_string()) {
          valid = false;
          break;
        }
        answer.push_back(path.get<std::string>());
      }
    }
    if (!valid) {
      call.reply.err("invalid test request");
      return true;
    }
    hooks.queue_open_answer(std::move(answer));
    call.reply.ok(JsonText());
    return true;
  }
  if (call.cmd == "__test_open_dialogs") {
    if (!hooks.open_requests)
      call.reply.err("invalid test request");
    else
      call.reply.ok(open_requests_text(hooks.open_requests()));
    return true;
  }
  if (call.cmd == "__test_open_dialog_selection") {
    if (!hooks.open_selection)
      call.reply.err("invalid test request");
    else
      hooks.open_selection(call.reply);
    return true;
  }
  if (call.cmd == "__test_quit_confirmations") {
    if (!hooks.quit_confirmations)
      call.reply.err("invalid test request");
    else
      call.reply.ok(JsonText(std::to_string(hooks.quit_confirmations())));
    return true;
  }
  // A missing or non-string label is looked up as the empty string instead of being refused. The
  // window may then be null, which the branches below handle.
  const std::string label = text_arg("label").value_or(std::string());
  auto window = app.get_window(label);
  if (call.cmd == "__test_window_state") {
    // An unknown window is answered with ok and a default JsonText, not an error, so a test can
    // ask whether a window exists. Without the navigations hook the count reads 0.
    call.reply.ok(window ? window_state_text(window->state(), hooks.navigations ? hooks.navigations(*window) : 0)
                         : JsonText());
    return true;
  }
  if (call.cmd == "__test_snapshot") {
    const auto path = text_arg("path");
    // Only where the test says: never relative to wherever the program runs.
    if (!path || !path->starts_with('/') || path->find('\0') != std::string::npos)
      call.reply.err("invalid test request");
    else if (!window)
      call.reply.err("test-snapshot-no-window " + label);
    else if (!hooks.snapshot)
      call.reply.err("test-snapshot-no-page " + label);
    else
      hooks.snapshot(*window, *path, call.reply);
    return true;
  }
  // Only "__test_eval" gets this far. Script, window and hook are checked in that order, and the
  // error names the first one lacking.
  const auto script = text_arg("script");
  if (!script) {
    call.reply.err("invalid test request");
  } else if (!window) {
    call.reply.err("test-eval-no-window " + label);
  } else if (!hooks.eval) {
    call.reply.err("test-eval-no-page " + label);
  } else {
    hooks.eval(*window, *script, call.reply);
  }
  return true;
}

}  // namespace quenlo::shell::headless
