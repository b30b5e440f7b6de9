#pragma once
// The popover follows its files: a notice after files were added to or
// removed from the queue, and the task that reacts to them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "error/error.hpp"
#include "features/mf/fwd.hpp"
#include "features/mf/source/source.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::mf::popover_observer {

enum class NoticeKind : std::uint8_t { FilesAdded = 0, FileRemoved = 1 };

struct Notice {
  NoticeKind kind = NoticeKind::FilesAdded;
  MediaFileSource source;
  // Whether the queue still holds files of a popover source.
  bool has_popover_files = false;
  bool operator==(const Notice&) const = default;
};

// The channel of the notices: its sending end for every raiser, its
// receiving end for the one observer task.
class State {
 public:
  explicit State(std::size_t capacity);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // A copy of the sending end.
  Result<runtime::Sender<Notice>> sender() const;
  // The receiving end, handed over once; none afterwards. Until then the
  // notices wait in the channel.
  std::optional<runtime::Receiver<Notice>> take_receiver();

 private:
  using Channel = std::pair<runtime::Sender<Notice>, runtime::Receiver<Notice>>;
  explicit State(Channel channel);

  mutable std::mutex mutex_;
  runtime::Sender<Notice> sender_;
  std::optional<runtime::Receiver<Notice>> receiver_;
};

// Waits for room and sends the notice. A closed channel fails with
// "mf-popover-observer-send-error".
runtime::Task<Result<void>> notify(const State& state, Notice notice);

// The observer task: takes notices until every sender is gone. A notice of
// the popover's own window shows a panel that the observers showed (or
// hides it when no popover files remain), else only resizes the panel to
// what its files need. Notices of other sources are dropped.
runtime::Task<void> run(const shell::App& app, runtime::Receiver<Notice> notices);

}  // namespace quenlo::features::mf::popover_observer
