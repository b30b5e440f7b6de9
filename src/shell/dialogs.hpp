#pragma once
// The system's file dialogs, registered as managed state by the shell.
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace quenlo::shell {

struct SaveFileDialog {
  // The calling window, the dialog's parent.
  std::string window;
  std::string proposed_name;
  // One file-type filter: its name and its extensions (without dots).
  std::string filter_name;
  std::vector<std::string> filter_extensions;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Waits until the user closes the dialog: the chosen path, none when
  // cancelled. On the main thread.
  virtual Result<std::optional<std::string>> save_file(const SaveFileDialog& dialog) = 0;
};

}  // namespace quenlo::shell
