#pragma once
// The pointer bytes of every window that tracks the pointer (0 entered, 1
// exited), relayed to the subscribers in the order they subscribed. One
// mediator per application, registered as managed state; its loop runs for
// the life of the process.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "shell/fwd.hpp"

namespace quenlo::corvane::init::mediator {

class MouseEventsMediator {
 public:
  struct Subscriber {
    std::string name;
    runtime::Sender<std::uint8_t> sender;
  };
  struct Subscribers {
    std::mutex mutex;
    std::vector<Subscriber> list;
  };

  // The mediator and the receiving side its loop (run) takes.
  static std::pair<std::shared_ptr<MouseEventsMediator>, runtime::Receiver<std::uint8_t>> create();

  // Offers one byte to the loop without waiting: while the loop's one place
  // is taken, or once the loop has ended, the byte is dropped (full,
  // closed).
  runtime::TrySend send(std::uint8_t byte);

  // Adds a subscriber at the end of the list; each byte is sent to it,
  // waiting for room, until its receiver is gone. A name that is there
  // already is replaced in its place.
  void subscribe(std::string name, runtime::Sender<std::uint8_t> sender);
  // Removes the subscriber of that name, if any.
  void unsubscribe(std::string_view name);

  const std::shared_ptr<Subscribers>& subscribers() const { return subscribers_; }

  // The loop: each byte to every subscriber of the moment, in list order,
  // until the input closes.
  static runtime::Task<void> run(runtime::Receiver<std::uint8_t> receiver, std::shared_ptr<Subscribers> subscribers);

 private:
  explicit MouseEventsMediator(runtime::Sender<std::uint8_t> sender);

  std::mutex sender_mutex_;
  runtime::Sender<std::uint8_t> sender_;
  const std::shared_ptr<Subscribers> subscribers_ = std::make_shared<Subscribers>();
};

// Creates the mediator, starts its loop and registers it as managed state.
void install(shell::App& app);

}  // namespace quenlo::corvane::init::mediator
