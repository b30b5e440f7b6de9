#include "features/mf/popover_observer.hpp"

#include <utility>

namespace quenlo::features::mf::popover_observer {

State::State(std::size_t capacity) : State(runtime::channel<Notice>(capacity)) {}

State::State(Channel channel) : sender_(std::move(channel.first)), receiver_(std::move(channel.second)) {}

Result<runtime::Sender<Notice>> State::sender() const {
  std::lock_guard lock(mutex_);
  return sender_;
}

std::optional<runtime::Receiver<Notice>> State::take_receiver() {
  std::lock_guard lock(mutex_);
  return std::exchange(receiver_, std::nullopt);
}

runtime::Task<Result<void>> notify(const State& state, Notice notice) {
  CO_TRY(runtime::Sender<Notice> sender, state.sender());
  CO_TRY_VOID_CTX(co_await sender.send(std::move(notice)), "mf-popover-observer-send-error");
  co_return Result<void>{};
}

runtime::Task<void> run(runtime::Receiver<Notice> notices) {
  while (true) {
    std::optional<Notice> notice = co_await notices.recv();
    if (!notice) break;
    if (!std::holds_alternative<source::PopoverWindow>(notice->source)) continue;
    // Nothing moves the panel yet: the notice is taken so that raisers never wait.
  }
}

}  // namespace quenlo::features::mf::popover_observer
