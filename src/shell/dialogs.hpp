#pragma once
// The system's dialogs, registered as managed state by the shell.
#include <cstdint>
#include <filesystem>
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

// What the open panel accepts.
enum class OpenForm : std::uint8_t { one_file, files, one_folder, folders, files_or_folders };

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct OpenFileDialog {
  // The calling window, the panel's parent; the main window, else the first
  // one, when it is empty or gone.
  std::string window;
  OpenForm form = OpenForm::one_file;
  std::string start_folder;  // none when empty
  std::string title;         // none when empty
  // Offered in the file forms only.
  std::vector<FileFilter> filters;
};

// Whether to quit although work would be lost: the texts, localised.
struct QuitConfirmation {
  std::string message;
  std::string confirm;  // the default button
  std::string cancel;
};

// A question asked before something that touches the user's files: the
// texts, localised.
struct Confirmation {
  std::string message;
  std::string detail;   // none when empty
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
  // Waits until the user closes the panel: the chosen paths as the system
  // gives them, empty when cancelled. From any thread, as save_file.
  virtual runtime::Task<Result<std::vector<std::filesystem::path>>> open_files(OpenFileDialog dialog) = 0;
  // Waits for the answer, modal over the main window: true to quit. From any
  // thread, as save_file.
  virtual runtime::Task<Result<bool>> confirm_quit(QuitConfirmation dialog) = 0;
  // Waits for the answer, over the main window: true to go on. From any
  // thread, as save_file. A shell that cannot ask fails, so that nothing is
  // done unasked.
  virtual runtime::Task<Result<bool>> confirm(Confirmation dialog);
};

}  // namespace quenlo::shell
