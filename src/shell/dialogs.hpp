#pragma once
// The system's dialogs, registered as managed state by the shell.
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "runtime/task.hpp"

namespace quenlo::shell {

struct SaveFileDialog {
  // The calling window, the dialog's parent; none when empty.
  std::string window;
  std::string proposed_name;
  // One file-type filter: its name and its extensions (without dots); none
  // when the name is empty.
  std::string filter_name;
  std::vector<std::string> filter_extensions;
};

// Whether to quit although work would be lost: the texts, localised.
struct QuitConfirmation {
  std::string message;
  std::string confirm;  // the default button
  std::string cancel;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Waits until the user closes the dialog: the chosen path, none when
  // cancelled. From any thread: a shell that must show it on the main thread
  // goes there itself.
  virtual runtime::Task<Result<std::optional<std::string>>> save_file(SaveFileDialog dialog) = 0;
  // Waits for the answer, modal over the main window: true to quit. From any
  // thread, as save_file.
  virtual runtime::Task<Result<bool>> confirm_quit(QuitConfirmation dialog) = 0;
};

}  // namespace quenlo::shell
