#pragma once
// The system's save dialog on GTK: a native file chooser shown on the main
// thread, the caller resumed with the answer.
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

  // The test build's answers, given in order instead of showing the dialog.
  void queue(std::optional<std::string> answer);

 private:
  std::optional<std::optional<std::string>> queued();

  std::shared_ptr<WindowHost> host_;
  std::mutex mutex_;
  std::deque<std::optional<std::string>> answers_;
};

}  // namespace quenlo::shell::gtk
