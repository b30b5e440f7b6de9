#pragma once
// The system's dialogs on GTK, shown on the main thread, the caller resumed
// with the answer: a native file chooser to save, a message dialog to
// confirm a quit.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/dialogs.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace quenlo::shell::gtk {

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::shared_ptr<WindowHost> host) : host_(std::move(host)) {}
  runtime::Task<Result<std::optional<std::string>>> save_file(SaveFileDialog dialog) override;
  runtime::Task<Result<bool>> confirm_quit(QuitConfirmation dialog) override;

  // The test build's answers, given in order instead of showing the dialog.
  void queue(std::optional<std::string> answer);
  void queue_quit(bool confirmed);
  // How many quit confirmations were asked, answered from the queue or not.
  std::size_t quit_confirmations() const;

 private:
  std::optional<std::optional<std::string>> queued();
  std::optional<bool> queued_quit();

  std::shared_ptr<WindowHost> host_;
  mutable std::mutex mutex_;
  std::deque<std::optional<std::string>> answers_;
  std::deque<bool> quit_answers_;
  std::size_t quit_confirmations_ = 0;
};

}  // namespace quenlo::shell::gtk
