#pragma once
// Requests of the test build only, answered by the shell itself, the same in
// both shells:
//   __test_queue_save_dialog_answer {"path": text or null}: the save dialog's
//     next answer, given without showing it
//   __test_queue_quit_answer {"confirm": bool}: the quit confirmation's next
//     answer, given without showing it
//   __test_quit_confirmations {}: how many quit confirmations were asked
//   __test_queue_open_dialog_answer {"paths": [text]}: the open panel's next
//     answer, given without showing it; [] is a cancel
//   __test_open_dialogs {}: every open panel asked for, answered from the
//     queue or shown: [{"window", "form", "startFolder", "title", "filters":
//     [{"name", "extensions"}]}] in the order asked
//   __test_open_dialog_selection {}: the paths the open chooser on screen has
//     selected, [] when none is open; for a shell that shows choosers
//   __test_window_state {"label": text}: the window's state, null when none
//   __test_eval {"label": text, "script": text}: the script, the body of an
//     async function, run in the window's page; the answer is the JSON form
//     of what it returns, an error when the window is missing or it throws
//   __test_snapshot {"label": text, "path": absolute path}: a PNG of the
//     window's whole page written at the path; null once written, else the
//     failure text
//   __test_menu {}: the application menu (see menu_text), null when none
//   __test_menu_click {"id": text}: a click on the own item; false when the
//     menu has none of that id
//   __test_emit {"event": text, "payload": value, "state": optional bool}:
//     emits the event to the windows and the listeners, as a feature would
//     (a whole state, paced for the windows, with "state": true)
//   __test_menu_key {"key": one character}: Ctrl and the key, as the
//     windows take it; false when no item has it as its accelerator
//   __test_pasteboard_set {"items": [{"target": text, "data": text}]}: the
//     in-memory clipboard's content, in the owner's order, as another
//     program taking it would set it; an error for a shell whose clipboard
//     is the desktop's
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/dialogs.hpp"
#include "shell/ipc.hpp"
#include "shell/menu.hpp"
#include "shell/window.hpp"

namespace quenlo::shell {
class App;
}

namespace quenlo::shell::headless {

struct TestRequestHooks {
  // How often the window was navigated after its creation.
  std::function<std::uint32_t(const Window&)> navigations;
  std::function<void(std::optional<std::string> path)> queue_save_answer;
  std::function<void(bool confirmed)> queue_quit_answer;
  std::function<std::size_t()> quit_confirmations;
  std::function<void(std::vector<std::string> paths)> queue_open_answer;
  std::function<std::vector<OpenFileDialog>()> open_requests;
  // Answers `reply` with the selection of the open chooser; none for a shell
  // without choosers.
  std::function<void(Reply reply)> open_selection;
  // Runs the script in the window's page and answers `reply`; none for a
  // shell without pages.
  std::function<void(Window& window, std::string script, Reply reply)> eval;
  // Writes a PNG of the window's page at `path` (absolute) and answers
  // `reply`; none for a shell without pages.
  std::function<void(Window& window, std::string path, Reply reply)> snapshot;
};

// False for any other call, which is then not touched.
bool answer_test_request(App& app, Invoke& call, const TestRequestHooks& hooks);

// The answer of __test_window_state.
JsonText window_state_text(const WindowState& state, std::uint32_t navigations);

// The answer of __test_menu: {"generation": how many menus were set,
// "submenus": [...], "about": {...}}; each
// entry {"kind", "id", "label", "accelerator", "role", "items"} with the
// members that are set.
JsonText menu_text(const Menu& menu, std::uint64_t generation);

}  // namespace quenlo::shell::headless
