#pragma once
// The system's dialogs on GTK, shown on the main thread, the caller resumed
// with the answer: a native file chooser to save or open, a file chooser
// dialog for files and folders at once, a message dialog to confirm a quit or
// another step that touches the user's files.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/dialogs.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace quenlo::shell::gtk {

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::shared_ptr<WindowHost> host) : host_(std::move(host)) {}
  runtime::Task<Result<std::optional<std::string>>> save_file(SaveFileDialog dialog) override;
  runtime::Task<Result<std::vector<std::filesystem::path>>> open_files(OpenFileDialog dialog) override;
  runtime::Task<Result<bool>> confirm_quit(QuitConfirmation dialog) override;
  runtime::Task<Result<bool>> confirm(Confirmation dialog) override;

  // The test build's answers, given in order instead of showing the dialog.
  void queue(std::optional<std::string> answer);
  void queue_quit(bool confirmed);
  void queue_open(std::vector<std::string> paths);
  // Every open panel asked for, answered from the queue or shown.
  std::vector<OpenFileDialog> open_requests() const;
  // On the main thread: what the newest open chooser has selected, as UTF-8
  // (invalid bytes replaced); empty when none is open.
  static std::vector<std::string> open_selection();
  // How many quit confirmations were asked, answered from the queue or not.
  std::size_t quit_confirmations() const;

 private:
  std::optional<std::optional<std::string>> queued();
  std::optional<bool> queued_quit();
  std::optional<std::vector<std::filesystem::path>> queued_open(const OpenFileDialog& dialog);

  std::shared_ptr<WindowHost> host_;
  mutable std::mutex mutex_;
  std::deque<std::optional<std::string>> answers_;
  std::deque<bool> quit_answers_;
  std::size_t quit_confirmations_ = 0;
  std::deque<std::vector<std::string>> open_answers_;
  std::vector<OpenFileDialog> open_requests_;
};

}  // namespace quenlo::shell::gtk
