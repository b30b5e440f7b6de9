/*
 * Sets up the engine's shared state around one unbounded channel and gives up its receiving end a
 * single time, under a mutex.
 */
#include "features/ext/engine/state.hpp"

namespace quenlo::features::ext::engine {

State::State(shell::App& app, sql::Database database)
    : State(app, std::move(database), runtime::unbounded_channel<JobEvent>()) {}

State::State(shell::App& app, sql::Database database, Channel channel)
    : app_(&app),
      database_(std::move(database)),
      sender_(std::move(channel.first)),
      receiver_(std::move(channel.second)) {}

std::optional<runtime::UnboundedReceiver<JobEvent>> State::take_notifications() {
  std::lock_guard lock(receiver_mutex_);
  // The exchange leaves nullopt behind; a plain move would leave the optional engaged.
  return std::exchange(receiver_, std::nullopt);
}

}  // namespace quenlo::features::ext::engine
