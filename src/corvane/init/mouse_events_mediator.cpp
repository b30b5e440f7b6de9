/*
 * Relays single bytes from its callers to a named list of subscribers. send puts a byte into a
 * channel of room one, and run takes it out at the other end, copies the list and awaits a send to
 * each entry. The list is a shared object with its own mutex, so run works on it without holding
 * the mediator.
 */
#include "corvane/init/mouse_events_mediator.hpp"

#include <algorithm>

#include "shell/app.hpp"

namespace quenlo::corvane::init::mediator {

MouseEventsMediator::MouseEventsMediator(runtime::Sender<std::uint8_t> sender) : sender_(std::move(sender)) {}

std::pair<std::shared_ptr<MouseEventsMediator>, runtime::Receiver<std::uint8_t>> MouseEventsMediator::create() {
  auto [sender, receiver] = runtime::channel<std::uint8_t>(1);
  // The constructor is private, out of reach of std::make_shared, hence the plain new.
  std::shared_ptr<MouseEventsMediator> mediator(new MouseEventsMediator(std::move(sender)));
  return {std::move(mediator), std::move(receiver)};
}

runtime::TrySend MouseEventsMediator::send(std::uint8_t byte) {
  std::lock_guard lock(sender_mutex_);
  return sender_.try_send(byte);
}

void MouseEventsMediator::subscribe(std::string name, runtime::Sender<std::uint8_t> sender) {
  std::lock_guard lock(subscribers_->mutex);
  auto& list = subscribers_->list;
  const auto same = std::find_if(list.begin(), list.end(), [&name](const Subscriber& s) { return s.name == name; });
  if (same != list.end())
    same->sender = std::move(sender);
  else
    list.push_back({std::move(name), std::move(sender)});
}

void MouseEventsMediator::unsubscribe(std::string_view name) {
  std::lock_guard lock(subscribers_->mutex);
  std::erase_if(subscribers_->list, [name](const Subscriber& s) { return s.name == name; });
}

runtime::Task<void> MouseEventsMediator::run(runtime::Receiver<std::uint8_t> receiver,
                                             std::shared_ptr<Subscribers> subscribers) {
  while (true) {
    std::optional<std::uint8_t> byte = co_await receiver.recv();
    if (!byte) co_return;
    std::vector<Subscriber> copy;
    {
      std::lock_guard lock(subscribers->mutex);
      // The sends below can then wait without the lock, and subscribe and unsubscribe go through
      // meanwhile. A subscriber removed during a round may still get that round's byte.
      copy = subscribers->list;
    }
    for (const Subscriber& subscriber : copy) {
      // A slow subscriber holds up the others: each gets every byte.
      Result<void> sent = co_await subscriber.sender.send(*byte);
      ignore_error(sent, "a subscriber whose receiver is gone is skipped");
    }
  }
}

void install(shell::App& app) {
  auto [mediator, receiver] = MouseEventsMediator::create();
  // The loop is given the list only, so it does not keep the mediator and its sender alive. This
  // comes before the move below, which leaves the pointer empty.
  app.spawn(MouseEventsMediator::run(std::move(receiver), mediator->subscribers()));
  app.manage(std::move(mediator));
}

}  // namespace quenlo::corvane::init::mediator
