#include "features/ext/engine/state.hpp"

namespace quenlo::features::ext::engine {

State::State(shell::App& app, sql::Database database, std::size_t notification_capacity)
    : State(app, std::move(database), runtime::channel<std::uint8_t>(notification_capacity)) {}

State::State(shell::App& app, sql::Database database, Channel channel)
    : app_(&app),
      database_(std::move(database)),
      sender_(std::move(channel.first)),
      receiver_(std::move(channel.second)) {}

std::optional<runtime::Receiver<std::uint8_t>> State::take_notifications() {
  std::lock_guard lock(receiver_mutex_);
  return std::exchange(receiver_, std::nullopt);
}

}  // namespace quenlo::features::ext::engine
