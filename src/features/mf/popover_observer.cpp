/*
 * Carries notices of queue changes through a channel to one loop that adjusts the popover panel.
 * State holds both ends until the receiver is taken, and its mutex guards only the handing out of
 * the ends, not the sending.
 */
#include "features/mf/popover_observer.hpp"

#include <utility>

#include "features/popover/manager.hpp"
#include "shell/app.hpp"

namespace quenlo::features::mf::popover_observer {

State::State(std::size_t capacity) : State(runtime::channel<Notice>(capacity)) {}

State::State(Channel channel) : sender_(std::move(channel.first)), receiver_(std::move(channel.second)) {}

Result<runtime::Sender<Notice>> State::sender() const {
  std::lock_guard lock(mutex_);
  return sender_;
}

std::optional<runtime::Receiver<Notice>> State::take_receiver() {
  std::lock_guard lock(mutex_);
  // The exchange leaves an empty optional behind; a plain move would leave it engaged, and a
  // second caller would get a moved-from receiver.
  return std::exchange(receiver_, std::nullopt);
}

runtime::Task<Result<void>> notify(const State& state, Notice notice) {
  // The sender is copied under the lock and used after its release, so waiting on a full channel
  // does not hold up sender() or take_receiver().
  CO_TRY(runtime::Sender<Notice> sender, state.sender());
  CO_TRY_VOID_CTX(co_await sender.send(std::move(notice)), "mf-popover-observer-send-error");
  co_return Result<void>{};
}

runtime::Task<void> run(const shell::App& app, runtime::Receiver<Notice> notices) {
  namespace pm = popover::manager;
  while (true) {
    std::optional<Notice> notice = co_await notices.recv();
    // State keeps a sender too, so raisers dropping theirs does not end the loop.
    if (!notice) break;
    if (!std::holds_alternative<source::PopoverWindow>(notice->source)) continue;
    const auto manager = app.state().try_get<pm::Manager>();
    if (!manager) continue;
    auto state = manager->get_visibility_state();
    if (!state) {
      ignore_error(state, "an unreadable state moves nothing");
      continue;
    }
    if (*state == pm::VisibilityState::AutoShown)
      manager->activate_with_target_size(
          notice->has_popover_files ? pm::VisibilityChange::Visible : pm::VisibilityChange::Hidden,
          pm::ShowOrigin::Auto, true);
    else
      manager->resize_to_target_size();
  }
}

}  // namespace quenlo::features::mf::popover_observer
