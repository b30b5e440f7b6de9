#pragma once
// The CLIPBOARD selection through GtkClipboard. Every GTK call runs on the
// main thread; a read waits at most kReadTimeout for the owner's answer.
#include <atomic>
#include <chrono>
#include <memory>

#include "shell/pasteboard.hpp"

namespace quenlo::shell::gtk {

class GtkPasteboard final : public Pasteboard {
 public:
  static constexpr std::chrono::milliseconds kReadTimeout{1000};

  // On the main thread, once the display is open.
  GtkPasteboard();
  ~GtkPasteboard() override;

  runtime::Task<Result<std::vector<std::string>>> targets() override;
  runtime::Task<Result<std::string>> read(std::string target) override;
  runtime::Task<Result<void>> write(std::vector<PasteboardData> data) override;
  std::int64_t change_count() const override { return changes_->load(); }

 private:
  // Shared with the owner-change handler, which may outlive a moved handle.
  std::shared_ptr<std::atomic<std::int64_t>> changes_ = std::make_shared<std::atomic<std::int64_t>>(0);
  unsigned long owner_change_ = 0;
};

}  // namespace quenlo::shell::gtk
